/*
 * Implements the plain message types. Headers keeps every name and value as an offset and length
 * into one string, so a reallocating arena never dangles an entry. Exchange parses the query and
 * form lazily, once each.
 */
#include "http/message.h"

#include "http/form.h"
#include "net/escape.h"

namespace captcha::http {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Offsets are 32-bit, which bounds each list to 4 GiB of text.
Headers::Span Headers::append(std::string_view s) {
  Span span{static_cast<std::uint32_t>(arena_.size()), static_cast<std::uint32_t>(s.size())};
  arena_.append(s);
  return span;
}

// The returned view points into arena_; a later add may reallocate it.
std::string_view Headers::get(std::string_view name) const {
  for (const Entry& e : entries_) {
    if (equalFold(slice(e.name), name)) return slice(e.value);
  }
  return {};
}

bool Headers::has(std::string_view name) const {
  for (const Entry& e : entries_) {
    if (equalFold(slice(e.name), name)) return true;
  }
  return false;
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Entry& e : entries_) {
    if (equalFold(slice(e.name), name)) out.push_back(slice(e.value));
  }
  return out;
}

void Headers::add(std::string_view name, std::string_view value) {
  const Span n = append(name);
  const Span v = append(value);
  entries_.push_back({n, v});
}

void Headers::set(std::string_view name, std::string_view value) {
  remove(name);
  add(name, value);
}

// Removed bytes stay in the arena until clear().
void Headers::remove(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return equalFold(slice(e.name), name); });
}

void Headers::clear() {
  arena_.clear();
  entries_.clear();
}

void Request::clear() {
  method.clear();
  target.clear();
  path.clear();
  raw_query.clear();
  // Clearing restores the HTTP/1.1 default, not 0.
  version = 11;
  headers.clear();
  body.clear();
  remote_addr.clear();
}

void Response::clear() {
  status = 200;
  headers.clear();
  body.clear();
}

// Keys are unique: setting an existing key replaces its value in place.
void Exchange::set(std::string_view key, std::any value) {
  for (auto& [k, v] : context_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  context_.emplace_back(std::string(key), std::move(value));
}

const std::any* Exchange::get(std::string_view key) const {
  for (const auto& [k, v] : context_) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::string_view Exchange::postForm(std::string_view name) {
  // The flag is set before parsing, so even a body that yields nothing is never parsed again.
  if (!form_parsed_) {
    form_parsed_ = true;
    form_ = parseFormBody(request);
  }
  const std::string* v = net::firstValue(form_, name);
  return v ? std::string_view(*v) : std::string_view{};
}

std::string_view Exchange::query(std::string_view name) {
  if (!query_parsed_) {
    query_parsed_ = true;
    query_ = net::parseQuery(request.raw_query);
  }
  const std::string* v = net::firstValue(query_, name);
  return v ? std::string_view(*v) : std::string_view{};
}

}  // namespace captcha::http
