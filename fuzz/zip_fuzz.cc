// libFuzzer target for the GeoLite2 archive: readMembers on arbitrary bytes,
// on archives written here from known members (which must give exactly the
// selected members' contents, in archive order, within the size limit), and
// on such archives with a byte corrupted; checksumMatches against its rule.
//
// Input layout: FLAGS-BYTE, then NUL-separated pieces: name/content pairs
// of the members to write. With flag 4 the pieces are ignored and the rest
// of the input is read as an archive.
#include <zip.h>

#include <cctype>
#include <string>

#include "asndb/maxmind.h"
#include "fuzz_util.h"

namespace {

struct Member {
  std::string name, content;
};

// Writes `members` into a ZIP archive in memory (deflated or stored); a
// member libzip refuses (an empty or repeated name) is left out of `added`.
std::string makeZip(const std::vector<Member>& members, bool deflate, std::vector<Member>& added) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &error);
  FUZZ_CHECK(src != nullptr);
  zip_source_keep(src);
  zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &error);
  FUZZ_CHECK(za != nullptr);
  for (const Member& m : members) {
    zip_source_t* s = zip_source_buffer(za, m.content.data(), m.content.size(), 0);
    FUZZ_CHECK(s != nullptr);
    const zip_int64_t index = zip_file_add(za, m.name.c_str(), s, ZIP_FL_ENC_RAW);
    if (index < 0) {
      zip_source_free(s);
      continue;
    }
    zip_set_file_compression(za, static_cast<zip_uint64_t>(index),
                             deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
    added.push_back(m);
  }
  FUZZ_CHECK(zip_close(za) == 0);
  std::string out;
  if (added.empty()) {
    // libzip writes no archive without members; an empty buffer stands for one.
    zip_source_free(src);
    zip_error_fini(&error);
    return out;
  }
  FUZZ_CHECK(zip_source_open(src) == 0);
  char buf[4096];
  for (zip_int64_t n; (n = zip_source_read(src, buf, sizeof buf)) > 0;) {
    out.append(buf, static_cast<std::size_t>(n));
  }
  zip_source_close(src);
  zip_source_free(src);
  zip_error_fini(&error);
  return out;
}

bool selected(std::string_view name) {
  return name.ends_with("GeoLite2-ASN-Blocks-IPv4.csv") ||
         name.ends_with("GeoLite2-ASN-Blocks-IPv6.csv");
}

void checkChecksum(std::string_view text) {
  constexpr std::string_view kDigest = "0123456789abcdef0123456789abcdef";
  std::string_view t = text;
  const auto space = [](char c) { return std::string_view(" \t\n\r\v\f").find(c) != std::string_view::npos; };
  while (!t.empty() && space(t.front())) t.remove_prefix(1);
  while (!t.empty() && space(t.back())) t.remove_suffix(1);
  bool same = t.size() == kDigest.size();
  for (std::size_t i = 0; same && i < t.size(); ++i) {
    same = std::tolower(static_cast<unsigned char>(t[i])) == kDigest[i];
  }
  FUZZ_CHECK(captcha::asndb::checksumMatches(text, kDigest) == same);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using captcha::asndb::readMembers;
  if (size == 0) return 0;
  const unsigned char flags = data[0];
  const std::string_view rest = captcha::fuzz::text(data + 1, size - 1);
  checkChecksum(rest);

  if (flags & 4) {
    (void)readMembers(rest, 1 << 20);
    return 0;
  }

  const auto parts = captcha::fuzz::splitNul(rest);
  std::vector<Member> members;
  for (std::size_t i = 0; i + 1 < parts.size(); i += 2) {
    // Short names select members often: "4" and "6" stand for the two
    // GeoLite2 names under a directory.
    std::string name(parts[i]);
    if (name == "4") name = "GeoLite2-ASN-CSV_20240101/GeoLite2-ASN-Blocks-IPv4.csv";
    if (name == "6") name = "GeoLite2-ASN-CSV_20240101/GeoLite2-ASN-Blocks-IPv6.csv";
    members.push_back({name, std::string(parts[i + 1])});
  }
  std::vector<Member> added;
  const std::string archive = makeZip(members, flags & 1, added);
  std::string want;
  for (const Member& m : added) {
    if (selected(m.name)) want += m.content;
  }

  const auto got = readMembers(archive, 1 << 20);
  FUZZ_CHECK(got.has_value());
  FUZZ_CHECK(*got == want);

  // A limit below the selected bytes refuses the archive.
  const std::size_t limit = flags >> 3;
  const auto limited = readMembers(archive, limit);
  if (want.size() > limit) {
    FUZZ_CHECK(!limited.has_value());
    FUZZ_CHECK(limited.error() == "zip: members exceed " + std::to_string(limit) + " bytes");
  } else {
    FUZZ_CHECK(limited.has_value() && *limited == want);
  }

  // A corrupted byte may fail the read, never more.
  if (!archive.empty() && (flags & 2)) {
    std::string broken = archive;
    const std::size_t at = (static_cast<std::size_t>(flags) * 7919 + size) % broken.size();
    broken[at] = static_cast<char>(broken[at] ^ (1 + size % 255));
    (void)readMembers(broken, 1 << 20);
  }
  return 0;
}
