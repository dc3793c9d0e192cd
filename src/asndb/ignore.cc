/*
 * Builds a sorted, duplicate-free ASN set from the option text and applies it to candidate
 * addresses. parseIgnoreASNs fills the vector in input order, then sorts and dedups it once at the
 * end, which lets Contains use binary search. isIgnored combines one table lookup with that
 * membership test.
 */
#include "asndb/ignore.h"

#include <fmt/format.h>

#include <algorithm>

#include "asndb/number.h"
#include "log/log.h"

namespace captcha::asndb {

bool IgnoreSet::Contains(std::int64_t asn) const {
  return std::binary_search(sorted_.begin(), sorted_.end(), asn);
}

IgnoreSet parseIgnoreASNs(std::string_view value,
                          const std::function<void(std::string_view)>& warn) {
  IgnoreSet set;
  if (value.empty()) return set;
  // Each pass takes the text up to the next comma. A trailing comma leaves an empty last piece, so
  // 1,,2, warns twice.
  for (;;) {
    const std::size_t comma = value.find(',');
    const std::string_view piece = value.substr(0, comma);
    if (auto number = parseInt64(piece)) {
      set.sorted_.push_back(*number);
    } else {
      const std::string message = fmt::format("invalid ASN '{}': {}\n", piece, number.error());
      if (warn) {
        warn(message);
      } else {
        log::Write(message);
      }
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  std::sort(set.sorted_.begin(), set.sorted_.end());
  set.sorted_.erase(std::unique(set.sorted_.begin(), set.sorted_.end()), set.sorted_.end());
  return set;
}

bool isIgnored(const IgnoreSet& ignored, const ASNDB& db, const std::shared_ptr<const Table>& table,
               const net::Address& candidate) {
  const std::optional<ASN> record = db.Lookup(table, candidate);
  if (!record || !ignored.Contains(record->Number())) return false;
  log::Trace("ignoring IP {} because it belongs to ASN {} ({})\n", candidate, record->Number(),
             record->Organization());
  return true;
}

}  // namespace captcha::asndb
