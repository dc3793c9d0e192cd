// The ASN range database: the current range table, replaced as a whole by
// Reload, and the private networks answered without it.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "asndb/asn.h"
#include "asndb/fetch.h"
#include "ip/ip.h"
#include "net/address.h"

namespace captcha::asndb {

/// Safe to share between threads. The current table is a
/// std::shared_ptr<const Table>; a lookup copies it under the lock and
/// searches without it, Reload builds the new table first and holds the
/// lock only to replace the pointer, so a lookup never waits on an import.
class ASNDB {
 public:
  /// A database holding `table` (an empty table when null).
  explicit ASNDB(std::shared_ptr<const Table> table = nullptr);
  ASNDB(const ASNDB&) = delete;
  ASNDB& operator=(const ASNDB&) = delete;

  /// The record for `a`: for an address of a private network (ip::IP) the
  /// private record of that network (ASN -1, organisation "Private
  /// Network", Cidr the network's text) without consulting the table;
  /// otherwise the record with the smallest range end not below `a` (the
  /// range start is not compared, so an address between ranges gets the
  /// next range above it); nothing when every range ends below `a`. The
  /// empty address is looked up as :: (the table's first record).
  std::optional<ASN> Lookup(const net::Address& a) const;

  /// The same lookup on a table taken earlier with Current(), so that all
  /// lookups of one request see one table.
  std::optional<ASN> Lookup(const std::shared_ptr<const Table>& table, const net::Address& a) const;

  /// The current table (never null).
  std::shared_ptr<const Table> Current() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return db_;
  }

  /// Number of records of the current table.
  std::size_t Size() const { return Current()->Size(); }

  /// Calls `visit` with every record of the current table in ascending
  /// order of To and stops as soon as it returns false.
  void Each(const std::function<bool(const ASN&)>& visit) const;

  /// Installs `table` as the current table. Lookups already running finish
  /// on the old table; records handed out keep theirs alive.
  void Install(std::shared_ptr<const Table> table);

  /// Imports a new table (FromMaxMind) and installs it. On error the
  /// database keeps its current table and the error is returned. Blocks for
  /// the whole import: call it from a background thread.
  std::expected<void, std::string> Reload(const std::string& base, const Fetch& fetch);

 private:
  // (A plain lock: libstdc++ 12's std::atomic<std::shared_ptr> unlocks its
  // internal lock without release order, which the thread sanitizer flags.)
  mutable std::mutex mutex_;
  std::shared_ptr<const Table> db_;  // guarded by mutex_; never null

  // Constant after construction.
  ip::IP privIPs_;
  std::vector<ASN> private_records_;  // one per privIPs_ network, same order
};

/// A new database holding a freshly imported table, or the import's error.
std::expected<std::unique_ptr<ASNDB>, std::string> New(const std::string& base, const Fetch& fetch);

}  // namespace captcha::asndb
