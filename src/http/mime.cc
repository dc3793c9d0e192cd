/*
 * Picks a content type for static files. typeByExtension looks the extension up in a lower-case
 * table. sniffContentType checks, in this order, markup, fixed byte signatures, two offset
 * signatures and finally whether the bytes look like text. The first match wins, so the order of
 * checks decides overlaps.
 */
#include "http/mime.h"

#include <array>
#include <string>

namespace captcha::http {

namespace {

struct Entry {
  std::string_view ext, type;
};

constexpr Entry kTypes[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mp4", "video/mp4"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webm", "video/webm"},
    {".webmanifest", "application/manifest+json"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
    {".zip", "application/zip"},
};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool startsWithFold(std::string_view data, std::string_view sig) {
  if (data.size() < sig.size()) return false;
  for (std::size_t i = 0; i < sig.size(); ++i) {
    if (lower(data[i]) != lower(sig[i])) return false;
  }
  return true;
}

bool isWhite(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

}  // namespace

std::string_view typeByExtension(std::string_view ext) {
  for (const Entry& e : kTypes) {
    if (e.ext.size() != ext.size()) continue;
    bool same = true;
    // Only the input is lower-cased, which works because every table entry is already lower-case.
    // ".PNG" gives "image/png". The dot is required.
    for (std::size_t i = 0; i < ext.size() && same; ++i) same = lower(ext[i]) == e.ext[i];
    if (same) return e.type;
  }
  return {};
}

std::string_view sniffContentType(std::string_view data) {
  // Only the first 512 bytes are looked at.
  if (data.size() > 512) data = data.substr(0, 512);
  using namespace std::string_view_literals;

  // Markup: skip leading white space, then a tag followed by a blank or ">".
  std::string_view text = data;
  while (!text.empty() && isWhite(text.front())) text.remove_prefix(1);
  static constexpr std::string_view kHtml[] = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT",
      "<TABLE",         "<A",    "<STYLE", "<TITLE", "<B",     "<BODY", "<BR", "<P", "<!--"};
  // A tag must be followed by a blank or '>', so "  <html>" is HTML while "<br/>" or a bare "<p"
  // at the end of the data is not.
  for (std::string_view sig : kHtml) {
    if (startsWithFold(text, sig) && text.size() > sig.size() &&
        (text[sig.size()] == ' ' || text[sig.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  // The XML check follows the skipped white space but is case-sensitive.
  if (text.starts_with("<?xml")) return "text/xml; charset=utf-8";

  struct Signature {
    std::string_view prefix, type;
  };
  static constexpr Signature kExact[] = {
      {"%PDF-"sv, "application/pdf"},
      {"%!PS-Adobe-"sv, "application/postscript"},
      {"\xFE\xFF"sv, "text/plain; charset=utf-16be"},
      {"\xFF\xFE"sv, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF"sv, "text/plain; charset=utf-8"},
      {"\x00\x00\x01\x00"sv, "image/x-icon"},
      {"\x00\x00\x02\x00"sv, "image/x-icon"},
      {"BM"sv, "image/bmp"},
      {"GIF87a"sv, "image/gif"},
      {"GIF89a"sv, "image/gif"},
      {"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"},
      {"\xFF\xD8\xFF"sv, "image/jpeg"},
      {"OggS\x00"sv, "application/ogg"},
      {"\x1A\x45\xDF\xA3"sv, "video/webm"},
      {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
      {"\x00\x61\x73\x6D"sv, "application/wasm"},
      {"\x1F\x8B\x08"sv, "application/x-gzip"},
      {"PK\x03\x04"sv, "application/zip"},
      {"wOFF"sv, "font/woff"},
      {"wOF2"sv, "font/woff2"},
      {"OTTO"sv, "font/otf"},
      {"\x00\x01\x00\x00"sv, "font/ttf"},
  };
  // Signatures are tested against the untrimmed data, in table order.
  for (const Signature& s : kExact) {
    if (data.starts_with(s.prefix)) return s.type;
  }
  // The data must hold at least 14 bytes so bytes 8 to 13 can be compared.
  if (data.size() >= 14 && data.starts_with("RIFF") && data.substr(8, 6) == "WEBPVP") {
    return "image/webp";
  }
  if (data.size() >= 12 && data.substr(4, 4) == "ftyp") return "video/mp4";

  // Tab, LF, FF, CR and ESC count as text, as do bytes from 0x7f up. Any other control byte marks
  // the data as binary.
  for (unsigned char c : data) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  // Empty data ends here as text.
  return "text/plain; charset=utf-8";
}

}  // namespace captcha::http
