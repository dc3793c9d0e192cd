// ASN range records and the frozen range table that holds them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/address.h"

namespace captcha::asndb {

class Table;

/// One range record: a network with its autonomous system number and
/// organisation. A record is a handle to an immutable entry of a Table and
/// shares ownership of that table, so it stays valid for whoever holds it
/// after the table was replaced. Copying a handle copies no record data.
/// Safe to share between threads.
class ASN {
 public:
  /// The network parsed from Cidr(), address masked. IPv4 text gives an
  /// IPv4 network (4-byte mask), IPv6 text an IPv6 one.
  net::Network Network() const;
  /// First address of the range, in 16-byte form.
  net::Address From() const;
  /// Last address of the range, in 16-byte form; the ordering key.
  net::Address To() const;
  /// The network text exactly as it was given, not normalised.
  std::string Cidr() const;
  /// The autonomous system number ("asn"); -1 for a private network.
  /// (Named Number because a C++ member cannot carry its class's name.)
  std::int64_t Number() const;
  /// The organisation name exactly as it was given. The view lives as long
  /// as any handle to a record of the same table.
  std::string_view Organization() const;

  /// True when this record's To sorts before other's (the 16 bytes compared
  /// as unsigned bytes, the first difference deciding).
  bool Less(const ASN& other) const;

 private:
  friend class Table;
  friend class ASNDB;
  ASN(std::shared_ptr<const Table> table, std::uint32_t index)
      : table_(std::move(table)), index_(index) {}

  std::shared_ptr<const Table> table_;
  std::uint32_t index_ = 0;
};

/// Builds a record from the network text (CIDR notation), the ASN text (a
/// signed 64-bit decimal) and the organisation. Errors:
/// "CIDR parse error for <cidr>: <reason>\n" (the trailing newline is part of
/// the text) and "ASN parse error for <asn>: <reason>".
std::expected<ASN, std::string> NewASN(std::string_view cidr, std::string_view asn,
                                       std::string_view organization);

/// A range end in host order: the 16 bytes as two big-endian halves, so
/// that comparing (hi, lo) compares the bytes lexicographically.
struct Key {
  std::uint64_t hi = 0, lo = 0;
  friend bool operator==(const Key&, const Key&) = default;
  friend bool operator<(const Key& a, const Key& b) {
    return a.hi < b.hi || (a.hi == b.hi && a.lo < b.lo);
  }
};
Key keyOf(const net::Address& a);

/// The range table: records sorted by To, at most one per range end, frozen
/// once built (see TableBuilder). Each organisation name is stored once.
/// Immutable; safe to share between threads.
class Table {
 public:
  std::size_t Size() const { return keys_.size(); }

  /// Index of the first record whose To is not below `key`, or Size().
  std::size_t LowerBound(const Key& key) const;

  /// The record at `index` (< Size()) of `table`.
  static ASN At(std::shared_ptr<const Table> table, std::size_t index) {
    return ASN(std::move(table), static_cast<std::uint32_t>(index));
  }

  /// The MD5 digest (32 lower-case hex characters) of the archive this table
  /// was imported from; empty for a table built otherwise.
  const std::string& Checksum() const { return checksum_; }

  /// Bytes held by the table, organisation names and stored texts included.
  std::size_t MemoryUsage() const;
  /// Bytes of the organisation names (each name once).
  std::size_t OrganizationBytes() const { return orgs_.capacity(); }

 private:
  friend class ASN;
  friend class TableBuilder;

  struct Owner {
    std::int64_t asn;
    std::uint32_t org_offset;
    std::uint32_t org_size;
  };
  enum Flags : std::uint8_t { kIPv4Text = 1, kCidrStored = 2 };

  // Parallel arrays, one element per record, in ascending order of To.
  std::vector<Key> keys_;
  std::vector<std::uint32_t> owners_of_;  // index into owners_
  std::vector<std::uint8_t> bits_;        // prefix length as written
  std::vector<std::uint8_t> flags_;
  // Distinct (ASN, organisation) pairs and the organisation names, each once.
  std::vector<Owner> owners_;
  std::string orgs_;
  // Network texts that differ from the printed network ("1.2.3.4/24"),
  // by record index; most tables have none.
  std::vector<std::pair<std::uint32_t, std::string>> cidrs_;
  std::string checksum_;
};

/// Builds a Table record by record. Not thread-safe; single use.
class TableBuilder {
 public:
  TableBuilder();
  ~TableBuilder();
  TableBuilder(const TableBuilder&) = delete;
  TableBuilder& operator=(const TableBuilder&) = delete;

  /// Parses one record (as NewASN does, with its errors) and adds it. A
  /// record with the same To as an earlier one replaces it when the table is
  /// finished. On error nothing is added.
  std::expected<void, std::string> Add(std::string_view cidr, std::string_view asn,
                                       std::string_view organization);

  /// Makes room for about `records` records (an estimate; no limit).
  void Reserve(std::size_t records);

  /// Number of records added so far (duplicates included).
  std::size_t Added() const;

  /// Sorts, drops replaced records and freezes the table. `checksum` is
  /// stored as the table's Checksum().
  std::shared_ptr<const Table> Finish(std::string checksum = {});

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace captcha::asndb
