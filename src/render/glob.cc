/*
 * Matches shell-style name patterns and expands them against the file system. Both public entries
 * first run wellFormed, so the matchers can assume valid syntax; matchFrom walks pattern and name
 * together and backtracks over "*", and glob splits the pattern at its last "/", lists the
 * directory part (expanding it recursively when it holds pattern characters) and filters each
 * sorted listing with matchFrom.
 */
#include "render/glob.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "net/path.h"

namespace captcha::render {

namespace {

constexpr std::string_view kBadPattern = "syntax error in pattern";

// Matches one character class at the front of `pattern` (just after "[")
// against `c`. Sets `rest` past the closing "]".
std::expected<bool, std::string> matchClass(std::string_view pattern, char c, std::string_view& rest) {
  // A leading "^" negates the class; "!" is an ordinary character, so "[!]" is a class holding
  // "!".
  bool negated = false;
  if (!pattern.empty() && pattern[0] == '^') {
    negated = true;
    pattern.remove_prefix(1);
  }
  bool matched = false;
  bool first = true;
  for (;;) {
    if (pattern.empty()) return std::unexpected(std::string(kBadPattern));
    // A "]" closes the class only after at least one item; in "[]" it reaches take, which rejects
    // it.
    if (pattern[0] == ']' && !first) {
      pattern.remove_prefix(1);
      break;
    }
    first = false;
    // Reads one class character, unquoting "\\"; a bare "-" or "]" is a syntax error, so "[a-]"
    // fails.
    const auto take = [&]() -> std::expected<char, std::string> {
      if (pattern.empty() || pattern[0] == '-' || pattern[0] == ']') {
        return std::unexpected(std::string(kBadPattern));
      }
      if (pattern[0] == '\\') {
        pattern.remove_prefix(1);
        if (pattern.empty()) return std::unexpected(std::string(kBadPattern));
      }
      const char ch = pattern[0];
      pattern.remove_prefix(1);
      return ch;
    };
    auto lo = take();
    if (!lo) return std::unexpected(lo.error());
    char hi = *lo;
    if (!pattern.empty() && pattern[0] == '-') {
      pattern.remove_prefix(1);
      auto h = take();
      if (!h) return std::unexpected(h.error());
      hi = *h;
    }
    // Any item containing c sets matched; the negation is applied once, at the end.
    if (*lo <= c && c <= hi) matched = true;
  }
  rest = pattern;
  return matched != negated;
}

// Checks the whole pattern for syntax errors, independent of any name.
bool wellFormed(std::string_view p) {
  while (!p.empty()) {
    const char c = p[0];
    p.remove_prefix(1);
    if (c == '\\') {
      if (p.empty()) return false;
      p.remove_prefix(1);
    } else if (c == '[') {
      std::string_view rest;
      // Only the syntax matters here; the probe character "a" and the match result are ignored.
      if (!matchClass(p, 'a', rest)) return false;
      p = rest;
    }
  }
  return true;
}

bool hasMeta(std::string_view p) { return p.find_first_of("*?[\\") != std::string_view::npos; }

// Matches with backtracking over "*"; `pattern` is well formed.
bool matchFrom(std::string_view p, std::string_view n) {
  while (!p.empty()) {
    const char c = p[0];
    if (c == '*') {
      while (!p.empty() && p[0] == '*') p.remove_prefix(1);
      // A trailing "*" matches the rest of the name only when it holds no "/".
      if (p.empty()) return n.find('/') == std::string_view::npos;
      // Tries each split of n; "*" may take characters up to a "/" but not the "/", so the loop
      // ends after trying the position of the first "/".
      for (std::size_t i = 0; i <= n.size(); ++i) {
        if (matchFrom(p, n.substr(i))) return true;
        if (i < n.size() && n[i] == '/') break;
      }
      return false;
    }
    if (n.empty()) return false;
    if (c == '?') {
      if (n[0] == '/') return false;
      p.remove_prefix(1);
    } else if (c == '[') {
      if (n[0] == '/') return false;
      std::string_view rest;
      auto m = matchClass(p.substr(1), n[0], rest);
      if (!m || !*m) return false;
      p = rest;
    } else {
      char want = c;
      if (c == '\\') want = p[1], p.remove_prefix(1);
      if (n[0] != want) return false;
      p.remove_prefix(1);
    }
    n.remove_prefix(1);
  }
  return n.empty();
}

void globDir(const std::string& dir, std::string_view pattern, std::vector<std::string>& out) {
  struct stat st {};
  // Absent paths and non-directories add nothing, so glob may pass every match of a directory
  // pattern here.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(d);
  // Sorting gives byte order within each directory, whatever order readdir returns.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (matchFrom(pattern, name)) out.push_back(dir == "/" ? "/" + name : dir + "/" + name);
  }
}

}  // namespace

std::expected<bool, std::string> match(std::string_view pattern, std::string_view name) {
  if (!wellFormed(pattern)) return std::unexpected(std::string(kBadPattern));
  return matchFrom(pattern, name);
}

std::expected<std::vector<std::string>, std::string> glob(std::string_view pattern) {
  if (!wellFormed(pattern)) return std::unexpected(std::string(kBadPattern));
  std::vector<std::string> out;
  if (!hasMeta(pattern)) {
    struct stat st {};
    // Without pattern characters the pattern names itself when lstat finds it, so a dangling
    // symbolic link still counts.
    if (::lstat(std::string(pattern).c_str(), &st) == 0) out.emplace_back(pattern);
    return out;
  }
  const auto slash = pattern.rfind('/');
  std::string dir = slash == std::string_view::npos ? "." : std::string(pattern.substr(0, slash));
  const std::string_view file = slash == std::string_view::npos ? pattern : pattern.substr(slash + 1);
  // A pattern like "/x*" has an empty directory part, which is the root.
  if (slash != std::string_view::npos) dir = dir.empty() ? "/" : net::cleanPath(dir);
  if (!hasMeta(dir)) {
    globDir(dir, file, out);
    // Matches in the working directory are named without "./".
    if (slash == std::string_view::npos) {
      // globDir named them "./name"; dropping two characters leaves "name".
      for (auto& m : out) m = m.substr(2);
    }
    return out;
  }
  auto dirs = glob(dir);
  if (!dirs) return dirs;
  for (const std::string& d : *dirs) globDir(d, file, out);
  return out;
}

}  // namespace captcha::render
