// The set of ignored ASNs (option ignore-asns) and the ASN filter that
// client address resolution applies to header candidates.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "asndb/asndb.h"
#include "net/address.h"

namespace captcha::asndb {

/// A set of ASNs. Built once at start-up, read without locks afterwards.
class IgnoreSet {
 public:
  bool Contains(std::int64_t asn) const;
  bool Empty() const { return sorted_.empty(); }
  std::size_t Size() const { return sorted_.size(); }
  /// The numbers in ascending order, each once.
  const std::vector<std::int64_t>& Numbers() const { return sorted_; }

 private:
  friend IgnoreSet parseIgnoreASNs(std::string_view, const std::function<void(std::string_view)>&);
  std::vector<std::int64_t> sorted_;
};

/// Builds the set from the option's value: the value is split at every ","
/// (pieces are not trimmed; an empty piece counts), and each piece is parsed
/// as a signed 64-bit decimal (parseInt64: optional sign, digits, nothing
/// else). A piece that is no number is reported through `warn` as
/// "invalid ASN '<piece>': <reason>\n" and left out; a number named twice is
/// held once. An empty value gives an empty set and no message. `warn`
/// defaults to the shared logger.
IgnoreSet parseIgnoreASNs(std::string_view value,
                          const std::function<void(std::string_view)>& warn = {});

/// The ASN filter for one candidate address: looks `candidate` up in `db`
/// on `table` (a table taken with db.Current() for this request) and answers
/// true (pass it over) when a record is found and its ASN is in `ignored`.
/// No record means not ignored. Private addresses are answered with ASN -1,
/// so they are ignored exactly when the set holds -1. When tracing, writes
/// "ignoring IP <candidate> because it belongs to ASN <n> (<organisation>)\n".
bool isIgnored(const IgnoreSet& ignored, const ASNDB& db, const std::shared_ptr<const Table>& table,
               const net::Address& candidate);

}  // namespace captcha::asndb
