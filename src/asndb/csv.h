// The strict CSV reader of the GeoLite2 import and parseCSV.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "asndb/asn.h"

namespace captcha::asndb {

/// Reads records from CSV text held in memory: fields separated by ",";
/// quoting as in RFC 4180 with strict rules (a quote inside an unquoted
/// field, or a quote inside a quoted field that is not doubled and not
/// followed by "," or the line end, is an error; so is a quoted field left
/// open); no trimming of spaces; no comment lines; empty lines skipped; a
/// carriage return before a line end dropped; every record must have as
/// many fields as the first. Not thread-safe.
class CsvReader {
 public:
  explicit CsvReader(std::string_view data) : data_(data) {}

  /// Reads the next record into `fields`; the views stay valid until the
  /// next call (they point into the data or into the reader). Returns true
  /// for a record, false at the end of the data, or the error:
  ///   "parse error on line L, column C: bare \" in non-quoted-field"
  ///   "parse error on line L, column C: extraneous or missing \" in quoted-field"
  ///   "record on line S; parse error on line L, column C: ..." (a record
  ///       that began on an earlier line S)
  ///   "record on line L: wrong number of fields"
  /// Lines and columns count from 1; columns count bytes. After an error
  /// the reader must not be used again.
  std::expected<bool, std::string> Read(std::vector<std::string_view>& fields);

  /// The line on which the last record read began.
  std::size_t RecordLine() const { return record_line_; }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;  // line of data_[pos_]
  std::size_t record_line_ = 0;
  std::size_t fields_per_record_ = 0;  // 0 until the first record
  std::string scratch_;                // quoted fields that needed unescaping
  struct Span {
    bool scratch;
    std::size_t begin, size;
  };
  std::vector<Span> spans_;
};

/// True when `field` begins with one or more hexadecimal digits directly
/// followed by "." or ":" (the pattern ^[0-9a-fA-F]+[\.:]): the first field
/// of a data line, not of a header line.
bool looksLikeNetwork(std::string_view field);

/// Reads GeoLite2 ASN blocks CSV text (a header line, then lines of network,
/// ASN number, organisation; further fields are ignored) into `builder`.
/// Records whose first field does not look like a network are skipped.
/// Returns the reader's error, the error of NewASN for a data line that does
/// not parse, or "record on line L: N fields, want at least 3".
std::expected<void, std::string> parseCSVInto(std::string_view stream, TableBuilder& builder);

/// parseCSVInto on a new table; returns the finished table or the error.
std::expected<std::shared_ptr<const Table>, std::string> parseCSV(std::string_view stream);

}  // namespace captcha::asndb
