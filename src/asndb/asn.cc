#include "asndb/asn.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <functional>
#include <numeric>

#include "asndb/number.h"
#include "net/big_endian.h"

namespace captcha::asndb {
namespace {

using net::loadBE64;
using net::storeBE64;


net::Address addressOf(const Key& k) {
  net::Address::Bytes b;
  storeBE64(b.data(), k.hi);
  storeBE64(b.data() + 8, k.lo);
  return net::Address::FromBytes(b);
}

// One record while the table is being built.
struct Entry {
  Key key;
  std::uint32_t owner;
  std::uint8_t bits;
  std::uint8_t flags;
};

}  // namespace

Key keyOf(const net::Address& a) {
  // The empty value has all-zero bytes: it sorts before every range end.
  return Key{loadBE64(a.bytes().data()), loadBE64(a.bytes().data() + 8)};
}

// ---------------------------------------------------------------- ASN

net::Network ASN::Network() const {
  const Table& t = *table_;
  return net::Network::Make(addressOf(t.keys_[index_]), t.bits_[index_],
                            (t.flags_[index_] & Table::kIPv4Text) != 0);
}

net::Address ASN::From() const { return Network().First(); }

net::Address ASN::To() const { return addressOf(table_->keys_[index_]); }

std::string ASN::Cidr() const {
  const Table& t = *table_;
  if (t.flags_[index_] & Table::kCidrStored) {
    const auto it = std::lower_bound(t.cidrs_.begin(), t.cidrs_.end(), index_,
                                     [](const std::pair<std::uint32_t, std::string>& e,
                                        std::uint32_t i) { return e.first < i; });
    return it->second;
  }
  return Network().String();
}

std::int64_t ASN::Number() const { return table_->owners_[table_->owners_of_[index_]].asn; }

std::string_view ASN::Organization() const {
  const Table::Owner& o = table_->owners_[table_->owners_of_[index_]];
  return std::string_view(table_->orgs_).substr(o.org_offset, o.org_size);
}

bool ASN::Less(const ASN& other) const {
  return table_->keys_[index_] < other.table_->keys_[other.index_];
}

// ---------------------------------------------------------------- Table

std::size_t Table::LowerBound(const Key& key) const {
  const std::size_t n = keys_.size();
  if (n == 0) return 0;
  // Branch-free binary search: the loop runs log2(n) times whatever the
  // data, and the compiler turns the choice into a conditional move.
  const Key* base = keys_.data();
  std::size_t len = n;
  while (len > 1) {
    const std::size_t half = len / 2;
    // Fetch both candidates of the next step while this one is compared:
    // on a table larger than the caches that hides most of a miss.
    const std::size_t next = (len - half) / 2;
    if (next > 0) {
      __builtin_prefetch(base + next - 1);
      __builtin_prefetch(base + half + next - 1);
    }
    const Key& probe = base[half - 1];
    const bool below = probe.hi < key.hi || (probe.hi == key.hi && probe.lo < key.lo);
    base = below ? base + half : base;
    len -= half;
  }
  const bool below = base->hi < key.hi || (base->hi == key.hi && base->lo < key.lo);
  return static_cast<std::size_t>(base - keys_.data()) + (below ? 1 : 0);
}

std::size_t Table::MemoryUsage() const {
  std::size_t cidrs = cidrs_.capacity() * sizeof(cidrs_[0]);
  for (const auto& c : cidrs_) {
    if (c.second.capacity() > 15) cidrs += c.second.capacity() + 1;
  }
  return sizeof(Table) + keys_.capacity() * sizeof(Key) +
         owners_of_.capacity() * sizeof(std::uint32_t) + bits_.capacity() + flags_.capacity() +
         owners_.capacity() * sizeof(Owner) + orgs_.capacity() + cidrs + checksum_.capacity();
}

// ---------------------------------------------------------------- builder

struct TableBuilder::State {
  std::vector<Entry> entries;
  std::vector<Table::Owner> owners;
  std::string orgs;
  std::vector<std::pair<std::uint32_t, std::string>> cidrs;  // by entry index

  // Open-addressing sets that keep each (ASN, organisation) pair and each
  // organisation name once. A slot holds index + 1 in its low 32 bits (0 =
  // free) and the upper half of the entry's hash, so that most mismatches
  // are rejected without touching the entry.
  struct OrgRef {
    std::uint32_t offset, size;
  };
  std::vector<OrgRef> org_refs;
  std::vector<std::uint64_t> org_slots = std::vector<std::uint64_t>(1024);
  // The (ASN, organisation) set keeps the pair's data in its slots, so that
  // a probe costs one memory access before the name is compared.
  struct OwnerSlot {
    std::int64_t asn;
    std::uint32_t org_offset, org_size;
    std::uint32_t index_plus_1;  // 0: free
    std::uint32_t tag;           // upper half of the hash
  };
  std::vector<OwnerSlot> owner_slots = std::vector<OwnerSlot>(1024);
  std::uint32_t last_owner = UINT32_MAX;

  std::string_view orgText(std::uint32_t offset, std::uint32_t size) const {
    return std::string_view(orgs).substr(offset, size);
  }

  static std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 31;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 29;
    return x;
  }
  static std::uint64_t orgHash(std::string_view org) {
    return mix(std::hash<std::string_view>{}(org));
  }
  static std::uint64_t ownerHash(std::int64_t asn, std::string_view org) {
    return mix(std::hash<std::string_view>{}(org) ^
               (static_cast<std::uint64_t>(asn) * 0x9e3779b97f4a7c15ull));
  }

  // Doubles `slots` when it is half full; `hashOf(index)` rehashes an entry.
  template <typename HashOf>
  static void grow(std::vector<std::uint64_t>& slots, std::size_t used, HashOf hashOf) {
    if ((used + 1) * 2 <= slots.size()) return;
    std::vector<std::uint64_t> bigger(slots.size() * 2);
    const std::size_t mask = bigger.size() - 1;
    for (std::uint64_t v : slots) {
      if (v == 0) continue;
      std::size_t h = static_cast<std::size_t>(hashOf(static_cast<std::uint32_t>(v) - 1)) & mask;
      while (bigger[h] != 0) h = (h + 1) & mask;
      bigger[h] = v;
    }
    slots.swap(bigger);
  }

  static std::uint64_t slotOf(std::size_t index, std::uint64_t hash) {
    return (hash & 0xffffffff00000000ull) | (index + 1);
  }
  static bool tagMatches(std::uint64_t slot, std::uint64_t hash) {
    return (slot >> 32) == (hash >> 32);
  }

  std::uint32_t internOrg(std::string_view org) {
    grow(org_slots, org_refs.size(),
         [&](std::uint32_t i) { return orgHash(orgText(org_refs[i].offset, org_refs[i].size)); });
    const std::uint64_t hash = orgHash(org);
    const std::size_t mask = org_slots.size() - 1;
    std::size_t h = static_cast<std::size_t>(hash) & mask;
    for (; org_slots[h] != 0; h = (h + 1) & mask) {
      if (!tagMatches(org_slots[h], hash)) continue;
      const std::uint32_t i = static_cast<std::uint32_t>(org_slots[h]) - 1;
      if (orgText(org_refs[i].offset, org_refs[i].size) == org) return i;
    }
    org_refs.push_back(
        {static_cast<std::uint32_t>(orgs.size()), static_cast<std::uint32_t>(org.size())});
    orgs.append(org);
    org_slots[h] = slotOf(org_refs.size() - 1, hash);
    return static_cast<std::uint32_t>(org_refs.size() - 1);
  }

  std::uint32_t internOwner(std::int64_t asn, std::string_view org, std::uint64_t hash) {
    // Neighbouring lines often belong to one owner.
    if (last_owner != UINT32_MAX) {
      const Table::Owner& o = owners[last_owner];
      if (o.asn == asn && orgText(o.org_offset, o.org_size) == org) return last_owner;
    }
    if ((owners.size() + 1) * 2 > owner_slots.size()) {
      std::vector<OwnerSlot> bigger(owner_slots.size() * 2);
      const std::size_t mask = bigger.size() - 1;
      for (const OwnerSlot& slot : owner_slots) {
        if (slot.index_plus_1 == 0) continue;
        std::size_t h =
            static_cast<std::size_t>(ownerHash(slot.asn, orgText(slot.org_offset, slot.org_size))) &
            mask;
        while (bigger[h].index_plus_1 != 0) h = (h + 1) & mask;
        bigger[h] = slot;
      }
      owner_slots.swap(bigger);
    }
    const auto tag = static_cast<std::uint32_t>(hash >> 32);
    const std::size_t mask = owner_slots.size() - 1;
    std::size_t h = static_cast<std::size_t>(hash) & mask;
    for (; owner_slots[h].index_plus_1 != 0; h = (h + 1) & mask) {
      const OwnerSlot& slot = owner_slots[h];
      if (slot.tag == tag && slot.asn == asn && slot.org_size == org.size() &&
          orgText(slot.org_offset, slot.org_size) == org) {
        return last_owner = slot.index_plus_1 - 1;
      }
    }
    const OrgRef ref = org_refs[internOrg(org)];
    owners.push_back({asn, ref.offset, ref.size});
    owner_slots[h] =
        OwnerSlot{asn, ref.offset, ref.size, static_cast<std::uint32_t>(owners.size()), tag};
    return last_owner = static_cast<std::uint32_t>(owners.size() - 1);
  }

  // Owners are resolved a few records after they were added: the slot of a
  // record is prefetched when it is added, the name it will be compared
  // with half way, so that the probes of neighbouring records overlap
  // instead of waiting on memory one after the other. Records are resolved
  // in the order they were added.
  static constexpr std::size_t kPipeline = 16;
  struct Pending {
    std::uint32_t entry;
    std::int64_t asn;
    std::uint64_t hash;
    std::string org;  // a copy: the caller's text need not outlive Add
  };
  std::array<Pending, kPipeline> pending;
  std::size_t pending_first = 0, pending_count = 0;

  void resolveOldest() {
    Pending& p = pending[pending_first];
    entries[p.entry].owner = internOwner(p.asn, p.org, p.hash);
    pending_first = (pending_first + 1) % kPipeline;
    --pending_count;
  }

  void addOwner(std::uint32_t entry, std::int64_t asn, std::string_view org) {
    if (pending_count == kPipeline) resolveOldest();
    const std::uint64_t hash = ownerHash(asn, org);
    __builtin_prefetch(&owner_slots[static_cast<std::size_t>(hash) & (owner_slots.size() - 1)]);
    Pending& p = pending[(pending_first + pending_count) % kPipeline];
    p.entry = entry;
    p.asn = asn;
    p.hash = hash;
    p.org.assign(org);
    ++pending_count;
    if (pending_count > kPipeline / 2) {
      const Pending& mid = pending[(pending_first + pending_count - 1 - kPipeline / 2) % kPipeline];
      const OwnerSlot& slot =
          owner_slots[static_cast<std::size_t>(mid.hash) & (owner_slots.size() - 1)];
      if (slot.index_plus_1 != 0) __builtin_prefetch(orgs.data() + slot.org_offset);
    }
  }

  void resolveAll() {
    while (pending_count > 0) resolveOldest();
  }
};

TableBuilder::TableBuilder() : state_(std::make_unique<State>()) {}
TableBuilder::~TableBuilder() = default;

void TableBuilder::Reserve(std::size_t records) { state_->entries.reserve(records); }

std::size_t TableBuilder::Added() const { return state_->entries.size(); }

std::expected<void, std::string> TableBuilder::Add(std::string_view cidr, std::string_view asn,
                                                   std::string_view organization) {
  const auto network = net::Network::Parse(cidr);
  if (!network) {
    return std::unexpected(fmt::format("CIDR parse error for {}: {}\n", cidr, network.error()));
  }
  const auto number = parseInt64(asn);
  if (!number)
    return std::unexpected(fmt::format("ASN parse error for {}: {}", asn, number.error()));

  State& s = *state_;
  if (s.entries.size() >= UINT32_MAX) return std::unexpected(std::string("too many records"));
  Entry e;
  e.key = keyOf(network->Last());
  e.owner = 0;  // resolved by the pipeline below
  e.bits = static_cast<std::uint8_t>(network->Bits());
  e.flags = network->IsIPv4Text() ? Table::kIPv4Text : 0;
  // Most texts are the network's printed form; keep the others verbatim.
  char printed[net::Network::kMaxTextSize];
  const std::string_view canonical(printed,
                                   static_cast<std::size_t>(network->Format(printed) - printed));
  if (canonical != cidr) {
    e.flags |= Table::kCidrStored;
    s.cidrs.emplace_back(static_cast<std::uint32_t>(s.entries.size()), std::string(cidr));
  }
  s.entries.push_back(e);
  s.addOwner(static_cast<std::uint32_t>(s.entries.size() - 1), *number, organization);
  return {};
}

std::shared_ptr<const Table> TableBuilder::Finish(std::string checksum) {
  State& s = *state_;
  s.resolveAll();
  auto table = std::make_shared<Table>();
  auto& entries = s.entries;
  const std::size_t n = entries.size();

  bool strictlySorted = true;
  for (std::size_t i = 1; i < n && strictlySorted; ++i) {
    strictlySorted = entries[i - 1].key < entries[i].key;
  }

  // `order` lists entry indices by To, equal ends in the order they were
  // added; a record is kept only when the next one has another end, so the
  // later of two records with the same end wins.
  std::vector<std::uint32_t> order;
  if (!strictlySorted) {
    order.resize(n);
    std::iota(order.begin(), order.end(), 0u);
    const auto byKey = [&](std::uint32_t a, std::uint32_t b) {
      return entries[a].key < entries[b].key;
    };
    // Imports are a few sorted files one after the other: merge the runs
    // when there are few, sort otherwise. Both keep equal ends in order.
    std::vector<std::size_t> runStarts{0};
    for (std::size_t i = 1; i < n; ++i) {
      if (entries[i].key < entries[i - 1].key) runStarts.push_back(i);
    }
    if (runStarts.size() <= 16) {
      runStarts.push_back(n);
      while (runStarts.size() > 2) {
        std::vector<std::size_t> merged{0};
        for (std::size_t r = 0; r + 1 < runStarts.size(); r += 2) {
          const std::size_t mid = runStarts[r + 1];
          const std::size_t end = r + 2 < runStarts.size() ? runStarts[r + 2] : mid;
          std::inplace_merge(order.begin() + static_cast<std::ptrdiff_t>(runStarts[r]),
                             order.begin() + static_cast<std::ptrdiff_t>(mid),
                             order.begin() + static_cast<std::ptrdiff_t>(end), byKey);
          merged.push_back(end);
        }
        runStarts.swap(merged);
      }
    } else {
      std::stable_sort(order.begin(), order.end(), byKey);
    }
  }

  std::size_t kept = 0;
  std::vector<std::uint32_t> newIndex;
  if (!strictlySorted && !s.cidrs.empty()) newIndex.assign(n, UINT32_MAX);
  const auto at = [&](std::size_t i) -> const Entry& {
    return entries[strictlySorted ? i : order[i]];
  };
  for (std::size_t i = 0; i < n; ++i) {
    if (i + 1 < n && at(i + 1).key == at(i).key) continue;
    ++kept;
  }
  table->keys_.reserve(kept);
  table->owners_of_.reserve(kept);
  table->bits_.reserve(kept);
  table->flags_.reserve(kept);
  for (std::size_t i = 0; i < n; ++i) {
    if (i + 1 < n && at(i + 1).key == at(i).key) continue;
    const Entry& e = at(i);
    if (!newIndex.empty()) newIndex[order[i]] = static_cast<std::uint32_t>(table->keys_.size());
    table->keys_.push_back(e.key);
    table->owners_of_.push_back(e.owner);
    table->bits_.push_back(e.bits);
    table->flags_.push_back(e.flags);
  }
  std::vector<Entry>().swap(entries);

  for (auto& [index, text] : s.cidrs) {
    const std::uint32_t to = newIndex.empty() ? index : newIndex[index];
    if (to != UINT32_MAX) table->cidrs_.emplace_back(to, std::move(text));
  }
  std::sort(table->cidrs_.begin(), table->cidrs_.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  table->cidrs_.shrink_to_fit();
  table->owners_ = std::move(s.owners);
  table->owners_.shrink_to_fit();
  table->orgs_ = std::move(s.orgs);
  table->orgs_.shrink_to_fit();
  table->checksum_ = std::move(checksum);
  state_ = std::make_unique<State>();
  return table;
}

// ---------------------------------------------------------------- NewASN

std::expected<ASN, std::string> NewASN(std::string_view cidr, std::string_view asn,
                                       std::string_view organization) {
  TableBuilder builder;
  if (auto added = builder.Add(cidr, asn, organization); !added) {
    return std::unexpected(std::move(added.error()));
  }
  return Table::At(builder.Finish(), 0);
}

}  // namespace captcha::asndb
