// HTTP messages as handlers see them: plain values with no Beast or Asio
// types, so that handlers, middleware and their tests compile quickly and run
// without sockets.
#pragma once

#include <any>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace captcha::http {

/// An ordered list of header fields. Names compare case-insensitively; the
/// order and the spelling of names are kept. Storage is one arena per list,
/// so clearing keeps capacity and a reused list allocates nothing.
class Headers {
 public:
  /// The first value of `name`, or "" when absent.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;
  /// Every value of `name`, in order.
  std::vector<std::string_view> values(std::string_view name) const;

  void add(std::string_view name, std::string_view value);
  /// Replaces every field of `name` with one field.
  void set(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  void clear();

  std::size_t size() const { return entries_.size(); }
  std::string_view name(std::size_t i) const { return slice(entries_[i].name); }
  std::string_view value(std::size_t i) const { return slice(entries_[i].value); }

 private:
  struct Span {
    std::uint32_t offset, length;
  };
  struct Entry {
    Span name, value;
  };
  std::string_view slice(Span s) const { return {arena_.data() + s.offset, s.length}; }
  Span append(std::string_view s);

  std::string arena_;
  std::vector<Entry> entries_;
};

/// ASCII case-insensitive equality.
bool equalFold(std::string_view a, std::string_view b);

struct Request {
  std::string method;      // as received, e.g. "GET"
  std::string target;      // the request-target as received
  std::string path;        // the target's path, percent-decoded
  std::string raw_query;   // the target's query, without "?", still encoded
  int version = 11;        // 10 or 11
  Headers headers;
  std::string body;
  std::string remote_addr;  // the peer as "ip:port" ("[v6]:port" for IPv6)

  void clear();
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;

  void clear();
};

/// A request being handled: the request, the answer being built, and the
/// request context (a small key-value store that lives as long as the
/// request). Not shared between threads.
class Exchange {
 public:
  Exchange(Request& request, Response& response) : request(request), response(response) {}

  Request& request;
  Response& response;

  /// The request context.
  void set(std::string_view key, std::any value);
  /// The value stored under `key`, or nullptr.
  const std::any* get(std::string_view key) const;
  template <typename T>
  const T* getAs(std::string_view key) const {
    const std::any* v = get(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  /// The first value of the form field `name` from a URL-encoded or
  /// multipart request body ("" when absent). The query is never read. The
  /// body is parsed once, on first use.
  std::string_view postForm(std::string_view name);
  /// The first value of the query parameter `name` ("" when absent).
  std::string_view query(std::string_view name);

  /// Set by middleware that answered the request itself: the handler is
  /// not run.
  bool aborted = false;
  /// The rest of the path matched by a catch-all route ("/logos/a.png").
  std::string route_param;

 private:
  std::vector<std::pair<std::string, std::any>> context_;
  bool form_parsed_ = false;
  bool query_parsed_ = false;
  std::vector<std::pair<std::string, std::string>> form_;
  std::vector<std::pair<std::string, std::string>> query_;
};

}  // namespace captcha::http
