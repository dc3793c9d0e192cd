/*
 * Serves files under root_ for the catch-all route parameter. serve maps the parameter to a file
 * path, redirects index.html and trailing-slash mismatches, answers directories with their
 * index.html, and reads regular files either from a per-thread FileCache or from an open
 * descriptor. serveContent, written once for both readers, sets Last-Modified, evaluates
 * conditional headers, chooses a Content-Type and answers with the whole file or byte ranges. Any
 * short read turns the answer into an empty 500.
 */
#include "http/static_files.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <unordered_map>
#include <vector>

#include "http/http_date.h"
#include "http/mime.h"
#include "net/path.h"

namespace captcha::http {

namespace {

// An open file descriptor, closed when it goes out of scope.
class File {
 public:
  // A path with an embedded NUL would be cut short by open, so it is never opened and ok() is
  // false.
  explicit File(const std::string& path) : fd_(path.find('\0') == std::string::npos
                                                   ? ::open(path.c_str(), O_RDONLY | O_CLOEXEC)
                                                   : -1) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Not copyable, so the descriptor is closed exactly once.
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

 private:
  int fd_;
};

struct Range {
  // start and length of one range; contentRange derives the inclusive last byte.
  std::uint64_t start, length;
};

enum class RangeError { kInvalid, kNoOverlap };

std::string_view trimBlank(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> parseDecimal(std::string_view s) {
  // At most 18 digits, so v * 10 + digit cannot overflow 64 bits; signs and spaces are rejected.
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// Parses a Range header ("bytes=0-99,200-") against a file of `size` bytes.
std::expected<std::vector<Range>, RangeError> parseRanges(std::string_view header,
                                                          std::uint64_t size) {
  std::vector<Range> ranges;
  // No Range header yields no ranges, which means the whole file.
  if (header.empty()) return ranges;
  if (!header.starts_with("bytes=")) return std::unexpected(RangeError::kInvalid);
  header.remove_prefix(6);
  bool no_overlap = false;
  while (true) {
    const auto comma = header.find(',');
    // Empty specs, as in "bytes=0-1,,5-", are skipped.
    std::string_view spec = trimBlank(header.substr(0, comma));
    if (!spec.empty()) {
      const auto dash = spec.find('-');
      if (dash == std::string_view::npos) return std::unexpected(RangeError::kInvalid);
      std::string_view first = trimBlank(spec.substr(0, dash));
      std::string_view last = trimBlank(spec.substr(dash + 1));
      // For size 1000, "-200" gives {800, 200} and "-5000" is clamped to {0, 1000}.
      if (first.empty()) {
        // A suffix: the last N bytes.
        auto n = parseDecimal(last);
        if (!n) return std::unexpected(RangeError::kInvalid);
        const std::uint64_t take = std::min(*n, size);
        ranges.push_back({size - take, take});
      } else {
        auto from = parseDecimal(first);
        if (!from) return std::unexpected(RangeError::kInvalid);
        // A start past the end is dropped, not an error: for size 100, "bytes=200-300,0-9" gives
        // {0, 10}, and only when no range is left is it kNoOverlap.
        if (*from >= size) {
          no_overlap = true;
        } else if (last.empty()) {
          ranges.push_back({*from, size - *from});
        } else {
          auto to = parseDecimal(last);
          if (!to || *from > *to) return std::unexpected(RangeError::kInvalid);
          // The end is clamped to the last byte: size 100, "90-200" gives {90, 10}.
          const std::uint64_t end = std::min(*to, size - 1);
          ranges.push_back({*from, end - *from + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  if (no_overlap && ranges.empty()) return std::unexpected(RangeError::kNoOverlap);
  return ranges;
}

std::string contentRange(const Range& r, std::uint64_t size) {
  // Inclusive bounds: {90, 10} of 100 bytes reads "bytes 90-99/100".
  return fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, size);
}

std::string randomBoundary() {
  // 30 random bytes make a 60-hex-digit multipart boundary.
  unsigned char raw[30];
  RAND_bytes(raw, sizeof raw);
  std::string out;
  for (unsigned char c : raw) out += fmt::format("{:02x}", c);
  return out;
}

void notFound(Response& response) {
  // clear also drops headers already set, such as Last-Modified.
  response.clear();
  response.status = 404;
}

// A redirect relative to the current path, keeping the query.
void localRedirect(Exchange& x, std::string target) {
  // The Location is relative to the current URL and keeps the query, e.g. "./?v=1".
  if (!x.request.raw_query.empty()) target += "?" + x.request.raw_query;
  x.response.headers.set("Location", target);
  x.response.status = 301;
}

std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  if (slash != std::string_view::npos && path.size() > 1) path = path.substr(slash + 1);
  return std::string(path);
}

void plainError(Response& response, int status, std::string_view message) {
  response.status = status;
  response.headers.set("Content-Type", "text/plain; charset=utf-8");
  response.headers.set("X-Content-Type-Options", "nosniff");
  response.body = std::string(message) + "\n";
}


// Reads from an open descriptor.
struct FdReader {
  int fd;
  // Appends bytes [offset, offset+length) to out via pread, retrying on EINTR. At end of file or
  // on an error the appended part is trimmed to what was read and false is returned.
  bool operator()(std::uint64_t offset, std::uint64_t length, std::string& out) const {
    const std::size_t start = out.size();
    out.resize(start + length);
    std::size_t done = 0;
    while (done < length) {
      const ssize_t n = ::pread(fd, out.data() + start + done, length - done,
                                static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    out.resize(start + done);
    return done == length;
  }
};

// Reads from a file's content held in memory.
struct MemoryReader {
  const std::string& content;
  bool operator()(std::uint64_t offset, std::uint64_t length, std::string& out) const {
    // Written as a subtraction so offset + length cannot overflow.
    if (offset > content.size() || length > content.size() - offset) return false;
    out.append(content, offset, length);
    return true;
  }
};

// Each I/O thread keeps the content of small files it served, keyed by path
// and checked against the file's identity and modification time on every
// request, so a changed file is never served stale. Bounded in size.
class FileCache {
 public:
  // Files over 256 KiB are never cached; each thread holds at most 8 MiB.
  static constexpr std::size_t kMaxFile = 256 * 1024;
  static constexpr std::size_t kMaxTotal = 8 * 1024 * 1024;

  // The returned pointer stays valid only until a later store on this thread erases or clears the
  // entry.
  const std::string* find(const std::string& path, const struct stat& st) const {
    auto it = entries_.find(path);
    if (it == entries_.end()) return nullptr;
    const Entry& e = it->second;
    // Any change of inode, device, size or nanosecond modification time misses, so a file replaced
    // by rename is never served from the old copy.
    if (e.ino != st.st_ino || e.dev != st.st_dev || e.size != st.st_size ||
        e.mtime_sec != st.st_mtim.tv_sec || e.mtime_nsec != st.st_mtim.tv_nsec) {
      return nullptr;
    }
    return &e.content;
  }

  void store(const std::string& path, const struct stat& st, std::string content) {
    if (content.size() > kMaxFile) return;
    // A stale entry for the same path is removed first, so total_ counts each path once.
    if (auto it = entries_.find(path); it != entries_.end()) {
      total_ -= it->second.content.size();
      entries_.erase(it);
    }
    // Instead of evicting entries one by one, the whole cache is dropped when the new content
    // would pass kMaxTotal.
    if (total_ + content.size() > kMaxTotal) {
      entries_.clear();
      total_ = 0;
    }
    total_ += content.size();
    entries_[path] = Entry{st.st_ino, st.st_dev, st.st_size, st.st_mtim.tv_sec,
                           st.st_mtim.tv_nsec, std::move(content)};
  }

 private:
  struct Entry {
    ino_t ino;
    dev_t dev;
    off_t size;
    time_t mtime_sec;
    long mtime_nsec;
    std::string content;
  };
  std::unordered_map<std::string, Entry> entries_;
  std::size_t total_ = 0;
};

FileCache& threadCache() {
  // thread_local: each I/O thread has its own cache, so no lock is needed.
  thread_local FileCache cache;
  return cache;
}

// Outcome of a precondition: kNone when the header is absent or its date does not parse.
enum class Cond { kNone, kTrue, kFalse };

// Splits a comma-separated header into trimmed, non-empty tokens.
std::vector<std::string_view> tokens(std::string_view header) {
  std::vector<std::string_view> out;
  while (!header.empty()) {
    const auto comma = header.find(',');
    std::string_view t = trimBlank(header.substr(0, comma));
    if (!t.empty()) out.push_back(t);
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return out;
}

void notModified(Response& response) {
  // The 304 keeps Last-Modified but carries no content headers and no body.
  response.headers.remove("Content-Type");
  response.headers.remove("Content-Length");
  response.body.clear();
  response.status = 304;
}

// Serves the regular file open as `fd`: conditional requests against its
// modification time (files carry no entity tag), then the whole file, one
// range, or several ranges as multipart/byteranges.
template <typename Reader>
void serveContent(Exchange& x, const Reader& readAt, const std::string& name,
                  const struct stat& st) {
  Request& request = x.request;
  Response& response = x.response;
  const std::time_t modtime = st.st_mtime;
  const bool get_or_head = request.method == "GET" || request.method == "HEAD";
  // A zero modification time is treated as unknown: no Last-Modified, and date preconditions are
  // skipped.
  if (modtime != 0) {
    // Most requests ask for the same few files: keep the last text.
    thread_local std::time_t formatted_at = 0;
    thread_local std::string formatted;
    if (modtime != formatted_at) {
      formatted = formatHttpDate(modtime);
      formatted_at = modtime;
    }
    response.headers.set("Last-Modified", formatted);
  }

  // Preconditions, in the order of RFC 9110 section 13.2.2.
  Cond match = Cond::kNone;
  // With no entity tags only "*" can satisfy If-Match; any list of tags fails with 412.
  // If-Unmodified-Since is consulted only without If-Match, and an unparseable date is ignored.
  if (request.headers.has("If-Match")) {
    match = Cond::kFalse;
    for (auto t : tokens(request.headers.get("If-Match"))) {
      if (t == "*") match = Cond::kTrue;
    }
  } else if (auto ius = request.headers.get("If-Unmodified-Since"); !ius.empty() && modtime != 0) {
    if (auto t = parseHttpDate(ius)) match = modtime <= *t ? Cond::kTrue : Cond::kFalse;
  }
  if (match == Cond::kFalse) {
    response.status = 412;
    return;
  }
  // "*" in If-None-Match gives 304 for GET or HEAD and 412 otherwise; listed tags never match, so
  // the request goes on. If-Modified-Since counts only without If-None-Match: a file modified at
  // or before the given date gives 304.
  if (request.headers.has("If-None-Match")) {
    bool any = false;
    for (auto t : tokens(request.headers.get("If-None-Match"))) any = any || t == "*";
    if (any) {
      if (get_or_head) return notModified(response);
      response.status = 412;
      return;
    }
  } else if (auto ims = request.headers.get("If-Modified-Since");
             get_or_head && !ims.empty() && modtime != 0) {
    if (auto t = parseHttpDate(ims); t && modtime <= *t) return notModified(response);
  }
  std::string_view range_header = request.headers.get("Range");
  // Range applies to GET and HEAD only.
  if (!range_header.empty() && get_or_head) {
    if (auto ir = request.headers.get("If-Range"); !ir.empty()) {
      const bool etag = ir.starts_with('"') || ir.starts_with("W/");
      auto t = etag ? std::nullopt : parseHttpDate(ir);
      // An entity tag never matches, and a date must equal the modification time exactly;
      // otherwise Range is ignored and the full file is sent with 200.
      if (!t || *t != modtime) range_header = {};
    }
  }

  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  std::string content_type;
  // A type set by the handler is kept. Otherwise the extension after the last dot of the final
  // segment decides, so "/a.b/c" has none and the first 512 bytes are sniffed instead.
  if (!response.headers.has("Content-Type")) {
    const auto dot = name.rfind('.');
    const auto slash = name.rfind('/');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
      content_type = typeByExtension(std::string_view(name).substr(dot));
    }
    if (content_type.empty()) {
      std::string head;
      // A failed read here only leaves less to sniff.
      readAt(0, std::min<std::uint64_t>(size, 512), head);
      content_type = sniffContentType(head);
    }
    response.headers.set("Content-Type", content_type);
  } else {
    content_type = response.headers.get("Content-Type");
  }

  auto ranges = parseRanges(range_header, size);
  if (!ranges) {
    if (ranges.error() == RangeError::kNoOverlap) {
      response.headers.set("Content-Range", fmt::format("bytes */{}", size));
      return plainError(response, 416, "invalid range: failed to overlap");
    }
    return plainError(response, 416, "invalid range");
  }
  std::uint64_t sum = 0;
  for (const Range& r : *ranges) sum += r.length;
  // For size 100, "0-99,0-99" sums to 200 and the whole file is sent; overlapping ranges that sum
  // to no more than size are still sent as parts.
  if (sum > size) ranges->clear();  // overlapping or excessive ranges: send it all

  response.headers.set("Accept-Ranges", "bytes");
  bool ok = true;
  // A single range keeps the file's Content-Type and adds Content-Range.
  if (ranges->size() == 1) {
    const Range& r = ranges->front();
    response.status = 206;
    response.headers.set("Content-Range", contentRange(r, size));
    ok = readAt(r.start, r.length, response.body);
  } else if (ranges->size() > 1) {
    const std::string boundary = randomBoundary();
    response.status = 206;
    response.headers.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    // Each part is a delimiter (preceded by CRLF after the first), its Content-Range and
    // Content-Type, a blank line and the bytes; the closing delimiter ends the body.
    for (std::size_t i = 0; i < ranges->size() && ok; ++i) {
      const Range& r = (*ranges)[i];
      response.body += fmt::format("{}--{}\r\nContent-Range: {}\r\nContent-Type: {}\r\n\r\n",
                                   i == 0 ? "" : "\r\n", boundary, contentRange(r, size),
                                   content_type);
      ok = readAt(r.start, r.length, response.body);
    }
    response.body += fmt::format("\r\n--{}--\r\n", boundary);
  } else {
    response.status = 200;
    ok = readAt(0, size, response.body);
  }
  // ok false means some range was not fully read.
  if (!ok) {
    // The file shrank or failed while being read: never send a short body
    // under a length that promises more.
    response.clear();
    response.status = 500;
  }
}

}  // namespace

void StaticFiles::serve(Exchange& x) const {
  Response& response = x.response;
  // An empty route parameter serves the root.
  const std::string& url = x.route_param.empty() ? std::string("/") : x.route_param;
  std::string name = net::cleanPath("/" + url);
  std::string path = root_ + name;
  struct stat st {};
  // A NUL in the path or a failed stat answers 404.
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0) {
    return notFound(response);
  }

  // ".../index.html" is served as its directory.
  if (url.ends_with("/index.html")) return localRedirect(x, "./");

  if (S_ISDIR(st.st_mode)) {
    // "/docs" redirects to "docs/", which resolves to "/docs/", so relative links in its index
    // resolve under the directory.
    if (!url.ends_with('/')) return localRedirect(x, baseName(url) + "/");
    // Root is special-cased to avoid "//index.html".
    name = name == "/" ? "/index.html" : name + "/index.html";
    path = root_ + name;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return notFound(response);  // directories are never listed
    }
  } else if (url.ends_with('/')) {
    // "/x/a.txt/" redirects to "../a.txt", which resolves to "/x/a.txt".
    return localRedirect(x, "../" + baseName(url));
  } else if (!S_ISREG(st.st_mode)) {
    return notFound(response);
  }

  FileCache& cache = threadCache();
  // The cache is checked against the stat result before anything is opened.
  if (const std::string* content = cache.find(path, st)) {
    return serveContent(x, MemoryReader{*content}, name, st);
  }
  File file(path);
  struct stat opened {};
  // fstat on the open descriptor gives the identity of the file actually read, even if the path
  // was replaced after the stat above.
  if (!file.ok() || ::fstat(file.fd(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
    return notFound(response);
  }
  // A small file is read whole, stored, then served from the cached copy, since the content was
  // moved into the cache; a failed read falls through to reading from the descriptor.
  if (static_cast<std::uint64_t>(opened.st_size) <= FileCache::kMaxFile) {
    std::string content;
    if (FdReader{file.fd()}(0, static_cast<std::uint64_t>(opened.st_size), content)) {
      cache.store(path, opened, std::move(content));
      if (const std::string* cached = cache.find(path, opened)) {
        return serveContent(x, MemoryReader{*cached}, name, opened);
      }
    }
  }
  // Larger files are read with pread only for the ranges requested.
  serveContent(x, FdReader{file.fd()}, name, opened);
}

}  // namespace captcha::http
