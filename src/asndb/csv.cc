/*
 * Parses GeoLite2 ASN CSV text held in memory into a TableBuilder. CsvReader::Read walks the data
 * a line at a time with memchr, records each field as a span into the data or into a scratch
 * buffer, and turns the spans into views only at the end, because scratch_ may reallocate while a
 * record is read. parseCSVInto loops over Read, skips records whose first field is not a network
 * and passes the first three fields to TableBuilder::Add; parseCSV runs it on a new builder.
 */
#include "asndb/csv.h"

#include <fmt/format.h>

#include <cstring>

namespace captcha::asndb {
namespace {

constexpr std::string_view kBareQuote = "bare \" in non-quoted-field";
constexpr std::string_view kQuote = "extraneous or missing \" in quoted-field";

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

bool looksLikeNetwork(std::string_view field) {
  std::size_t i = 0;
  while (i < field.size() && isHex(field[i])) ++i;
  return i > 0 && i < field.size() && (field[i] == '.' || field[i] == ':');
}

std::expected<bool, std::string> CsvReader::Read(std::vector<std::string_view>& fields) {
  const char* const d = data_.data();
  const std::size_t n = data_.size();
  fields.clear();
  spans_.clear();
  scratch_.clear();

  // The current line is [line_start, content_end); line_end is the position
  // of its "\n" or n.
  std::size_t line_start, line_end, content_end;
  // Finds the line end with memchr and drops one trailing carriage return from the content, so
  // "a,b\r\n" reads as "a,b".
  const auto setLine = [&](std::size_t start) {
    line_start = start;
    const void* nl = std::memchr(d + start, '\n', n - start);
    line_end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - d) : n;
    content_end = line_end;
    if (content_end > start && d[content_end - 1] == '\r') --content_end;
  };
  // Steps past the newline, or stays at n on the last line, and counts the line for error
  // messages.
  const auto nextLine = [&] {
    pos_ = line_end < n ? line_end + 1 : n;
    ++line_;
  };
  // Moving pos_ to the end makes a later Read return false; when a quoted field ran over lines the
  // message also names the record's first line.
  const auto error = [&](std::size_t line, std::size_t column, std::string_view what) {
    pos_ = n;
    if (line != record_line_) {
      return std::unexpected(fmt::format("record on line {}; parse error on line {}, column {}: {}",
                                         record_line_, line, column, what));
    }
    return std::unexpected(
        fmt::format("parse error on line {}, column {}: {}", line, column, what));
  };

  // Skip empty lines.
  for (;;) {
    // A line with no content, only a newline or a carriage return and newline, is skipped.
    if (pos_ >= n) return false;
    setLine(pos_);
    if (content_end > line_start) break;
    nextLine();
  }
  // Fixed before a quoted field can advance line_, so errors and RecordLine name the line the
  // record began on.
  record_line_ = line_;

  std::size_t p = line_start;
  for (;;) {
    if (p < content_end && d[p] == '"') {
      // Quoted field. It stays a view into the data unless it holds a
      // doubled quote or a line end.
      const std::size_t open_line = line_, open_column = p - line_start + 1;
      ++p;
      bool copied = false;
      std::size_t seg = p;
      // The span starts as a view just past the opening quote; the first toScratch switches it to
      // scratch_, later ones append.
      Span span{false, p, 0};
      const auto toScratch = [&](std::size_t from, std::size_t to) {
        if (!copied) {
          copied = true;
          span = Span{true, scratch_.size(), 0};
        }
        scratch_.append(d + from, to - from);
      };
      for (;;) {
        // Searches only up to content_end, so a carriage return before a newline inside a quoted
        // field is dropped and the newline is kept as a bare "\n".
        const void* qp = std::memchr(d + p, '"', content_end - p);
        if (qp == nullptr) {
          // The field goes on past this line.
          if (line_end >= n) return error(open_line, open_column, kQuote);
          toScratch(seg, content_end);
          scratch_ += '\n';
          nextLine();
          setLine(pos_);
          p = seg = line_start;
          continue;
        }
        const std::size_t q = static_cast<std::size_t>(static_cast<const char*>(qp) - d);
        // For a doubled quote the text up to and including the first quote is copied and scanning
        // resumes after the second, so a""b yields a"b.
        if (q + 1 < content_end && d[q + 1] == '"') {
          toScratch(seg, q + 1);  // keep one quote
          p = seg = q + 2;
          continue;
        }
        if (copied) {
          toScratch(seg, q);
          span.size = scratch_.size() - span.begin;
        } else {
          span.size = q - span.begin;
        }
        p = q + 1;
        // A closing quote must be followed by "," or the end of the content; otherwise the column
        // points at that quote.
        if (p == content_end || d[p] == ',') break;
        return error(line_, q - line_start + 1, kQuote);
      }
      spans_.push_back(span);
    } else {
      // Unquoted field up to the next "," or the line end.
      const std::size_t start = p;
      while (p < content_end && d[p] != ',') {
        if (d[p] == '"') return error(line_, p - line_start + 1, kBareQuote);
        ++p;
      }
      spans_.push_back(Span{false, start, p - start});
    }
    // After a "," another field always follows, so a line ending in "," gets a last empty field.
    if (p < content_end) {
      ++p;  // the ","
      continue;
    }
    break;
  }
  nextLine();

  for (const Span& s : spans_) {
    fields.emplace_back(s.scratch ? std::string_view(scratch_).substr(s.begin, s.size)
                                  : data_.substr(s.begin, s.size));
  }
  // The first record read fixes the field count for every later one.
  if (fields_per_record_ == 0) {
    fields_per_record_ = fields.size();
  } else if (fields.size() != fields_per_record_) {
    pos_ = n;
    return std::unexpected(fmt::format("record on line {}: wrong number of fields", record_line_));
  }
  return true;
}

std::expected<void, std::string> parseCSVInto(std::string_view stream, TableBuilder& builder) {
  // GeoLite2 lines average about 40 bytes: room for all of them at once
  // spares the copies of a growing array.
  builder.Reserve(builder.Added() + stream.size() / 36);
  CsvReader reader(stream);
  std::vector<std::string_view> fields;
  for (;;) {
    auto more = reader.Read(fields);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
    // A record always has at least one field, so fields[0] exists; records that are not data lines
    // are skipped before their field count is checked.
    if (!looksLikeNetwork(fields[0])) continue;
    if (fields.size() < 3) {
      return std::unexpected(fmt::format("record on line {}: {} fields, want at least 3",
                                         reader.RecordLine(), fields.size()));
    }
    // An Add error ends the parse; records added before it stay in the builder.
    if (auto added = builder.Add(fields[0], fields[1], fields[2]); !added) {
      return std::unexpected(std::move(added.error()));
    }
  }
}

std::expected<std::shared_ptr<const Table>, std::string> parseCSV(std::string_view stream) {
  TableBuilder builder;
  if (auto parsed = parseCSVInto(stream, builder); !parsed) {
    return std::unexpected(std::move(parsed.error()));
  }
  return builder.Finish();
}

}  // namespace captcha::asndb
