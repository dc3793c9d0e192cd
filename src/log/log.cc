#include "log/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

namespace captcha::log {

namespace {
bool trace_enabled = false;
}  // namespace

void SetTrace(bool on) { trace_enabled = on; }
bool Tracing() { return trace_enabled; }

std::string Prefix(std::time_t now) {
  // Converting to local time is costly; the access log asks once a request.
  thread_local std::time_t cached_at = -1;
  thread_local std::string cached;
  if (now != cached_at) {
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
    cached.assign(buf, n);
    cached_at = now;
  }
  return cached;
}

void Write(std::string_view message) {
  std::string line = Prefix(std::time(nullptr));
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // standard error is gone; nothing sensible is left to do
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace captcha::log
