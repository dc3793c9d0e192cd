// The parser of the template language (internal to the library).
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tmpl/node.h"
#include "tmpl/value.h"

namespace captcha::tmpl::internal {

/// Deepest nesting of control structures and parenthesised pipelines.
inline constexpr int kMaxParseDepth = 500;

struct ParsedTree {
  std::string name;
  std::unique_ptr<ListNode> root;
};

using FuncTable = std::map<std::string, Function, std::less<>>;

/// Parses the text of file `name`. Returns its trees in order of appearance:
/// its top-level text under `name` (last) and one tree per "define" or
/// "block". Identifiers must name a built-in function or one of `funcs`
/// (whose entries must outlive the trees). Errors read
/// "template: NAME:LINE: what was wrong".
std::expected<std::vector<ParsedTree>, std::string> Parse(std::string_view name,
                                                          std::string_view text,
                                                          const FuncTable& funcs);

/// The built-in function of that name, or Builtin::kNone.
Builtin LookupBuiltin(std::string_view name);

/// Go's strconv.Unquote for "..." , `...` and '...' literals.
std::expected<std::string, std::string> Unquote(std::string_view quoted);

}  // namespace captcha::tmpl::internal
