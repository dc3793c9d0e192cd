/*
 * Downloads the ASN data set, verifies it and turns it into a table. FromMaxMind fetches the
 * checksum text and the archive, then compares the archive's MD5 (md5Hex) with the text
 * (checksumMatches). It extracts the selected CSV members into one string (readMembers) and parses
 * that into a TableBuilder, and the finished table keeps the digest. Refresh first fetches only
 * the checksum and runs the full import just when it differs from the installed table's digest,
 * installing the result into the ASNDB only on success.
 */
#include "asndb/maxmind.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <zip.h>

#include <array>
#include <cctype>

#include "asndb/asndb.h"
#include "asndb/csv.h"
#include "log/log.h"

namespace captcha::asndb {
namespace {

constexpr std::string_view kMembers[] = {"GeoLite2-ASN-Blocks-IPv4.csv",
                                         "GeoLite2-ASN-Blocks-IPv6.csv"};

// The C-locale white-space set, written out so the result does not depend on the current locale.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trimSpace(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

// Each digest byte becomes two lower-case hex digits, high nibble first, so the 16-byte MD5 yields
// 32 characters; byte 0xa5, for example, gives a5.
std::expected<std::string, std::string> md5Hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
  unsigned size = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_md5(), nullptr) != 1) {
    return std::unexpected(std::string("md5: digest failed"));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * size);
  for (unsigned i = 0; i < size; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xf];
  }
  return hex;
}

// A suffix match: a member inside a folder or behind any prefix is taken, but a name with anything
// after the member name is not.
bool selected(std::string_view name) {
  for (std::string_view m : kMembers) {
    if (name.ends_with(m)) return true;
  }
  return false;
}

// Releases the archive (and with it its source) when the import returns.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};

}  // namespace

std::expected<std::string, std::string> readMembers(std::string_view archive, std::size_t limit) {
  zip_error_t error;
  zip_error_init(&error);
  // The buffer is not copied (freep 0), so `archive` must stay alive until the archive is
  // discarded on return.
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  if (source == nullptr) {
    std::string why = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected("zip: " + why);
  }
  std::unique_ptr<zip_t, ZipCloser> zip(zip_open_from_source(source, ZIP_RDONLY, &error));
  // When opening fails, no archive owns the source, so it is freed here. Once opening succeeds,
  // discarding the archive releases it.
  if (!zip) {
    zip_source_free(source);
    std::string why = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected("zip: " + why);
  }
  zip_error_fini(&error);

  std::string out;
  const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(zip.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (name == nullptr || !selected(name)) continue;
    const auto fail = [&](zip_error_t* e) {
      return std::unexpected(fmt::format("zip: {}: {}", name, zip_error_strerror(e)));
    };
    const auto tooLarge = [&] {
      return std::unexpected(fmt::format("zip: members exceed {} bytes", limit));
    };
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip.get(), static_cast<zip_uint64_t>(i), 0, &st) == 0 &&
        (st.valid & ZIP_STAT_SIZE)) {
      // out.size() never exceeds limit, so the subtraction cannot wrap. A stated size that does
      // not fit is refused before any byte is inflated.
      if (st.size > limit - out.size()) return tooLarge();
      out.reserve(out.size() + static_cast<std::size_t>(st.size));
    }
    zip_file_t* file = zip_fopen_index(zip.get(), static_cast<zip_uint64_t>(i), 0);
    if (file == nullptr) return fail(zip_get_error(zip.get()));
    // A member that cannot be read to its end (corrupt data, a CRC error)
    // fails the import rather than leaving a silently shortened table.
    char buf[1 << 16];
    for (;;) {
      const zip_int64_t got = zip_fread(file, buf, sizeof buf);
      if (got < 0) {
        auto err = fail(zip_file_get_error(file));
        zip_fclose(file);
        return err;
      }
      if (got == 0) break;
      // The stated size is not trusted: the inflated bytes are counted.
      if (static_cast<std::size_t>(got) > limit - out.size()) {
        zip_fclose(file);
        return tooLarge();
      }
      out.append(buf, static_cast<std::size_t>(got));
    }
    zip_fclose(file);
  }
  return out;
}

// For example, a checksum text holding the 32 digits in upper case followed by CRLF matches the
// lower-case digest, while a text with one extra trailing digit fails the length test.
bool checksumMatches(std::string_view text, std::string_view digest) {
  text = trimSpace(text);
  if (text.size() != digest.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(digest[i]))) {
      return false;
    }
  }
  return true;
}

std::expected<std::shared_ptr<const Table>, std::string> FromMaxMind(const std::string& base,
                                                                     const Fetch& fetch) {
  // The checksum answer is used whatever its status; a 404 page simply fails the comparison below.
  auto checksum = fetch(base + std::string(kChecksumPath));
  if (!checksum) return std::unexpected(std::move(checksum.error()));

  const std::string archiveURL = base + std::string(kArchivePath);
  auto archive = fetch(archiveURL);
  if (!archive) return std::unexpected(std::move(archive.error()));
  if (archive->status != 200) {
    return std::unexpected(fmt::format("{} status {}", archiveURL, archive->status));
  }

  auto digest = md5Hex(archive->body);
  if (!digest) return std::unexpected(std::move(digest.error()));
  if (!checksumMatches(checksum->body, *digest)) {
    log::Write("asndb checksum mismatch");
    // White space around the text is not part of it (and would split the
    // log line).
    return std::unexpected(
        fmt::format("checksum mismatch: {} != {}", trimSpace(checksum->body), *digest));
  }

  auto csv = readMembers(archive->body);
  if (!csv) return std::unexpected(std::move(csv.error()));
  // Swapping with an empty string releases the archive's memory before parsing, where clear()
  // could keep the capacity. readMembers has already discarded its view of the archive.
  std::string().swap(archive->body);
  // An archive with no selected members, or only empty ones, ends here rather than producing an
  // empty table.
  if (csv->empty()) return std::unexpected(std::string("not enough data"));

  TableBuilder builder;
  if (auto parsed = parseCSVInto(*csv, builder); !parsed) {
    return std::unexpected(std::move(parsed.error()));
  }
  std::string().swap(*csv);
  // The digest travels with the table so that Refresh can later compare new checksum text against
  // it.
  return builder.Finish(std::move(*digest));
}

std::expected<bool, std::string> Refresh(ASNDB& db, const std::string& base, const Fetch& fetch) {
  const std::string url = base + std::string(kChecksumPath);
  auto checksum = fetch(url);
  if (!checksum) return std::unexpected(std::move(checksum.error()));
  if (checksum->status != 200)
    return std::unexpected(fmt::format("{} status {}", url, checksum->status));
  const std::shared_ptr<const Table> current = db.Current();
  // An empty installed checksum never counts as a match, so the import always runs.
  if (!current->Checksum().empty() && checksumMatches(checksum->body, current->Checksum())) {
    return false;
  }
  // FromMaxMind fetches the checksum text again, so an import makes two checksum requests and one
  // archive request. `db` is touched only after the whole import has succeeded.
  auto table = FromMaxMind(base, fetch);
  if (!table) return std::unexpected(std::move(table.error()));
  db.Install(std::move(*table));
  return true;
}

}  // namespace captcha::asndb
