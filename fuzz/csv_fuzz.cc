// libFuzzer target for the strict CSV reader and the GeoLite2 CSV import:
// arbitrary text is read to its end or its first error (the table built from
// it is checked for order), and records written by a small CSV writer read
// back exactly.
#include <string>

#include "asndb/csv.h"
#include "fuzz_util.h"

namespace {

using Records = std::vector<std::vector<std::string>>;

std::expected<Records, std::string> readAll(std::string_view data) {
  captcha::asndb::CsvReader reader(data);
  Records out;
  std::vector<std::string_view> fields;
  for (;;) {
    auto more = reader.Read(fields);
    if (!more) return std::unexpected(more.error());
    if (!*more) return out;
    FUZZ_CHECK(!fields.empty());
    if (!out.empty()) FUZZ_CHECK(fields.size() == out.front().size());
    out.emplace_back(fields.begin(), fields.end());
  }
}

// Writes records as CSV: a field is quoted when it must be (or when `quote`
// asks for it), lines end in "\n" or "\r\n".
std::string write(const Records& records, unsigned char style) {
  std::string out;
  for (std::size_t r = 0; r < records.size(); ++r) {
    for (std::size_t f = 0; f < records[r].size(); ++f) {
      const std::string& field = records[r][f];
      if (f > 0) out += ',';
      const bool must = field.find_first_of(",\"\r\n") != std::string::npos ||
                        (field.empty() && records[r].size() == 1);
      if (must || (style >> (f % 8)) & 1) {
        out += '"';
        for (char c : field) {
          if (c == '"') out += '"';
          out += c;
        }
        out += '"';
      } else {
        out += field;
      }
    }
    out += (r + style) % 2 ? "\r\n" : "\n";
  }
  return out;
}

// A field as the reader gives it back: a quoted line end "\r\n" reads "\n".
std::string readBack(std::string s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out += s[i];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = captcha::fuzz::text(data, size);

  (void)readAll(in);
  if (auto table = captcha::asndb::parseCSV(in)) {
    const auto& t = *table;
    for (std::size_t i = 1; i < t->Size(); ++i) {
      FUZZ_CHECK(captcha::asndb::Table::At(t, i - 1).Less(captcha::asndb::Table::At(t, i)));
    }
    for (std::size_t i = 0; i < t->Size(); ++i) {
      const auto rec = captcha::asndb::Table::At(t, i);
      FUZZ_CHECK(rec.From() <= rec.To());
      FUZZ_CHECK(rec.Network().First() == rec.From());
    }
  }

  // Round trip: the first byte is the number of fields per record (1-4) and
  // the quoting style, the NUL-separated rest the fields.
  if (size == 0) return 0;
  const unsigned char style = data[0];
  const std::size_t per_record = 1 + style % 4;
  const auto parts = captcha::fuzz::splitNul(in.substr(1));
  Records records;
  for (std::size_t i = 0; i + per_record <= parts.size(); i += per_record) {
    records.emplace_back(parts.begin() + i, parts.begin() + i + per_record);
  }
  const auto got = readAll(write(records, style));
  FUZZ_CHECK(got.has_value());
  FUZZ_CHECK(got->size() == records.size());
  for (std::size_t r = 0; r < records.size(); ++r) {
    for (std::size_t f = 0; f < per_record; ++f) {
      FUZZ_CHECK((*got)[r][f] == readBack(records[r][f]));
    }
  }
  return 0;
}
