// asngen: writes a GeoLite2-shaped ASN archive for benchmarks and load tests.
//
//   asngen DIR [--ipv4 N] [--ipv6 N] [--orgs N] [--seed S]
//
// Creates DIR/GeoLite2-ASN-CSV.zip (a dated folder holding
// GeoLite2-ASN-Blocks-IPv4.csv, GeoLite2-ASN-Blocks-IPv6.csv and the usual
// COPYRIGHT.txt and LICENSE.txt, deflated) and DIR/GeoLite2-ASN-CSV.zip.md5
// (32 lower-case hex characters, no line end). Defaults: 500,000 IPv4 and
// 200,000 IPv6 networks, 80,000 organisations, seed 1. Networks ascend and
// do not overlap; private and reserved IPv4 space is left out; names with a
// comma or a quote are quoted as CSV wants.
#include <fmt/format.h>
#include <openssl/evp.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "net/address.h"

namespace {

namespace net = captcha::net;

struct Settings {
  std::string dir;
  std::size_t ipv4 = 500000, ipv6 = 200000, orgs = 80000;
  std::uint64_t seed = 1;
};

constexpr const char* kWords[] = {
    "Global",   "Net",      "Tele",     "Cloud",    "Data",    "Link",     "Wave",     "Fiber",
    "Metro",    "Digital",  "Access",   "Broad",    "Band",    "Sky",      "Star",     "Micro",
    "North",    "South",    "East",     "West",     "Central", "United",   "National", "Pacific",
    "Atlantic", "Alpine",   "Nordic",   "Iberian",  "Baltic",  "Andes",    "Sahara",   "Mekong",
    "River",    "Valley",   "Mountain", "Coast",    "Harbor",  "Bridge",   "Gate",     "Tower",
    "Signal",   "Vector",   "Prime",    "Nova",     "Orbit",   "Pulse",    "Core",     "Edge",
    "Rapid",    "Swift",    "Bright",   "Clear",    "Blue",    "Green",    "Red",      "Silver",
    "Golden",   "Iron",     "Quantum",  "Photon",   "Matrix",  "Stream",   "Route",    "Hub",
    "City",     "Regional", "Province", "County",   "Village", "Campus",   "Research", "University",
    "Hosting",  "Server",   "Colo",     "Exchange", "Transit", "Backbone", "Mobile",   "Wireless",
};
constexpr const char* kSuffixes[] = {
    "LLC",  "Inc.", "Ltd", "GmbH", "S.A.", "B.V.", "AB",  "Oy",      "S.p.A.",   "Pty Ltd",
    "SARL", "JSC",  "LLP", "Co.",  "Corp", "AG",   "PLC", "Telecom", "Networks", "Communications",
};

// Builds one to three words from kWords, joined by a space one time in four and run together
// otherwise, then picks an ending with rng() % 10: 0 adds ", suffix" (which csvField must later
// quote), 1 adds a quoted word, 2 prefixes "AS<serial>-", and the other seven cases add a plain
// suffix. Each call draws a varying number of values from rng, so the rest of the output depends
// on every earlier draw.
std::string organisation(std::mt19937_64& rng, std::size_t serial) {
  const auto word = [&] { return kWords[rng() % std::size(kWords)]; };
  std::string name = word();
  const int more = static_cast<int>(rng() % 3);
  for (int i = 0; i < more; ++i) name += std::string(rng() % 4 == 0 ? " " : "") + word();
  switch (rng() % 10) {
    case 0:
      name += fmt::format(", {}", kSuffixes[rng() % std::size(kSuffixes)]);
      break;
    case 1:
      name += fmt::format(" \"{}\"", word());
      break;
    case 2:
      name = fmt::format("AS{}-{}", serial, name);
      break;
    default:
      name += fmt::format(" {}", kSuffixes[rng() % std::size(kSuffixes)]);
      break;
  }
  return name;
}

// Returns s unchanged unless it holds a comma, quote, CR or LF or starts with a space. Otherwise
// it wraps s in quotes and doubles each inner quote, so Net "Sky" becomes "Net ""Sky""".
std::string csvField(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos && (s.empty() || s[0] != ' ')) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

struct Owner {
  std::int64_t asn;
  // Already passed through csvField, so the file writers append it as is.
  std::string field;  // CSV-ready organisation
};

// Makes exactly s.orgs owners. A repeated name gets " <serial>" appended. ASNs are drawn one time
// in five from 131072..401071 and otherwise from 1..64000, and the do-while draws again until the
// ASN is unused. The result is therefore free of repeated ASNs, and the order of owners is the
// order of creation.
std::vector<Owner> owners(const Settings& s, std::mt19937_64& rng) {
  std::vector<Owner> out;
  std::unordered_set<std::string> seen;
  std::unordered_set<std::int64_t> asns;
  while (out.size() < s.orgs) {
    std::string name = organisation(rng, out.size());
    if (seen.count(name) != 0) name += fmt::format(" {}", out.size());  // unique by serial
    seen.insert(name);
    std::int64_t asn;
    do {
      asn = rng() % 5 == 0 ? static_cast<std::int64_t>(131072 + rng() % 270000)
                           : static_cast<std::int64_t>(1 + rng() % 64000);
    } while (!asns.insert(asn).second);
    out.push_back({asn, csvField(name)});
  }
  return out;
}

// Owners of consecutive networks repeat, as whole blocks of an operator do;
// every organisation gets at least one network.
class OwnerPicker {
 public:
  // Shuffles the indices 0..count-1 once, so "first round" hands out organisations in a random
  // order. first_round_ caps that round at the number of networks, because there are no more calls
  // than networks.
  OwnerPicker(std::size_t count, std::size_t networks, std::mt19937_64& rng)
      : count_(count), rng_(rng) {
    for (std::size_t i = 0; i < count; ++i) order_.push_back(i);
    std::shuffle(order_.begin(), order_.end(), rng_);
    first_round_ = std::min(count, networks);
  }
  // Three paths: repeat the current owner while run_ lasts; otherwise, with even odds, hand out
  // the next unused index of the first round; otherwise pick a skewed index. A new run is started
  // one time in four, with 0 to 5 extra repeats.
  std::size_t next() {
    if (run_ > 0) {
      --run_;
      return current_;
    }
    if (handed_ < first_round_ && rng_() % 2 == 0) {
      current_ = order_[handed_++];
    } else {
      // Skewed: a few organisations hold many networks.
      const double u = std::uniform_real_distribution<double>(0, 1)(rng_);
      // Cubing a uniform u in [0,1) crowds picks towards low positions. With 80,000 organisations,
      // u = 0.5 gives position 10,000 and u = 0.9 gives 58,320, so the first few positions of
      // order_ collect most networks. Because u < 1, the index stays below count_.
      current_ = order_[static_cast<std::size_t>(u * u * u * static_cast<double>(count_))];
    }
    run_ = rng_() % 4 == 0 ? rng_() % 6 : 0;
    return current_;
  }

 private:
  std::size_t count_;
  // A reference to the caller's generator, which must outlive the picker. Sharing it keeps the
  // whole output fixed for a seed.
  std::mt19937_64& rng_;
  std::vector<std::size_t> order_;
  std::size_t first_round_, handed_ = 0, current_ = 0, run_ = 0;
};

// Tests the top 8, 12 or 16 bits against 0/8, 10/8, 127/8, 172.16/12, 192.168/16 and everything
// from 224/8 up.
bool reserved(std::uint32_t a) {
  const std::uint32_t first = a >> 24;
  return first == 0 || first == 10 || first == 127 || (a >> 20) == (172u << 4 | 1) ||
         (a >> 16) == (192u << 8 | 168) || first >= 224;
}

std::string ipv4File(const Settings& s, const std::vector<Owner>& own, OwnerPicker& pick,
                     std::mt19937_64& rng) {
  std::string out = "network,autonomous_system_number,autonomous_system_organization\n";
  out.reserve(s.ipv4 * 48);
  // Space from 1.0.0.0 to 223.255.255.255, less what is reserved, shared
  // out so that the count fits: prefix lengths mostly /24, some larger.
  std::uint64_t at = std::uint64_t{1} << 24;
  const std::uint64_t end = std::uint64_t{224} << 24;
  // Average address space per network, used only to cap prefix sizes. With the defaults,
  // 223·2^24·0.8 / 500,000 ≈ 5,986 addresses.
  const double budget = static_cast<double>(end - at) * 0.8 / static_cast<double>(s.ipv4);
  for (std::size_t n = 0; n < s.ipv4;) {
    // What is left, shared out over the networks still to come.
    const double share =
        static_cast<double>(end - std::min(at, end)) / static_cast<double>(s.ipv4 - n);
    int bits;
    const unsigned r = rng() % 100;
    bits = r < 62   ? 24
           : r < 72 ? 23
           : r < 80 ? 22
           : r < 85 ? 21
           : r < 89 ? 20
           : r < 92 ? 19
           : r < 94 ? 18
           : r < 95 ? 17
           : r < 96 ? 16
                    : static_cast<int>(25 + rng() % 4);
    const std::uint64_t size = std::uint64_t{1} << (32 - bits);
    // Blocks larger than 16 budgets are reduced to a /24. With 500,000 networks the cap is about
    // 95,776, so even a /16 (65,536) passes. With 2,000,000 networks it is about 23,944, so a /17
    // or anything larger becomes a /24.
    if (static_cast<double>(size) > budget * 16) bits = 24;
    const std::uint64_t sz = std::uint64_t{1} << (32 - bits);
    // Rounds at up to a multiple of the block size, so every prefix is aligned: at 0x01000100 a
    // /22 (1,024) moves to 0x01000400.
    at = (at + sz - 1) / sz * sz;
    // The loop ends here when a block would reach 224.0.0.0. This is the only way fewer than
    // s.ipv4 lines are written, and main prints the real count.
    if (at + sz > end) break;  // out of space: fewer networks (the count is printed)
    // Only the first and last address are tested. That is enough here, because an aligned block of
    // at most /16 lies wholly inside or outside each reserved range. A reserved block is stepped
    // over without counting it in n.
    if (reserved(static_cast<std::uint32_t>(at)) ||
        reserved(static_cast<std::uint32_t>(at + sz - 1))) {
      at += sz;
      continue;
    }
    const Owner& o = own[pick.next()];
    const auto a = static_cast<std::uint32_t>(at);
    out += fmt::format("{}.{}.{}.{}/{},{},{}\n", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255,
                       bits, o.asn, o.field);
    ++n;
    at += sz;
    // Gaps between networks keep the whole set spread over the space.
    const double gap =
        std::exponential_distribution<double>(1.0)(rng) * std::max(0.0, share * 0.7 - 2500);
    // Masking to a multiple of 256 keeps at /24-aligned, so the common /24 needs no further
    // rounding.
    at += static_cast<std::uint64_t>(gap) & ~std::uint64_t{255};
  }
  return out;
}

std::string ipv6File(const Settings& s, const std::vector<Owner>& own, OwnerPicker& pick,
                     std::mt19937_64& rng) {
  std::string out = "network,autonomous_system_number,autonomous_system_organization\n";
  out.reserve(s.ipv6 * 48);
  // The upper 64 bits of addresses in 2001::/16 .. 2c0f::/16.
  std::uint64_t at = std::uint64_t{0x2001} << 48;
  const std::uint64_t end = std::uint64_t{0x2c10} << 48;
  // Counts in units of the upper 64 bits. With 200,000 networks this is about 3.5·10^12 units, so
  // the cap on the next lines only bites for very large counts.
  const double budget = static_cast<double>(end - at) * 0.8 / static_cast<double>(s.ipv6);
  for (std::size_t n = 0; n < s.ipv6; ++n) {
    const unsigned r = rng() % 100;
    const int bits = r < 35   ? 48
                     : r < 60 ? 32
                     : r < 70 ? 44
                     : r < 78 ? 40
                     : r < 84 ? 36
                     : r < 88 ? 29
                     : r < 94 ? 56
                              : 64;
    std::uint64_t sz = std::uint64_t{1} << (64 - bits);
    // A block over 8 budgets becomes 2^16 units, which is a /48 in a 128-bit address.
    if (static_cast<double>(sz) > budget * 8) sz = std::uint64_t{1} << 16;  // a /48
    // Recomputes the prefix from sz, because sz may have been replaced: 2^16 gives 64 − 16 = 48.
    const int b = 64 - std::countr_zero(sz);
    at = (at + sz - 1) / sz * sz;
    if (at >= end) break;
    net::Address::Bytes bytes{};
    // Only the first eight bytes are set; the lower 64 bits stay zero from the value-initialised
    // Bytes.
    for (int k = 0; k < 8; ++k) bytes[k] = static_cast<std::uint8_t>(at >> (56 - 8 * k));
    const Owner& o = own[pick.next()];
    out += fmt::format("{}/{},{},{}\n", net::Address::FromBytes(bytes), b, o.asn, o.field);
    at += sz;
    // Unlike IPv4, the mean gap is the whole budget. Masking it with ~(sz - 1) keeps at aligned to
    // the current block size.
    const double gap = std::exponential_distribution<double>(1.0)(rng) * budget;
    at += static_cast<std::uint64_t>(gap) & ~(sz - 1);
  }
  return out;
}

bool writeArchive(const std::string& path, const std::string& ipv4, const std::string& ipv6) {
  int error = 0;
  // ZIP_TRUNCATE replaces any archive already at path instead of adding to it.
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (za == nullptr) {
    zip_error_t e;
    zip_error_init_with_code(&e, error);
    fmt::print(stderr, "asngen: {}: {}\n", path, zip_error_strerror(&e));
    zip_error_fini(&e);
    return false;
  }
  const std::string folder = "GeoLite2-ASN-CSV_20240102/";
  // All four files are added under this one folder name. A change here changes every entry path in
  // the archive.
  zip_dir_add(za, folder.c_str(), ZIP_FL_ENC_UTF_8);
  static const std::string copyright =
      "Database and Contents Copyright (c) generated by asngen for tests.\n";
  static const std::string license = "Synthetic data: not MaxMind's. For benchmarks only.\n";
  const std::pair<std::string, const std::string*> files[] = {
      {"COPYRIGHT.txt", &copyright},
      {"LICENSE.txt", &license},
      {"GeoLite2-ASN-Blocks-IPv4.csv", &ipv4},
      {"GeoLite2-ASN-Blocks-IPv6.csv", &ipv6},
  };
  for (const auto& [name, content] : files) {
    // The last argument 0 tells libzip not to free the buffer. libzip reads the data only at
    // zip_close, so every string must live until then. The function-static texts and the caller's
    // ipv4 and ipv6 strings do.
    zip_source_t* src = zip_source_buffer(za, content->data(), content->size(), 0);
    const zip_int64_t index = zip_file_add(za, (folder + name).c_str(), src, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      fmt::print(stderr, "asngen: {}: {}\n", name, zip_strerror(za));
      zip_discard(za);
      return false;
    }
    // Requests deflate for each entry; the data is compressed when zip_close writes the archive.
    zip_set_file_compression(za, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0);
  }
  // zip_close writes the archive to disk, so write and compression errors surface here.
  // zip_discard then releases the handle that the failed close left open.
  if (zip_close(za) != 0) {
    fmt::print(stderr, "asngen: {}: {}\n", path, zip_strerror(za));
    zip_discard(za);
    return false;
  }
  return true;
}

// Reads the whole archive into memory and hashes it with MD5 through EVP. n comes back as 16,
// which prints as 32 lower-case hex characters with no line end.
std::string md5File(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_md5(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < n; ++i) hex += fmt::format("{:02x}", d[i]);
  return hex;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Consumes the following argument as the value by advancing the shared i, so "--ipv4 10" takes
    // two slots. A missing value exits with status 2.
    const auto number = [&]() -> std::uint64_t {
      if (i + 1 >= argc) {
        fmt::print(stderr, "asngen: {} needs a number\n", arg);
        std::exit(2);
      }
      return std::stoull(argv[++i]);
    };
    if (arg == "--ipv4") {
      s.ipv4 = number();
    } else if (arg == "--ipv6") {
      s.ipv6 = number();
    } else if (arg == "--orgs") {
      s.orgs = number();
    } else if (arg == "--seed") {
      s.seed = number();
    } else if (s.dir.empty() && !arg.starts_with("-")) {
      s.dir = arg;
    } else {
      fmt::print(stderr, "usage: asngen DIR [--ipv4 N] [--ipv6 N] [--orgs N] [--seed S]\n");
      return 2;
    }
  }
  // Zero organisations is rejected, because OwnerPicker would then index into an empty order.
  if (s.dir.empty() || s.orgs == 0) {
    fmt::print(stderr, "usage: asngen DIR [--ipv4 N] [--ipv6 N] [--orgs N] [--seed S]\n");
    return 2;
  }
  // The single generator is used in a fixed order: owners, the picker's shuffle, IPv4, then IPv6.
  // Reordering these calls changes every file for a given seed.
  std::mt19937_64 rng(s.seed);
  const std::vector<Owner> own = owners(s, rng);
  OwnerPicker pick(own.size(), s.ipv4 + s.ipv6, rng);
  const std::string ipv4 = ipv4File(s, own, pick, rng);
  const std::string ipv6 = ipv6File(s, own, pick, rng);
  const std::string archive = s.dir + "/GeoLite2-ASN-CSV.zip";
  if (!writeArchive(archive, ipv4, ipv6)) return 1;
  const std::string digest = md5File(archive);
  std::FILE* f = std::fopen((archive + ".md5").c_str(), "wb");
  if (f == nullptr || std::fwrite(digest.data(), 1, digest.size(), f) != digest.size() ||
      std::fclose(f) != 0) {
    fmt::print(stderr, "asngen: cannot write {}.md5\n", archive);
    return 1;
  }
  // Counts line ends minus the header line, which is the number of networks actually written.
  const auto lines = [](const std::string& t) { return std::count(t.begin(), t.end(), '\n') - 1; };
  fmt::print("{}: {} IPv4 and {} IPv6 networks, {} organisations, {} + {} bytes of CSV, md5 {}\n",
             archive, lines(ipv4), lines(ipv6), own.size(), ipv4.size(), ipv6.size(), digest);
  return 0;
}
