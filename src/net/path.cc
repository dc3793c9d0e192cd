/*
 * Cleans and joins "/"-separated paths by text alone: cleanPath rebuilds the path element by
 * element into a new string, and both joins glue their inputs with "/" and clean the result.
 */
#include "net/path.h"

namespace captcha::net {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::string out;
  out.reserve(path.size());
  if (rooted) out.push_back('/');
  // `dotdot` is the length of out that ".." may not back up past.
  std::size_t dotdot = out.size();
  std::size_t i = 0;
  const std::size_t n = path.size();
  while (i < n) {
    if (path[i] == '/') {
      ++i;
    } else if (path[i] == '.' && (i + 1 == n || path[i + 1] == '/')) {
      ++i;
    } else if (path[i] == '.' && path[i + 1] == '.' && (i + 2 == n || path[i + 2] == '/')) {
      i += 2;
      // "/a/b" then ".." scans back from the end to the "/" at index 2 and truncates to "/a";
      // another ".." stops at dotdot (1), leaving "/".
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        // A relative path has nothing left to remove, so ".." is kept, and dotdot moves past it so
        // a later ".." cannot remove it.
        if (!out.empty()) out.push_back('/');
        out.append("..");
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      while (i < n && path[i] != '/') out.push_back(path[i++]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string joined(a);
  joined.push_back('/');
  joined.append(b);
  return cleanPath(joined);
}

std::string joinRoutePath(std::string_view absolute, std::string_view relative) {
  if (relative.empty()) return std::string(absolute);
  std::string out = joinPath(absolute, relative);
  // Cleaning drops a trailing "/", so it is put back: "/gate" and "/" give "/gate/", while "/" and
  // "/" is already "/".
  if (relative.back() == '/' && (out.empty() || out.back() != '/')) out.push_back('/');
  return out;
}

}  // namespace captcha::net
