/*
 * Holds the current table behind a mutex, plus one prebuilt record per private network from
 * ip::NewIP. Both Lookup forms answer a private address from those records first and otherwise
 * take the first record whose range end is not below the address. Install swaps whole tables; New
 * and Reload import through FromMaxMind, and Reload installs only on success.
 */
#include "asndb/asndb.h"

#include "asndb/maxmind.h"

namespace captcha::asndb {

ASNDB::ASNDB(std::shared_ptr<const Table> table) : privIPs_(ip::NewIP()) {
  // A null table becomes an empty finished table, so db_ is never null and the lookups need no
  // null check.
  if (!table) table = TableBuilder().Finish();
  db_ = std::move(table);
  private_records_.reserve(privIPs_.private_networks.size());
  for (const auto& n : privIPs_.private_networks) {
    // Built once: every lookup of a private address gets an equal record.
    private_records_.push_back(*NewASN(n.String(), "-1", "Private Network"));
  }
}

std::optional<ASN> ASNDB::Lookup(const std::shared_ptr<const Table>& table,
                                 const net::Address& a) const {
  if (const net::Network* n = privIPs_.Network(a)) {
    // The pointer difference is the network's index in private_networks, which is also its index
    // in private_records_ since both were filled in the same order.
    return private_records_[static_cast<std::size_t>(n - privIPs_.private_networks.data())];
  }
  const std::size_t i = table->LowerBound(keyOf(a));
  // LowerBound gives Size() when every range ends below the address, which means no record.
  if (i == table->Size()) return std::nullopt;
  return Table::At(table, i);
}

std::optional<ASN> ASNDB::Lookup(const net::Address& a) const {
  if (const net::Network* n = privIPs_.Network(a)) {
    return private_records_[static_cast<std::size_t>(n - privIPs_.private_networks.data())];
  }
  // Current copies the pointer under the lock; the search runs unlocked on the copy, which the
  // returned record then shares.
  std::shared_ptr<const Table> table = Current();
  const std::size_t i = table->LowerBound(keyOf(a));
  if (i == table->Size()) return std::nullopt;
  return Table::At(std::move(table), i);
}

void ASNDB::Each(const std::function<bool(const ASN&)>& visit) const {
  const std::shared_ptr<const Table> table = Current();
  for (std::size_t i = 0; i < table->Size(); ++i) {
    if (!visit(Table::At(table, i))) return;
  }
}

void ASNDB::Install(std::shared_ptr<const Table> table) {
  if (!table) table = TableBuilder().Finish();
  std::lock_guard<std::mutex> lock(mutex_);
  db_.swap(table);
  // The old table (now in `table`) is released after the lock, outside it.
}

std::expected<void, std::string> ASNDB::Reload(const std::string& base, const Fetch& fetch) {
  auto table = FromMaxMind(base, fetch);
  if (!table) return std::unexpected(std::move(table.error()));
  Install(std::move(*table));
  return {};
}

std::expected<std::unique_ptr<ASNDB>, std::string> New(const std::string& base,
                                                       const Fetch& fetch) {
  auto table = FromMaxMind(base, fetch);
  if (!table) return std::unexpected(std::move(table.error()));
  return std::make_unique<ASNDB>(std::move(*table));
}

}  // namespace captcha::asndb
