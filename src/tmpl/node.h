// The parse tree of a template (internal to the library).
//
// Pipelines and their operands never change after parsing and are shared
// between a template and its escaped copies; list, text, action and template
// nodes are copied per escaping context and carry the escaper's results.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tmpl/value.h"

namespace captcha::tmpl::internal {

/// The functions built into the language.
enum class Builtin : uint8_t {
  kNone,
  kAnd,
  kOr,
  kNot,
  kLen,
  kIndex,
  kSlice,
  kPrint,
  kPrintf,
  kPrintln,
  kEq,
  kNe,
  kLt,
  kLe,
  kGt,
  kGe,
  kHTML,
  kJS,
  kURLQuery,
  kCall,
};

/// The escaping functions the contextual escaper adds to actions.
enum class Esc : uint8_t {
  kHTML,          // HTML text
  kAttr,          // quoted attribute value
  kRCDATA,        // title, textarea
  kNospace,       // unquoted attribute value
  kNameFilter,    // attribute name
  kComment,       // inside a comment: nothing is written
  kJSVal,         // JS expression value
  kJSStr,         // inside a JS string
  kJSRegexp,      // inside a JS regexp literal
  kJSTmplLit,     // inside a JS template literal
  kCSS,           // inside a CSS string
  kCSSValue,      // CSS value filter
  kURLFilter,     // rejects unsafe URL schemes
  kURLNormalize,  // URL normaliser
  kURLEscape,     // URL query/fragment escaper
  kSrcset,        // srcset filter and escaper
  kPredefHTML,    // the built-in "html" function, kept where it is equivalent
  kPredefURLQuery,  // the built-in "urlquery" function, kept where equivalent
};

struct Pipe;

enum class ArgType : uint8_t {
  kField,       // .A.B
  kVariable,    // $x or $x.A.B
  kDot,         // .
  kNil,         // nil
  kConst,       // a bool, number or string literal
  kIdentifier,  // a function name
  kPipe,        // (pipeline)
  kChain,       // (pipeline).A.B
};

struct Arg {
  ArgType type;
  int line = 0;
  std::string text;                 // the source text, for error messages
  std::string name;                 // variable or identifier name
  std::vector<std::string> fields;  // field chain
  Value constant;                   // kConst
  std::shared_ptr<const Pipe> pipe;  // kPipe, and the base of kChain
  Builtin builtin = Builtin::kNone;  // kIdentifier: a built-in ...
  const Function* func = nullptr;    // ... or a function of the set's map
  bool is_string_const = false;
};

struct Command {
  int line = 0;
  std::string text;
  std::vector<Arg> args;
};

struct Pipe {
  int line = 0;
  std::string text;
  bool is_assign = false;
  std::vector<std::string> decl;
  std::vector<Command> cmds;
};

enum class NodeType : uint8_t { kList, kText, kAction, kIf, kRange, kWith, kTemplate, kBreak, kContinue };

struct Node {
  NodeType type;
  int line = 0;
  explicit Node(NodeType t, int l) : type(t), line(l) {}
  virtual ~Node() = default;
  virtual std::unique_ptr<Node> Clone() const = 0;
};

struct ListNode : Node {
  std::vector<std::unique_ptr<Node>> nodes;
  explicit ListNode(int l) : Node(NodeType::kList, l) {}
  std::unique_ptr<Node> Clone() const override;
  std::unique_ptr<ListNode> CloneList() const;
};

struct TextNode : Node {
  std::shared_ptr<const std::string> source;  // the text as parsed
  std::string text;                           // the text as written
  TextNode(int l, std::string s)
      : Node(NodeType::kText, l), source(std::make_shared<const std::string>(s)), text(std::move(s)) {}
  std::unique_ptr<Node> Clone() const override { return std::make_unique<TextNode>(*this); }
};

/// How an action's pipeline meets a trailing built-in "html" or "urlquery"
/// that the escaper replaced by the equivalent escaper.
enum class Predef : uint8_t {
  kNone,
  kDropLast,      // evaluate the pipeline without its last command
  kEvalLastArgs,  // the pipeline is one call "html a b": print a, b as one text
};

struct ActionNode : Node {
  std::shared_ptr<const Pipe> pipe;
  std::vector<Esc> escapers;
  Predef predef = Predef::kNone;
  /// Unique in the process, a copy included: names the node in the
  /// executor's memo of pure calls, which outlives no node it could confuse.
  uint64_t serial = NewSerial();
  ActionNode(int l, std::shared_ptr<const Pipe> p) : Node(NodeType::kAction, l), pipe(std::move(p)) {}
  ActionNode(const ActionNode& o) : Node(o), pipe(o.pipe), escapers(o.escapers), predef(o.predef) {}
  std::unique_ptr<Node> Clone() const override { return std::make_unique<ActionNode>(*this); }

 private:
  static uint64_t NewSerial() {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
  }
};

/// if, range and with.
struct BranchNode : Node {
  std::shared_ptr<const Pipe> pipe;
  std::unique_ptr<ListNode> list;
  std::unique_ptr<ListNode> else_list;  // may be null
  BranchNode(NodeType t, int l) : Node(t, l) {}
  std::unique_ptr<Node> Clone() const override;
};

struct Body;

struct TemplateNode : Node {
  std::string name;
  std::shared_ptr<const Pipe> pipe;  // may be null
  const Body* target = nullptr;      // set by the escaper
  TemplateNode(int l, std::string n, std::shared_ptr<const Pipe> p)
      : Node(NodeType::kTemplate, l), name(std::move(n)), pipe(std::move(p)) {}
  std::unique_ptr<Node> Clone() const override { return std::make_unique<TemplateNode>(*this); }
};

struct LoopControlNode : Node {
  using Node::Node;
  std::unique_ptr<Node> Clone() const override { return std::make_unique<LoopControlNode>(*this); }
};

/// A named, executable template body: either as parsed (text mode) or an
/// escaped copy for one context (HTML mode).
struct Body {
  std::string name;       // the template's name, for error messages
  std::string file_name;  // the name under which its text was parsed
  std::unique_ptr<ListNode> root;
};

/// True if the list holds nothing but white-space text and nested empty
/// lists (comments are not kept in the tree).
bool IsEmptyTree(const ListNode& list);

}  // namespace captcha::tmpl::internal
