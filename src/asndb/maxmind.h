// The GeoLite2 ASN import: download, checksum, archive members, parse.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "asndb/asn.h"
#include "asndb/fetch.h"

namespace captcha::asndb {

class ASNDB;

/// Paths of the two resources under the download base.
inline constexpr std::string_view kChecksumPath = "/GeoLite2-ASN-CSV.zip.md5";
inline constexpr std::string_view kArchivePath = "/GeoLite2-ASN-CSV.zip";

/// Most bytes the selected members may inflate to together (the real data
/// set is about 30 MB); more is refused rather than exhausting memory.
inline constexpr std::size_t kMaxCSVSize = std::size_t{1} << 30;

/// The content of the archive's members whose names end in
/// "GeoLite2-ASN-Blocks-IPv4.csv" or "GeoLite2-ASN-Blocks-IPv6.csv",
/// concatenated in archive order, read from memory. Errors: "zip: <reason>"
/// (not an archive), "zip: <member>: <reason>" (a member that cannot be
/// read to its end), "zip: members exceed <limit> bytes".
std::expected<std::string, std::string> readMembers(std::string_view archive,
                                                    std::size_t limit = kMaxCSVSize);

/// True for a checksum text that names `digest` (32 lower-case hex
/// characters): surrounding white space is ignored, and so is the case of
/// the hex digits.
bool checksumMatches(std::string_view text, std::string_view digest);

/// Imports a new table from the download base `base` (the two paths are
/// appended to it as they are): fetches the checksum text (its status is not
/// examined) and the archive (status must be 200), compares the archive's
/// MD5 with the checksum text, and reads the archive's members whose names
/// end in "GeoLite2-ASN-Blocks-IPv4.csv" or "GeoLite2-ASN-Blocks-IPv6.csv",
/// in archive order and concatenated, as CSV (parseCSVInto). The archive is
/// read from memory. The table's Checksum() is the archive's digest.
/// Errors: the fetch's own error text; "<archive URL> status <code>";
/// "checksum mismatch: <text received, without surrounding white space> !=
/// <digest>" (after logging
/// "asndb checksum mismatch"); "zip: <reason>" for an archive that cannot be
/// opened and "zip: <member>: <reason>" for a member that cannot be read;
/// "not enough data" when the selected members hold nothing; the CSV and
/// record errors of parseCSVInto.
/// Touches no shared state; blocks while fetching (run it off the I/O threads).
std::expected<std::shared_ptr<const Table>, std::string> FromMaxMind(const std::string& base,
                                                                     const Fetch& fetch);

/// Keeps `db` fresh: fetches the checksum text and, only when it does not
/// name the digest of the installed table (see checksumMatches), imports the
/// archive and installs the new table. Returns true when a new table was
/// installed, false when the checksum is unchanged, or the error (a
/// checksum answer with a status other than 200 is "<checksum URL> status
/// <code>"; otherwise as FromMaxMind); on error the current table stays.
std::expected<bool, std::string> Refresh(ASNDB& db, const std::string& base, const Fetch& fetch);

}  // namespace captcha::asndb
