# Writes build_info_stamp.cc with the build time and host; run on every build.
string(TIMESTAMP now "%Y-%m-%dT%H:%M:%SZ" UTC)
cmake_host_system_information(RESULT host QUERY HOSTNAME)
set(text "#include \"config/build_info.h\"\nnamespace captcha::config {\nstd::string_view buildTimestamp() { return \"${now}\"; }\nstd::string_view buildHost() { return \"${host}\"; }\n}  // namespace captcha::config\n")
file(WRITE ${OUT} "${text}")
