// libFuzzer target for query and path decoding: parseQuery, queryUnescape
// and pathUnescape on arbitrary text, checked against the documented rules,
// and queryEscape/queryUnescape as exact inverses.
#include <string>

#include "fuzz_util.h"
#include "net/escape.h"

namespace {

using captcha::net::Values;

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Whether every "%" of `s` is followed by two hexadecimal digits.
bool escapesWellFormed(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size()) return false;
    if (!isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace captcha::net;
  const std::string_view in = captcha::fuzz::text(data, size);

  const auto q = queryUnescape(in);
  const auto p = pathUnescape(in);
  FUZZ_CHECK(q.has_value() == escapesWellFormed(in));
  FUZZ_CHECK(p.has_value() == q.has_value());
  if (q) {
    FUZZ_CHECK(q->size() <= in.size() && p->size() == q->size());
    // Path decoding keeps "+", query decoding makes it a blank; nothing else
    // differs.
    for (std::size_t i = 0; i < q->size(); ++i) {
      FUZZ_CHECK((*q)[i] == (*p)[i] || ((*p)[i] == '+' && (*q)[i] == ' '));
    }
  }

  // Escaping gives only unreserved characters, "+" and "%XX", and decodes
  // back to the input exactly.
  const std::string escaped = queryEscape(in);
  FUZZ_CHECK(escaped.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                       "0123456789-_.~+%") == std::string::npos);
  const auto round = queryUnescape(escaped);
  FUZZ_CHECK(round.has_value() && *round == in);

  // parseQuery: every pair comes from a non-empty piece between "&" and ";",
  // in order, and decodes as queryUnescape decodes.
  const Values values = parseQuery(in);
  std::size_t k = 0, start = 0;
  for (std::size_t i = 0; i <= in.size(); ++i) {
    if (i < in.size() && in[i] != '&' && in[i] != ';') continue;
    const std::string_view piece = in.substr(start, i - start);
    start = i + 1;
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    const auto name = queryUnescape(piece.substr(0, eq));
    const auto value =
        queryUnescape(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    if (!name || !value) continue;
    FUZZ_CHECK(k < values.size());
    FUZZ_CHECK(values[k].first == *name && values[k].second == *value);
    ++k;
  }
  FUZZ_CHECK(k == values.size());
  if (!values.empty()) FUZZ_CHECK(firstValue(values, values.front().first) == &values.front().second);

  // Pairs written with queryEscape come back as they were.
  const auto parts = captcha::fuzz::splitNul(in);
  std::string query;
  Values written;
  for (std::size_t i = 0; i + 1 < parts.size(); i += 2) {
    if (parts[i].empty()) continue;  // an empty name would make an empty piece
    if (!query.empty()) query += (i % 4 == 0) ? '&' : ';';
    query += queryEscape(parts[i]) + "=" + queryEscape(parts[i + 1]);
    written.emplace_back(parts[i], parts[i + 1]);
  }
  FUZZ_CHECK(parseQuery(query) == written);
  return 0;
}
