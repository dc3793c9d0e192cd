// Helpers shared by the fuzz targets: splitting an input into pieces and
// checking properties in a way libFuzzer records as a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace captcha::fuzz {

/// Aborts with the failed condition when a property does not hold, so that
/// libFuzzer saves the input as a crash.
[[noreturn]] inline void checkFailed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  std::abort();
}

#define FUZZ_CHECK(cond) \
  ((cond) ? (void)0 : ::captcha::fuzz::checkFailed(#cond, __FILE__, __LINE__))

/// The input as text.
inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

/// The input cut at every NUL byte: "a\0b" gives {"a", "b"}; always at least
/// one piece. Seeds stay readable text with NUL as the field separator.
inline std::vector<std::string_view> splitNul(std::string_view in) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= in.size(); ++i) {
    if (i == in.size() || in[i] == '\0') {
      parts.push_back(in.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

}  // namespace captcha::fuzz
