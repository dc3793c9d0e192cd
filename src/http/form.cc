/*
 * Parses the Content-Type header and turns form bodies into name/value lists. parseFormBody reads
 * the media type with parseMediaType, then decodes URL-encoded bodies as a query or hands
 * multipart bodies to parseMultipart. parseMultipart also reuses parseMediaType, to read each
 * part's Content-Disposition line. Any malformed input yields nullopt, which callers turn into an
 * empty list.
 */
#include "http/form.h"

namespace captcha::http {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Only spaces and tabs are stripped; a CR or LF stays part of the value.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Together the two range checks reject bytes from 0x7f upward whether char is signed or not.
bool isTokenChar(char c) {
  if (c <= ' ' || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

}  // namespace

// The type is the text before the first ';'. Each parameter after it must be well formed, or the
// whole value is rejected.
std::optional<MediaType> parseMediaType(std::string_view value) {
  MediaType mt;
  const auto semi = value.find(';');
  std::string_view type = trim(value.substr(0, semi));
  const auto slash = type.find('/');
  if (slash == std::string_view::npos || !isToken(type.substr(0, slash)) ||
      !isToken(type.substr(slash + 1))) {
    return std::nullopt;
  }
  mt.type = lower(type);
  std::string_view rest = semi == std::string_view::npos ? "" : value.substr(semi + 1);
  while (!rest.empty()) {
    rest = trim(rest);
    if (rest.empty()) break;
    const auto eq = rest.find('=');
    // A parameter without '=' is malformed: "text/plain; a" gives nullopt.
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view name = trim(rest.substr(0, eq));
    if (!isToken(name)) return std::nullopt;
    rest = trim(rest.substr(eq + 1));
    std::string v;
    // In a quoted value a backslash takes the next byte literally, so "a b\"c" yields a b"c. A
    // quote that never closes rejects the value.
    if (!rest.empty() && rest.front() == '"') {
      std::size_t i = 1;
      bool closed = false;
      for (; i < rest.size(); ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size()) {
          v.push_back(rest[++i]);
        } else if (rest[i] == '"') {
          closed = true;
          ++i;
          break;
        } else {
          v.push_back(rest[i]);
        }
      }
      if (!closed) return std::nullopt;
      rest.remove_prefix(i);
    } else {
      std::size_t i = 0;
      while (i < rest.size() && isTokenChar(rest[i])) ++i;
      // An unquoted value needs at least one token byte, so "a=" fails.
      if (i == 0) return std::nullopt;
      v = std::string(rest.substr(0, i));
      rest.remove_prefix(i);
    }
    rest = trim(rest);
    if (!rest.empty()) {
      if (rest.front() != ';') return std::nullopt;
      rest.remove_prefix(1);
    }
    // std::map::emplace does not overwrite, so for a repeated parameter name the first value wins.
    mt.params.emplace(lower(name), std::move(v));
  }
  return mt;
}

std::optional<net::Values> parseMultipart(std::string_view body, std::string_view boundary) {
  // Boundaries must be 1 to 70 bytes long.
  if (boundary.empty() || boundary.size() > 70) return std::nullopt;
  const std::string dash = "--" + std::string(boundary);
  const std::string delimiter = "\r\n" + dash;
  // The first delimiter may be preceded by a preamble.
  std::size_t pos;
  // The body may start with "--B" itself; otherwise a CRLF must come before it. For
  // "preamble\r\n--B\r\n…", find returns 8 and pos becomes 13.
  if (body.substr(0, dash.size()) == dash) {
    pos = dash.size();
  } else {
    pos = body.find(delimiter);
    if (pos == std::string_view::npos) return std::nullopt;
    pos += delimiter.size();
  }
  net::Values out;
  for (;;) {
    std::string_view rest = body.substr(pos);
    // The parts gathered so far are returned; anything after the closing "--" is ignored.
    if (rest.substr(0, 2) == "--") return out;  // the closing delimiter
    // Transport padding, then the line end after the delimiter.
    std::size_t i = 0;
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
    if (rest.substr(i, 2) != "\r\n") return std::nullopt;
    rest.remove_prefix(i + 2);
    const auto head_end = rest.find("\r\n\r\n");
    std::string_view head;
    std::string_view content;
    // A part opening with an empty line has no headers, so it is later dropped as unnamed.
    if (rest.substr(0, 2) == "\r\n") {
      content = rest.substr(2);
    } else {
      if (head_end == std::string_view::npos) return std::nullopt;
      head = rest.substr(0, head_end);
      content = rest.substr(head_end + 4);
    }
    const auto end = content.find(delimiter);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view value = content.substr(0, end);
    // content views into body, so the pointer difference is its offset. pos then lands just past
    // the next delimiter.
    pos = static_cast<std::size_t>(content.data() - body.data()) + end + delimiter.size();

    std::string name;
    bool is_file = false;
    bool named = false;
    while (!head.empty()) {
      const auto eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      head = eol == std::string_view::npos ? "" : head.substr(eol + 2);
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      if (lower(trim(line.substr(0, colon))) != "content-disposition") continue;
      // The "x/" prefix lets parseMediaType read "form-data; name=…" with the same quoting rules.
      auto disposition = parseMediaType("x/" + std::string(trim(line.substr(colon + 1))));
      if (!disposition || disposition->type != "x/form-data") continue;
      if (auto it = disposition->params.find("name"); it != disposition->params.end()) {
        name = it->second;
        named = true;
      }
      // is_file comes from the last form-data line, while name keeps the last one that had a name.
      is_file = disposition->params.contains("filename");
    }
    if (named && !is_file) out.emplace_back(std::move(name), std::string(value));
  }
}

net::Values parseFormBody(const Request& request) {
  if (request.method != "POST" && request.method != "PUT" && request.method != "PATCH") return {};
  // A missing header reads as "", which has no '/', so it gives no values.
  auto mt = parseMediaType(request.headers.get("Content-Type"));
  if (!mt) return {};
  if (mt->type == "application/x-www-form-urlencoded") return net::parseQuery(request.body);
  if (mt->type == "multipart/form-data") {
    auto it = mt->params.find("boundary");
    if (it == mt->params.end()) return {};
    // One malformed part discards every value, including earlier good ones.
    auto values = parseMultipart(request.body, it->second);
    if (values) return std::move(*values);
  }
  return {};
}

}  // namespace captcha::http
