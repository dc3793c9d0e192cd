/*
 * Builds parse trees from template text: Parse lexes the whole input, then a recursive-descent
 * Parser walks the items by index and reports every problem by throwing ParseError, which Run
 * turns into an error result. parseTop reads top-level text and each {{define}}; control,
 * blockControl and templateControl read nested statements; pipeline, command, operand and term
 * read pipelines down to single operands. The parser tracks variables in scope, the count of
 * enclosing ranges for break and continue, and a nesting depth. Trees are collected by name, and
 * an empty definition gives way to a later non-empty one.
 */
#include "tmpl/parse.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "tmpl/format.h"
#include "tmpl/lex.h"

namespace captcha::tmpl::internal {

std::unique_ptr<Node> ListNode::Clone() const { return CloneList(); }

// Deep copy: each child is copied through its own Clone, so the copy can carry its own escaper
// results while branch and action pipelines stay shared.
std::unique_ptr<ListNode> ListNode::CloneList() const {
  auto copy = std::make_unique<ListNode>(line);
  copy->nodes.reserve(nodes.size());
  for (const auto& n : nodes) copy->nodes.push_back(n->Clone());
  return copy;
}

// The pipeline pointer is shared, not copied; list must be set, while else_list may be null.
std::unique_ptr<Node> BranchNode::Clone() const {
  auto copy = std::make_unique<BranchNode>(type, line);
  copy->pipe = pipe;
  copy->list = list->CloneList();
  if (else_list) copy->else_list = else_list->CloneList();
  return copy;
}

// Text counts as empty when it holds only space, tab, CR and newline bytes; any action, branch,
// template or loop control node makes the tree non-empty.
bool IsEmptyTree(const ListNode& list) {
  for (const auto& n : list.nodes) {
    switch (n->type) {
      case NodeType::kText: {
        const auto& t = static_cast<const TextNode&>(*n).text;
        for (char c : t)
          if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
        break;
      }
      case NodeType::kList:
        if (!IsEmptyTree(static_cast<const ListNode&>(*n))) return false;
        break;
      default: return false;
    }
  }
  return true;
}

// Consulted only for names missing from the set's function map (see term), so a map entry of the
// same name wins over a built-in.
Builtin LookupBuiltin(std::string_view name) {
  static const std::map<std::string_view, Builtin> kTable = {
      {"and", Builtin::kAnd},         {"or", Builtin::kOr},       {"not", Builtin::kNot},
      {"len", Builtin::kLen},         {"index", Builtin::kIndex}, {"slice", Builtin::kSlice},
      {"print", Builtin::kPrint},     {"printf", Builtin::kPrintf}, {"println", Builtin::kPrintln},
      {"eq", Builtin::kEq},           {"ne", Builtin::kNe},       {"lt", Builtin::kLt},
      {"le", Builtin::kLe},           {"gt", Builtin::kGt},       {"ge", Builtin::kGe},
      {"html", Builtin::kHTML},       {"js", Builtin::kJS},       {"urlquery", Builtin::kURLQuery},
      {"call", Builtin::kCall},
  };
  auto it = kTable.find(name);
  return it == kTable.end() ? Builtin::kNone : it->second;
}

namespace {

// Value of a hex digit, or -1 for any other byte.
int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Undoes Go string, raw string and rune literal quoting; every failure gives the same "invalid
// syntax" message.
std::expected<std::string, std::string> Unquote(std::string_view q) {
  auto bad = std::unexpected(std::string("invalid syntax"));
  if (q.size() < 2 || q.front() != q.back()) return bad;
  char quote = q.front();
  std::string_view body = q.substr(1, q.size() - 2);
  // Raw strings keep backslashes as they are and lose only carriage returns.
  if (quote == '`') {
    if (body.find('`') != std::string_view::npos) return bad;
    std::string out;
    for (char c : body)
      if (c != '\r') out.push_back(c);
    return out;
  }
  if (quote != '"' && quote != '\'') return bad;
  std::string out;
  // Each pass of the loop takes one rune or one escape, so runes counts characters for the rule
  // that a rune literal holds exactly one: 'ab' fails, '\n' passes.
  size_t runes = 0;
  for (size_t i = 0; i < body.size();) {
    char c = body[i];
    ++runes;
    // An unescaped quote of the same kind, or a newline, cannot occur inside.
    if (c == quote || c == '\n') return bad;
    // Plain bytes are copied one UTF-8 sequence at a time; an invalid byte is copied as it is, one
    // byte wide.
    if (c != '\\') {
      int w;
      DecodeRune(body, i, w);
      out.append(body.substr(i, w));
      i += w;
      continue;
    }
    if (i + 1 >= body.size()) return bad;
    char e = body[i + 1];
    i += 2;
    switch (e) {
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      case '\\': out.push_back('\\'); break;
      // \' is valid only in a rune literal and \" only in a string.
      case '\'':
      case '"':
        if (e != quote) return bad;
        out.push_back(e);
        break;
      case 'x':
      case 'u':
      case 'U': {
        size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        if (i + n > body.size()) return bad;
        uint32_t v = 0;
        for (size_t k = 0; k < n; ++k) {
          int h = hexVal(body[i + k]);
          if (h < 0) return bad;
          v = v * 16 + static_cast<uint32_t>(h);
        }
        i += n;
        if (e == 'x') {
          out.push_back(static_cast<char>(v));
        } else {
          if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return bad;
          AppendRune(out, v);
        }
        break;
      }
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7': {
        // Octal escapes take exactly three digits: "\101" yields byte 65, and "\400" reaches 256
        // and fails.
        if (i + 2 > body.size()) return bad;
        uint32_t v = static_cast<uint32_t>(e - '0');
        for (size_t k = 0; k < 2; ++k) {
          char d = body[i + k];
          if (d < '0' || d > '7') return bad;
          v = v * 8 + static_cast<uint32_t>(d - '0');
        }
        if (v > 255) return bad;
        i += 2;
        out.push_back(static_cast<char>(v));
        break;
      }
      default: return bad;
    }
  }
  if (quote == '\'' && runes != 1) return bad;
  return out;
}

namespace {

// Parses a number literal of the language into an int or a float value.
std::expected<Value, std::string> parseNumber(std::string_view text, bool is_char) {
  auto illegal = std::unexpected(fmt::format("illegal number syntax: \"{}\"", text));
  // Rune literals are unquoted and their first rune becomes an integer: 'a' gives 97.
  if (is_char) {
    auto s = Unquote(text);
    if (!s) return illegal;
    int w;
    char32_t r = DecodeRune(*s, 0, w);
    return Value(static_cast<int64_t>(r));
  }
  if (text.ends_with('i')) return std::unexpected(fmt::format("complex numbers are not supported: \"{}\"", text));
  // Underscores are dropped before conversion, so "1_000" reads as 1000.
  std::string t;
  for (char c : text)
    if (c != '_') t.push_back(c);
  bool neg = false;
  std::string_view s = t;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return illegal;
  int base = 10;
  // Example: "0x1F" sets base 16 and leaves "1F", which converts to 31.
  if (s.size() > 1 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X') base = 16;
    else if (p == 'o' || p == 'O') base = 8;
    else if (p == 'b' || p == 'B') base = 2;
    if (base != 10) s.remove_prefix(2);
  }
  // Only decimal literals can be floats; a hex literal with '.' or 'p' is refused, while an 'e' in
  // hex is just a digit.
  bool is_float = base == 10 && s.find_first_of(".eE") != std::string_view::npos;
  if (base == 16 && s.find_first_of(".pP") != std::string_view::npos)
    return std::unexpected(fmt::format("hexadecimal floats are not supported: \"{}\"", text));
  if (!is_float) {
    // A leading 0 means octal for integers ("017").
    if (base == 10 && s.size() > 1 && s[0] == '0') base = 8;
    // from_chars must consume every byte: "08" becomes base 8, stops at the '8' and is refused.
    uint64_t u = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), u, base);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
      // A decimal integer too large for 64 bits is read again as a float, so
      // "18446744073709551616" gives a float; in other bases the overflow is an error.
      if (r.ec == std::errc::result_out_of_range) is_float = base == 10;
      if (!is_float) return illegal;
    } else {
      // The unsigned magnitude is negated, so "-9223372036854775808" gives the minimum int64, one
      // past the largest positive value allowed below.
      if (neg) {
        if (u > static_cast<uint64_t>(INT64_MAX) + 1) return illegal;
        return Value(static_cast<int64_t>(0 - u));
      }
      if (u > static_cast<uint64_t>(INT64_MAX)) return illegal;
      return Value(static_cast<int64_t>(u));
    }
  }
  double d = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), d);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return illegal;
  return Value(neg ? -d : d);
}

// Thrown by fail and caught only in Run, so an error unwinds out of any depth of recursion.
struct ParseError {
  std::string message;
};

class Parser {
 public:
  // The whole input is lexed up front; items view text and file_ views name, so both must outlive
  // the parser.
  Parser(std::string_view name, std::string_view text, const FuncTable& funcs)
      : file_(name), text_(text), funcs_(funcs), items_(Lex(text)) {}

  std::expected<std::vector<ParsedTree>, std::string> Run() {
    try {
      parseTop();
    } catch (const ParseError& e) {
      return std::unexpected(e.message);
    }
    return std::move(trees_);
  }

 private:
  std::string_view file_;
  std::string_view text_;
  const FuncTable& funcs_;
  std::vector<Item> items_;
  // i_ indexes the next item; cur_line_ is the line of the item last taken and goes into every
  // error message.
  size_t i_ = 0;
  int cur_line_ = 1;
  // Names in scope, "$" prefix included; each new scope starts as just "$".
  std::vector<std::string> vars_;
  // Count of enclosing range bodies; break and continue need it above zero.
  int range_depth_ = 0;
  // Current nesting of control, blockControl and pipeline calls, bounded through DepthGuard.
  int depth_ = 0;
  std::vector<ParsedTree> trees_;

  [[noreturn]] void fail(const std::string& msg) {
    throw ParseError{fmt::format("template: {}:{}: {}", file_, cur_line_, msg)};
  }

  const Item& peek() {
    const Item& it = items_[i_];
    return it;
  }
  // A kError item fails when it is taken, not when the lexer made it; kEOF is never stepped past,
  // so further calls keep returning it.
  const Item& next() {
    const Item& it = items_[i_];
    if (it.type == ItemType::kError) {
      cur_line_ = it.line;
      fail(it.message);
    }
    cur_line_ = it.line;
    if (it.type != ItemType::kEOF) ++i_;
    return it;
  }
  // Steps back one item; after nextNonSpace that is the item taken, not the spaces skipped before
  // it.
  void backup() {
    if (i_ > 0) --i_;
  }
  // Skipping spaces moves i_ forward for good, so a later backup does not bring them back.
  const Item& peekNonSpace() {
    while (items_[i_].type == ItemType::kSpace) ++i_;
    return items_[i_];
  }
  const Item& nextNonSpace() {
    while (items_[i_].type == ItemType::kSpace) ++i_;
    return next();
  }
  const Item& expect(ItemType t, std::string_view context) {
    const Item& it = nextNonSpace();
    if (it.type != t) unexpected(it, context);
    return it;
  }
  [[noreturn]] void unexpected(const Item& it, std::string_view context) {
    if (it.type == ItemType::kError) fail(it.message);
    fail(fmt::format("unexpected {} in {}", DescribeItem(it), context));
  }
  // Source text from the start of item from_item to the end of item to_item - 1, inner spaces
  // included, such as "$x | len" for a pipeline's items.
  std::string textBetween(size_t from_item, size_t to_item) {
    if (to_item <= from_item) return {};
    size_t start = items_[from_item].pos;
    const Item& last = items_[to_item - 1];
    return std::string(text_.substr(start, last.pos + last.val.size() - start));
  }

  // Counts nesting for a scope's lifetime: construction fails once depth passes kMaxParseDepth,
  // and a constructed guard lowers the count again on return and while a ParseError unwinds.
  struct DepthGuard {
    Parser& p;
    explicit DepthGuard(Parser& parser) : p(parser) {
      if (++p.depth_ > kMaxParseDepth) p.fail(fmt::format("template nesting deeper than {}", kMaxParseDepth));
    }
    ~DepthGuard() { --p.depth_; }
  };

  // Trees keep their first-seen order. For a name seen before, an empty existing tree is replaced,
  // a new empty tree is ignored, and two non-empty trees fail: a "a" defined only as spaces, then
  // defined with text, keeps the second.
  void addTree(std::string name, std::unique_ptr<ListNode> root) {
    for (auto& t : trees_) {
      if (t.name != name) continue;
      if (IsEmptyTree(*t.root)) {
        t.root = std::move(root);
        return;
      }
      if (!IsEmptyTree(*root)) fail(fmt::format("template: multiple definition of template \"{}\"", name));
      return;
    }
    trees_.push_back(ParsedTree{std::move(name), std::move(root)});
  }

  void parseTop() {
    auto root = std::make_unique<ListNode>(1);
    // Top-level text starts a scope holding only "$".
    vars_ = {"$"};
    while (peek().type != ItemType::kEOF) {
      if (peek().type == ItemType::kLeftDelim) {
        // Looks two items ahead for "{{define"; if it is not there, i_ goes back so the delimiter
        // is read again as an action.
        size_t save = i_;
        next();
        if (nextNonSpace().type == ItemType::kDefine) {
          parseDefinition();
          continue;
        }
        i_ = save;
      }
      auto n = textOrAction();
      // An {{end}} or {{else}} with no open statement is an error at the top level.
      if (n.end || n.els) fail(fmt::format("unexpected {}", n.end ? "{{end}}" : "{{else}}"));
      if (n.node) root->nodes.push_back(std::move(n.node));
    }
    next();  // reports a lexer error at the end, if any
    // The top-level text becomes a tree under the file name, added after every definition it
    // contains.
    addTree(std::string(file_), std::move(root));
  }

  void parseDefinition() {
    constexpr std::string_view kContext = "define clause";
    // The name must be a quoted or raw string literal.
    const Item& name_item = nextNonSpace();
    if (name_item.type != ItemType::kString && name_item.type != ItemType::kRawString)
      unexpected(name_item, kContext);
    auto name = Unquote(name_item.val);
    if (!name) fail(name.error());
    expect(ItemType::kRightDelim, kContext);
    // A definition's body sees only its own variables; the outer ones are restored afterwards.
    auto saved_vars = std::move(vars_);
    vars_ = {"$"};
    auto [list, end] = itemList();
    // A definition's body must end with {{end}}; an {{else}} there is an error.
    if (end != ItemType::kEnd) fail(fmt::format("unexpected {{{{else}}}} in {}", kContext));
    vars_ = std::move(saved_vars);
    addTree(*name, std::move(list));
  }

  // What one textOrAction call read: a node, a comment (all fields empty), or an {{end}} or
  // {{else}} marker for the enclosing itemList.
  struct Parsed {
    std::unique_ptr<Node> node;
    bool end = false;
    bool els = false;
  };

  // Parses nodes up to {{end}} or {{else}}; returns which one ended it.
  std::pair<std::unique_ptr<ListNode>, ItemType> itemList() {
    auto list = std::make_unique<ListNode>(cur_line_);
    while (peekNonSpace().type != ItemType::kEOF) {
      auto n = textOrAction();
      if (n.end) return {std::move(list), ItemType::kEnd};
      if (n.els) return {std::move(list), ItemType::kElse};
      if (n.node) list->nodes.push_back(std::move(n.node));
    }
    // Taking the EOF item sets cur_line_ to the last line before failing, or raises a pending
    // lexer error instead.
    next();
    fail("unexpected EOF");
  }

  Parsed textOrAction() {
    const Item& it = nextNonSpace();
    switch (it.type) {
      case ItemType::kText: return {std::make_unique<TextNode>(it.line, std::string(it.val))};
      case ItemType::kLeftDelim: return action();
      // Comments yield no node, so nothing of them reaches the tree.
      case ItemType::kComment: return {};
      default: unexpected(it, "input");
    }
  }

  Parsed action() {
    const Item& it = nextNonSpace();
    int line = it.line;
    switch (it.type) {
      case ItemType::kBlock: return {blockControl(line)};
      case ItemType::kBreak:
      case ItemType::kContinue: {
        bool is_break = it.type == ItemType::kBreak;
        // Break and continue are checked at parse time against range_depth_.
        if (range_depth_ == 0)
          fail(fmt::format("{{{{{}}}}} outside {{{{range}}}}", is_break ? "break" : "continue"));
        expect(ItemType::kRightDelim, is_break ? "break" : "continue");
        return {std::make_unique<LoopControlNode>(is_break ? NodeType::kBreak : NodeType::kContinue, line)};
      }
      case ItemType::kElse: {
        // "else if" and "else with" leave the keyword for the caller.
        const Item& p = peekNonSpace();
        // A plain else must close with "}}" here; for "else if" and "else with", control reads the
        // keyword next.
        if (p.type != ItemType::kIf && p.type != ItemType::kWith) expect(ItemType::kRightDelim, "else");
        Parsed r;
        r.els = true;
        return r;
      }
      case ItemType::kEnd: {
        expect(ItemType::kRightDelim, "end");
        Parsed r;
        r.end = true;
        return r;
      }
      case ItemType::kIf: return {control(NodeType::kIf, line)};
      case ItemType::kRange: return {control(NodeType::kRange, line)};
      case ItemType::kWith: return {control(NodeType::kWith, line)};
      case ItemType::kTemplate: return {templateControl(line)};
      case ItemType::kDefine: fail("unexpected <define> in command");
      default: break;
    }
    // Not a keyword: step back so pipeline reads this item as its first operand.
    backup();
    auto pipe = pipeline("command", ItemType::kRightDelim);
    return {std::make_unique<ActionNode>(line, std::move(pipe))};
  }

  std::unique_ptr<Node> control(NodeType type, int line) {
    DepthGuard guard(*this);
    std::string_view context = type == NodeType::kIf ? "if" : type == NodeType::kRange ? "range" : "with";
    // Variables declared in the pipeline or the bodies go out of scope at the end, when vars_ is
    // cut back to this size.
    size_t nvars = vars_.size();
    auto node = std::make_unique<BranchNode>(type, line);
    node->pipe = pipeline(context, ItemType::kRightDelim);
    // range_depth_ covers only the range body, so a break in a range's else branch needs an outer
    // range.
    if (type == NodeType::kRange) ++range_depth_;
    auto [list, end] = itemList();
    if (type == NodeType::kRange) --range_depth_;
    node->list = std::move(list);
    if (end == ItemType::kElse) {
      const Item& p = peekNonSpace();
      // In "{{if a}}x{{else if b}}y{{end}}" the nested if is the whole else branch and consumes
      // the single {{end}}, which closes both.
      if (type == NodeType::kIf && p.type == ItemType::kIf) {
        int l = next().line;
        node->else_list = std::make_unique<ListNode>(l);
        node->else_list->nodes.push_back(control(NodeType::kIf, l));
      } else if (type == NodeType::kWith && p.type == ItemType::kWith) {
        int l = next().line;
        node->else_list = std::make_unique<ListNode>(l);
        node->else_list->nodes.push_back(control(NodeType::kWith, l));
      } else {
        auto [else_list, end2] = itemList();
        if (end2 != ItemType::kEnd) fail("expected end; found {{else}}");
        node->else_list = std::move(else_list);
      }
    }
    vars_.resize(nvars);
    return node;
  }

  std::string templateName(std::string_view context) {
    const Item& it = nextNonSpace();
    if (it.type != ItemType::kString && it.type != ItemType::kRawString) unexpected(it, context);
    auto name = Unquote(it.val);
    if (!name) fail(name.error());
    return *name;
  }

  std::unique_ptr<Node> templateControl(int line) {
    constexpr std::string_view kContext = "template clause";
    std::string name = templateName(kContext);
    std::shared_ptr<const Pipe> pipe;
    // The argument pipeline is optional; without one the node's pipe stays null and the "}}" is
    // consumed here.
    if (nextNonSpace().type != ItemType::kRightDelim) {
      backup();
      pipe = pipeline(kContext, ItemType::kRightDelim);
    }
    return std::make_unique<TemplateNode>(line, std::move(name), std::move(pipe));
  }

  // A block is a definition plus a call: its body becomes a tree of its own with a fresh scope and
  // range depth 0, and the returned node names that tree with the pipeline.
  std::unique_ptr<Node> blockControl(int line) {
    DepthGuard guard(*this);
    constexpr std::string_view kContext = "block clause";
    std::string name = templateName(kContext);
    // Unlike in {{template}}, the pipeline is required; an empty one fails as a missing value.
    auto pipe = pipeline(kContext, ItemType::kRightDelim);
    auto saved_vars = std::move(vars_);
    int saved_range = range_depth_;
    vars_ = {"$"};
    range_depth_ = 0;
    auto [list, end] = itemList();
    if (end != ItemType::kEnd) fail(fmt::format("unexpected {{{{else}}}} in {}", kContext));
    vars_ = std::move(saved_vars);
    range_depth_ = saved_range;
    addTree(name, std::move(list));
    return std::make_unique<TemplateNode>(line, std::move(name), std::move(pipe));
  }

  // Linear search; names are compared with their "$" prefix.
  bool hasVar(std::string_view name) const {
    for (const auto& v : vars_)
      if (v == name) return true;
    return false;
  }

  std::shared_ptr<Pipe> pipeline(std::string_view context, ItemType end) {
    DepthGuard guard(*this);
    auto pipe = std::make_shared<Pipe>();
    // first skips leading spaces so the pipeline's line and text start at its first real item.
    size_t first = i_;
    while (items_[first].type == ItemType::kSpace) ++first;
    pipe->line = items_[first].line;
    // Declarations: "$x :=", "$x =", "$i, $e :=".
    const Item& v = peekNonSpace();
    // A leading variable may start a declaration; when no :=, = or comma follows, i_ is restored
    // and the variable is read as an operand.
    if (v.type == ItemType::kVariable) {
      size_t save = i_;
      next();
      const Item& n = peekNonSpace();
      if (n.type == ItemType::kAssign || n.type == ItemType::kDeclare) {
        pipe->is_assign = n.type == ItemType::kAssign;
        nextNonSpace();
        // Assignment with = needs the variable in scope already, while := makes a new one.
        if (pipe->is_assign && !hasVar(v.val)) fail(fmt::format("undefined variable \"{}\"", v.val));
        pipe->decl.emplace_back(v.val);
      } else if (n.type == ItemType::kComma) {
        nextNonSpace();
        pipe->decl.emplace_back(v.val);
        // Two variables, as in "$i, $e := .", are allowed only in range.
        if (context != "range") fail(fmt::format("too many declarations in {}", context));
        const Item& v2 = nextNonSpace();
        if (v2.type != ItemType::kVariable) fail("range can only initialize variables");
        const Item& d = nextNonSpace();
        if (d.type != ItemType::kDeclare && d.type != ItemType::kAssign)
          fail(fmt::format("missing := in {}", context));
        pipe->is_assign = d.type == ItemType::kAssign;
        if (pipe->is_assign && (!hasVar(v.val) || !hasVar(v2.val)))
          fail(fmt::format("undefined variable \"{}\"", hasVar(v.val) ? v2.val : v.val));
        pipe->decl.emplace_back(v2.val);
      } else {
        i_ = save;
      }
    }
    for (;;) {
      const Item& it = nextNonSpace();
      if (it.type == end) {
        if (pipe->cmds.empty()) fail(fmt::format("missing value for {}", context));
        // Each stage after the first must start with something executable: "{{1 | 2}}" fails at
        // stage 2.
        for (size_t k = 1; k < pipe->cmds.size(); ++k) {
          ArgType t = pipe->cmds[k].args[0].type;
          if (t == ArgType::kConst || t == ArgType::kDot || t == ArgType::kNil)
            fail(fmt::format("non executable command in pipeline stage {}", k + 1));
        }
        // i_ - 1 is the end item just taken, so the text stops before "}}" or ")".
        pipe->text = textBetween(first, i_ - 1);
        // Declared variables become visible after the pipeline.
        if (!pipe->is_assign)
          for (const auto& d : pipe->decl) vars_.push_back(d);
        return pipe;
      }
      switch (it.type) {
        case ItemType::kBool:
        case ItemType::kCharConstant:
        case ItemType::kDot:
        case ItemType::kField:
        case ItemType::kIdentifier:
        case ItemType::kNumber:
        case ItemType::kNil:
        case ItemType::kRawString:
        case ItemType::kString:
        case ItemType::kVariable:
        case ItemType::kLeftParen:
          backup();
          pipe->cmds.push_back(command());
          break;
        default: unexpected(it, context);
      }
    }
  }

  // Reads operands separated by spaces until '|', which is consumed, or "}}" or ")", which are
  // left for pipeline to read as the end.
  Command command() {
    Command cmd;
    size_t first = i_;
    while (items_[first].type == ItemType::kSpace) ++first;
    cmd.line = items_[first].line;
    size_t last = first;
    for (;;) {
      // Spaces are skipped first so the operand's recorded text starts at its own first item.
      peekNonSpace();
      Arg a;
      if (operand(a)) cmd.args.push_back(std::move(a));
      // last marks the item after the operand, so the command's text leaves out the separator.
      last = i_;
      const Item& t = next();
      if (t.type == ItemType::kSpace) continue;
      if (t.type == ItemType::kRightDelim || t.type == ItemType::kRightParen) {
        backup();
      } else if (t.type != ItemType::kPipe) {
        unexpected(t, "operand");
      }
      break;
    }
    // A stage with no operand, as between the two bars of "x | | y", is an error.
    if (cmd.args.empty()) fail("empty command");
    cmd.text = textBetween(first, last);
    return cmd;
  }

  // A term may be followed by field items: "$x.A.B" gives one variable arg with fields A and B,
  // and "(f).A" turns a pipe arg into a chain.
  bool operand(Arg& a) {
    size_t first = i_;
    if (!term(a)) return false;
    if (peek().type == ItemType::kField) {
      std::vector<std::string> chain;
      while (peek().type == ItemType::kField) chain.emplace_back(next().val.substr(1));
      switch (a.type) {
        case ArgType::kField:
        case ArgType::kVariable:
          for (auto& f : chain) a.fields.push_back(std::move(f));
          break;
        case ArgType::kConst:
        case ArgType::kNil:
        case ArgType::kDot:
        case ArgType::kIdentifier: {
          std::string q;
          AppendQuoted(q, a.text);
          fail(fmt::format("unexpected . after term {}", q));
        }
        case ArgType::kPipe:
        case ArgType::kChain:
          if (a.type == ArgType::kPipe) a.type = ArgType::kChain;
          for (auto& f : chain) a.fields.push_back(std::move(f));
          break;
      }
    }
    // The arg's text is rebuilt to cover the term and its fields, for error messages.
    a.text = textBetween(first, i_);
    return true;
  }

  bool term(Arg& a) {
    const Item& t = nextNonSpace();
    a.line = t.line;
    a.text = std::string(t.val);
    switch (t.type) {
      case ItemType::kIdentifier: {
        a.type = ArgType::kIdentifier;
        a.name = std::string(t.val);
        // The set's functions are looked up first and shadow built-ins of the same name; a name in
        // neither fails at parse time.
        auto f = funcs_.find(t.val);
        if (f != funcs_.end()) {
          a.func = &f->second;
        } else {
          a.builtin = LookupBuiltin(t.val);
          if (a.builtin == Builtin::kNone) fail(fmt::format("function \"{}\" not defined", t.val));
        }
        return true;
      }
      case ItemType::kDot: a.type = ArgType::kDot; return true;
      case ItemType::kNil: a.type = ArgType::kNil; return true;
      case ItemType::kVariable: {
        a.type = ArgType::kVariable;
        a.name = std::string(t.val);
        // A variable must be declared in an enclosing scope before use.
        if (!hasVar(a.name)) fail(fmt::format("undefined variable \"{}\"", a.name));
        return true;
      }
      case ItemType::kField:
        a.type = ArgType::kField;
        // The field name drops its leading '.'.
        a.fields.emplace_back(t.val.substr(1));
        return true;
      case ItemType::kBool:
        a.type = ArgType::kConst;
        a.constant = Value(t.val == "true");
        return true;
      case ItemType::kCharConstant:
      case ItemType::kNumber: {
        auto n = parseNumber(t.val, t.type == ItemType::kCharConstant);
        if (!n) fail(n.error());
        a.type = ArgType::kConst;
        a.constant = std::move(*n);
        return true;
      }
      case ItemType::kLeftParen: {
        a.type = ArgType::kPipe;
        // The nested pipeline consumes its closing ')'.
        a.pipe = pipeline("parenthesized pipeline", ItemType::kRightParen);
        return true;
      }
      case ItemType::kString:
      case ItemType::kRawString: {
        auto s = Unquote(t.val);
        if (!s) fail(s.error());
        a.type = ArgType::kConst;
        a.is_string_const = true;
        a.constant = Value(std::move(*s));
        return true;
      }
      // Not an operand: the item is put back for the caller, which in command must then find a
      // separator.
      default: backup(); return false;
    }
  }
};

}  // namespace

std::expected<std::vector<ParsedTree>, std::string> Parse(std::string_view name,
                                                          std::string_view text,
                                                          const FuncTable& funcs) {
  return Parser(name, text, funcs).Run();
}

}  // namespace captcha::tmpl::internal
