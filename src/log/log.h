// The shared logger: every line goes to standard error, prefixed with the
// local date and time as "YYYY/MM/DD HH:MM:SS ". A line end is added only
// when the message lacks one. Safe to call from any thread: each message is
// written with one write(2), so lines of concurrent callers never interleave.
#pragma once

#include <fmt/format.h>

#include <ctime>
#include <string>
#include <string_view>

namespace captcha::log {

/// Writes one message (which may already end in "\n").
void Write(std::string_view message);

/// Formats with {fmt} and writes the result.
template <typename... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Write(fmt::format(format, std::forward<Args>(args)...));
}

/// Trace lines are written only when the `trace` option is on. Set once at
/// start-up, before any other thread starts; read without locks afterwards.
void SetTrace(bool on);
bool Tracing();

template <typename... Args>
void Trace(fmt::format_string<Args...> format, Args&&... args) {
  if (Tracing()) Write(fmt::format(format, std::forward<Args>(args)...));
}

/// Prefix of a log line for the given time: "YYYY/MM/DD HH:MM:SS " in the
/// process's local zone.
std::string Prefix(std::time_t now);

}  // namespace captcha::log
