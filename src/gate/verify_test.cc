/*
 * Checks the verdicts on many verification bodies, the RFC 3339 text in three time zones, and the
 * flooring of negative times.
 */
#include "gate/verify.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace captcha::gate {
namespace {

TEST(Verify, JudgingTheAnswer) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"success":true})", ""},
      {R"({"success":true,"hostname":"x","score":0.9,"error-codes":[]})", ""},
      {R"( {"success":true} trailing garbage)", ""},
      {R"({"success":true}{"success":false})", ""},
      {R"({"success":"true"})", "recaptcha no success"},
      {R"({"success":1})", "recaptcha no success"},
      {R"({"success":false})", "recaptcha no success"},
      {"{}", "recaptcha no success"},
      {"null", "recaptcha no success"},
      {"", "json error"},
      {"<html>500</html>", "json error"},
      {"[true]", "json error"},
      {"true", "json error"},
      {"42", "json error"},
      {R"({"success":tru)", "json error"},
      {std::string(10000, '[') , "json error"},
  };
  for (const auto& [body, verdict] : cases) EXPECT_EQ(judgeVerification(body), verdict) << body.substr(0, 40);
}

TEST(Verify, ExpiryText) {
  using namespace std::chrono;
  const auto t = system_clock::time_point(seconds(1573831200)) + nanoseconds(123456789);
  const auto whole = system_clock::time_point(seconds(1573831200));
  const auto tenth = system_clock::time_point(seconds(1573831200)) + milliseconds(100);
  // TZ is saved and restored because formatRFC3339Nano uses the process's local zone; tzset makes
  // each change take effect.
  const char* saved = std::getenv("TZ");
  const std::string keep = saved ? saved : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(formatRFC3339Nano(t), "2019-11-15T15:20:00.123456789Z");
  EXPECT_EQ(formatRFC3339Nano(whole), "2019-11-15T15:20:00Z");
  EXPECT_EQ(formatRFC3339Nano(tenth), "2019-11-15T15:20:00.1Z");
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  // Berlin is one hour ahead of UTC at this instant, so 15:20 becomes 16:20 with "+01:00".
  EXPECT_EQ(formatRFC3339Nano(t), "2019-11-15T16:20:00.123456789+01:00");
  ::setenv("TZ", "America/St_Johns", 1);
  ::tzset();
  // A half-hour offset checks the minute part: 15:20 minus 3:30 is 11:50.
  EXPECT_EQ(formatRFC3339Nano(whole), "2019-11-15T11:50:00-03:30");
  if (saved) ::setenv("TZ", keep.c_str(), 1); else ::unsetenv("TZ");
  ::tzset();
  // -1500 ms lies between -2 s and -1 s, so it floors to -2.
  EXPECT_EQ(unixSeconds(system_clock::time_point(milliseconds(-1500))), -2);
}

}  // namespace
}  // namespace captcha::gate
