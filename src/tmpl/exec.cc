/*
 * Executes a parsed template body against a data value and writes the output to a sink, either as
 * plain text or, in HTML mode, with each action's value passed through its escapers. Executor
 * walks the node tree recursively: walkNode dispatches text, actions, if/with/range branches and
 * template calls, and actions evaluate pipelines through evalCommand, evalFieldChain, evalArg and
 * callFunction. Every result is a Ref that either borrows a value that outlives it or owns a
 * function result. Variables are name/pointer pairs on a stack reused by the thread, and values
 * nothing else keeps alive are moved into an arena for the whole run. The first error is recorded
 * by fail and travels back to Run as false or Flow::kError, while step and nesting counters bound
 * work and recursion.
 */
#include "tmpl/exec.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "tmpl/escapers.h"
#include "tmpl/format.h"

namespace captcha::tmpl::internal {

namespace {

// Deepest nesting of template calls and control structures during one
// execution (each template may nest up to the parser's limit, and calls
// multiply that).
constexpr int kMaxNesting = 3000;

// Shared targets for borrowed results: kNull for nil arguments and missing index entries, kNoValue
// for unset Refs and missing map fields.
const Value kNull;
const Value kNoValue = Value::NoValue();

// The printed output of actions that are one call of a pure function, by
// node and arguments, for the thread's later executions. Bounded: when full
// it starts over. Node serials are never reused, so an entry can never be
// taken for a node other than its own.
class PureMemo {
 public:
  static constexpr size_t kMaxArgs = 4;         // calls with more are not memoised
  static constexpr size_t kMaxKey = 512;        // bytes of node and arguments
  static constexpr size_t kMaxOutput = 16384;   // longer outputs are not kept
  static constexpr size_t kMaxEntries = 4096;
  static constexpr size_t kMaxBytes = 4 << 20;

  // One memo per thread, so lookups and stores need no locking and entries last as long as the
  // thread.
  static PureMemo& mine() {
    thread_local PureMemo memo;
    return memo;
  }

  // The transparent Hash and std::equal_to<> let a string_view key be looked up without building a
  // std::string.
  const std::string* find(std::string_view key) const {
    auto it = outputs_.find(key);
    return it == outputs_.end() ? nullptr : &it->second;
  }

  // Outputs over kMaxOutput are dropped. When one more entry would pass kMaxEntries or the byte
  // budget, the whole map is emptied first, with no per-entry eviction. Example: bytes_ at
  // kMaxBytes minus 100 and a 50-byte key with a 100-byte output clears the map, then stores the
  // entry with bytes_ = 150. A duplicate key keeps the old output and leaves bytes_ unchanged.
  void store(std::string_view key, std::string_view output) {
    if (output.size() > kMaxOutput) return;
    if (outputs_.size() >= kMaxEntries || bytes_ + key.size() + output.size() > kMaxBytes) {
      outputs_.clear();
      bytes_ = 0;
    }
    if (outputs_.try_emplace(std::string(key), output).second) bytes_ += key.size() + output.size();
  }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::string, Hash, std::equal_to<>> outputs_;
  size_t bytes_ = 0;
};

// The result of an evaluation: a pointer to a value that outlives the use
// (template data, a constant of the tree, a variable's value) or a value of
// its own (a function result).
class Ref {
 public:
  // A default Ref borrows kNoValue, so a result that was never set reads as "no value".
  Ref() : p_(&kNoValue) {}
  static Ref Borrow(const Value* p) {
    Ref r;
    r.p_ = p;
    return r;
  }
  // A null p_ is what marks a Ref as owning its value.
  static Ref Own(Value v) {
    Ref r;
    r.p_ = nullptr;
    r.own_.emplace(std::move(v));
    return r;
  }
  Ref(const Ref&) = default;
  Ref& operator=(const Ref&) = default;
  // Copies the pointer and, when owned, moves the contained value across.
  Ref(Ref&& o) noexcept : p_(o.p_) {
    if (p_ == nullptr) own_.emplace(std::move(*o.own_));
  }
  // A result never borrows from the storage of the Ref it replaces.
  Ref& operator=(Ref&& o) noexcept {
    // Taking a borrow releases any value this Ref owned. A self-move of an owned Ref leaves it as
    // it was.
    if (o.p_ != nullptr) {
      if (own_) own_.reset();
      p_ = o.p_;
    } else if (this != &o) {
      own_ = std::move(*o.own_);
      p_ = nullptr;
    }
    return *this;
  }
  const Value& get() const { return p_ ? *p_ : *own_; }
  bool owned() const { return p_ == nullptr; }
  // Borrowed values are copied and owned ones moved out, so the Ref must not be used afterwards.
  Value take() && { return p_ ? *p_ : std::move(*own_); }

 private:
  const Value* p_;
  std::optional<Value> own_;  // engaged only when owned: borrowing costs no Value
};

// kBreak and kContinue travel up from their nodes until a range loop consumes them. kError means
// err_ already holds the message.
enum class Flow : uint8_t { kNormal, kBreak, kContinue, kError };

// The pointer must stay valid as long as the variable is on the stack: it points into template
// data, the tree, a Ref still in scope, or the arena.
struct Var {
  std::string_view name;
  const Value* value;
};

// The buffers an execution works in, kept by the thread for its later
// executions so that they rarely allocate. An execution may run another one
// (a function that executes a template), so the thread keeps a stack.
struct Scratch {
  std::vector<Var> vars;
  std::string buf;
};

// Takes a Scratch from the thread's free list, or makes one, and hands it back on destruction.
// Nested executions on one thread therefore each hold their own buffers.
class ScratchLease {
 public:
  ScratchLease() {
    auto& free = pool();
    if (free.empty()) {
      s_ = std::make_unique<Scratch>();
    } else {
      s_ = std::move(free.back());
      free.pop_back();
    }
  }
  // Clearing keeps capacity for the next execution, except that a buffer above kKeep (64 KiB) is
  // shrunk.
  ~ScratchLease() {
    s_->vars.clear();
    s_->buf.clear();
    // A huge output is not worth keeping.
    if (s_->buf.capacity() > kKeep) s_->buf.shrink_to_fit();
    pool().push_back(std::move(s_));
  }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  Scratch& operator*() const { return *s_; }

 private:
  static constexpr size_t kKeep = 1 << 16;
  static std::vector<std::unique_ptr<Scratch>>& pool() {
    thread_local std::vector<std::unique_ptr<Scratch>> free;
    return free;
  }
  std::unique_ptr<Scratch> s_;
};

class Executor {
 public:
  // scratch_ is declared before vars_ and buf_, so the lease exists when these references are
  // bound. A null AppendTarget makes every write go through Sink::Write.
  Executor(Sink& sink, bool html, const BodyLookup& lookup, const ExecOptions& opts)
      : sink_(sink),
        html_(html),
        lookup_(lookup),
        max_steps_(opts.max_steps),
        vars_((*scratch_).vars),
        buf_((*scratch_).buf),
        direct_(sink.AppendTarget()) {}

  // The root binds $ at stack index 0 with frame_base_ 0. Run is meant to be called once per
  // Executor.
  std::expected<void, Error> Run(const Body& body, const Value& data) {
    body_ = &body;
    vars_.push_back(Var{"$", &data});
    Flow f = walk(&data, *body.root);
    if (f == Flow::kError) return std::unexpected(Error{err_kind_, std::move(err_)});
    return {};
  }

 private:
  Sink& sink_;
  bool html_;
  const BodyLookup& lookup_;
  uint64_t max_steps_;
  uint64_t steps_ = 0;
  // Counted against kMaxCallDepth in walkTemplate, while nesting_ is counted against kMaxNesting.
  int depth_ = 0;    // template calls
  int nesting_ = 0;  // template calls and control structures
  const Body* body_ = nullptr;
  ScratchLease scratch_;
  std::vector<Var>& vars_;
  // Index of the first variable visible in the current template: lookups and assignments stop
  // there, so a called template cannot see its caller's variables.
  size_t frame_base_ = 0;
  // A deque keeps element addresses stable on push_back, which the Var pointers into it rely on.
  // It is created on first use.
  std::unique_ptr<std::deque<Value>> arena_;  // values owned by variables, for the whole run
  std::string& buf_;
  std::string* direct_;  // the sink's string, appended to without Write
  std::string err_;
  Error::Kind err_kind_ = Error::Kind::kExec;

  // Records an execution error at `line` of the current template.
  bool fail(int line, std::string_view at, std::string_view msg) {
    // Only the first message is kept, so callers that call fail again while unwinding do not
    // replace the real cause.
    if (err_.empty()) {
      err_ = fmt::format("template: {}:{}: executing \"{}\" at <{}>: {}", body_->file_name, line,
                         body_->name, at, msg);
    }
    return false;
  }

  // A max_steps of 0 disables the limit. Example: with max_steps 2, the third counted action,
  // branch, iteration, call or template fails.
  bool step(int line, std::string_view at) {
    if (max_steps_ != 0 && ++steps_ > max_steps_)
      return fail(line, at, fmt::format("execution stopped after {} steps", max_steps_));
    return true;
  }

  // A direct target gets every string, empty ones included, while Sink::Write is skipped for empty
  // text. A failed Write turns the error kind into kWrite.
  bool write(std::string_view s) {
    if (direct_ != nullptr) {
      direct_->append(s);
      return true;
    }
    if (s.empty()) return true;
    if (!sink_.Write(s)) {
      if (err_.empty()) {
        err_kind_ = Error::Kind::kWrite;
        err_ = fmt::format("template: {}: write failed", body_->name);
      }
      return false;
    }
    return true;
  }

  const Value* own(Value v) {
    if (!arena_) arena_ = std::make_unique<std::deque<Value>>();
    arena_->push_back(std::move(v));
    return &arena_->back();
  }

  void pushVar(std::string_view name, Ref&& r) {
    const Value* p = r.owned() ? own(std::move(r).take()) : &r.get();
    vars_.push_back(Var{name, p});
  }
  // Searches from the top of the stack down to frame_base_, so the innermost declaration of the
  // name is the one assigned.
  bool setVar(int line, std::string_view name, const Ref& r) {
    for (size_t i = vars_.size(); i-- > frame_base_;) {
      if (vars_[i].name == name) {
        // An assignment may outlive the storage a borrowed value points into
        // (a loop's key, say): keep a copy.
        vars_[i].value = own(r.get());
        return true;
      }
    }
    return fail(line, name, fmt::format("undefined variable: {}", name));
  }
  const Value* lookupVar(std::string_view name) const {
    for (size_t i = vars_.size(); i-- > frame_base_;)
      if (vars_[i].name == name) return vars_[i].value;
    return nullptr;
  }

  // Stops at the first non-normal flow, so break, continue and errors skip the rest of the list.
  Flow walk(const Value* dot, const ListNode& list) {
    for (const auto& n : list.nodes) {
      Flow f = walkNode(dot, *n);
      if (f != Flow::kNormal) return f;
    }
    return Flow::kNormal;
  }

  Flow walkNode(const Value* dot, const Node& n) {
    switch (n.type) {
      case NodeType::kText:
        return write(static_cast<const TextNode&>(n).text) ? Flow::kNormal : Flow::kError;
      case NodeType::kAction: return walkAction(dot, static_cast<const ActionNode&>(n));
      case NodeType::kIf:
      case NodeType::kWith:
      case NodeType::kRange: return walkBranch(dot, static_cast<const BranchNode&>(n));
      case NodeType::kTemplate: return walkTemplate(dot, static_cast<const TemplateNode&>(n));
      case NodeType::kList: return walk(dot, static_cast<const ListNode&>(n));
      case NodeType::kBreak: return Flow::kBreak;
      case NodeType::kContinue: return Flow::kContinue;
    }
    return Flow::kNormal;
  }

  // Each action costs one step. A lone command with no declaration and no predefined handling that
  // calls a PureFunction with at most kMaxArgs arguments goes to the memoised path.
  Flow walkAction(const Value* dot, const ActionNode& a) {
    const Pipe& pipe = *a.pipe;
    if (!step(a.line, pipe.text)) return Flow::kError;
    if (a.predef == Predef::kNone && pipe.decl.empty() && pipe.cmds.size() == 1) {
      const Command& cmd = pipe.cmds[0];
      const Arg& first = cmd.args[0];
      if (first.type == ArgType::kIdentifier && first.func != nullptr && cmd.args.size() - 1 <= PureMemo::kMaxArgs &&
          first.func->target<PureFunction>() != nullptr)
        return walkPureCall(dot, a, cmd);
    }
    Ref v;
    switch (a.predef) {
      case Predef::kNone:
        if (!evalPipeline(dot, pipe, pipe.cmds.size(), v)) return Flow::kError;
        break;
      // Evaluates every command except the last, whose result is not used.
      case Predef::kDropLast:
        if (!evalPipeline(dot, pipe, pipe.cmds.size() - 1, v)) return Flow::kError;
        break;
      // The last command's arguments are evaluated and printed as text, and its function is not
      // called. Example: one string argument "a" prints "a", while other argument lists are joined
      // as print would join them.
      case Predef::kEvalLastArgs: {
        std::vector<Value> args;
        const Command& cmd = pipe.cmds.back();
        for (size_t i = 1; i < cmd.args.size(); ++i) {
          Ref r;
          if (!evalArg(dot, cmd.args[i], r)) return Flow::kError;
          args.push_back(nullToNil(std::move(r).take()));
        }
        v = Ref::Own(Value(evalArgsText(args)));
        break;
      }
    }
    // An action that declares or assigns variables prints nothing.
    if (!pipe.decl.empty()) return Flow::kNormal;
    return emit(a, v.get(), nullptr) ? Flow::kNormal : Flow::kError;
  }

  // Writes what an action prints for `val`: escaped in HTML mode, as Go
  // prints it otherwise. `printed`, when given, is set to the text written
  // (valid until the next output).
  bool emit(const ActionNode& a, const Value& val, std::string_view* printed) {
    if (val.kind() == Value::Kind::kFunc)
      return fail(a.line, a.pipe->text, fmt::format("can't print {} of type func", a.pipe->text));
    // Plain text going through Sink::Write is written straight from the value, without copying it
    // into buf_.
    if (!html_ && val.is_text() && direct_ == nullptr) {
      if (printed != nullptr) *printed = val.AsString();
      return write(val.AsString());
    }
    // With a direct target the text is appended in place, and `before` marks where this action's
    // output starts so `printed` covers just that part.
    std::string& out = direct_ != nullptr ? *direct_ : buf_;
    if (direct_ == nullptr) buf_.clear();
    const size_t before = out.size();
    if (html_) {
      ApplyEscapers(val, a.escapers, out);
    } else if (val.kind() == Value::Kind::kNoValue) {
      out += "<no value>";
    } else if (val.is_text()) {
      out += val.AsString();
    } else {
      AppendValue(out, val);
    }
    if (printed != nullptr) *printed = std::string_view(out).substr(before);
    return direct_ != nullptr || write(buf_);
  }

  // An action that is one call of a pure function: evaluated as any call,
  // but the printed output is taken from the thread's memo when the node
  // was printed before with equal arguments.
  Flow walkPureCall(const Value* dot, const ActionNode& a, const Command& cmd) {
    // This step stands for the call, as callFunction's step does on the normal path. The arguments
    // are evaluated on every execution, so a memo hit saves only the call and the printing.
    const Arg& ident = cmd.args[0];
    if (!step(cmd.line, ident.text)) return Flow::kError;
    const size_t nargs = cmd.args.size() - 1;
    std::array<Ref, PureMemo::kMaxArgs> refs;
    for (size_t i = 0; i < nargs; ++i)
      if (!evalArg(dot, cmd.args[i + 1], refs[i])) return Flow::kError;
    std::span<const Ref> args(refs.data(), nargs);
    PureMemo& memo = PureMemo::mine();
    // The key lives on the stack, and memoKey returns a view into it.
    char key_buf[PureMemo::kMaxKey];
    const std::string_view key = memoKey(a, args, key_buf);
    const bool memoised = !key.empty();
    if (memoised) {
      // A hit writes the stored text without calling the function or running the escapers.
      if (const std::string* out = memo.find(key)) return write(*out) ? Flow::kNormal : Flow::kError;
    }
    std::vector<Value> vals;
    vals.reserve(nargs);
    for (const Ref& r : args) vals.push_back(nullToNil(r.get()));
    auto result = (*ident.func)(vals);
    if (!result) {
      fail(cmd.line, ident.text, fmt::format("error calling {}: {}", ident.name, result.error()));
      return Flow::kError;
    }
    std::string_view printed;
    if (!emit(a, *result, &printed)) return Flow::kError;
    // `printed` points into buf_ or the sink's string, so it is stored before anything else is
    // written.
    if (memoised) memo.store(key, printed);
    return Flow::kNormal;
  }

  // The memo key of a pure call, written into `buf`: the node, its
  // escapers, and each argument's kind and contents. Empty when an argument
  // is a list, map or function, or the key would not fit.
  std::string_view memoKey(const ActionNode& a, std::span<const Ref> args, char (&buf)[PureMemo::kMaxKey]) const {
    // Layout: the node serial, 'h' or 't' for the mode, the escaper count and each escaper, then
    // for each argument a tag and its contents. Example: the text string "ab" adds 's', a 4-byte
    // length 2, then 'a' and 'b'. The length prefix keeps ("ab","c") apart from ("a","bc"), and a
    // safe string's tag is '0' plus its safe kind.
    size_t n = 0;
    auto tag = [&](char c) {
      if (n == sizeof buf) return false;
      buf[n++] = c;
      return true;
    };
    auto fixed = [&](const auto& x) {
      if (sizeof x > sizeof buf - n) return false;
      std::memcpy(buf + n, &x, sizeof x);
      n += sizeof x;
      return true;
    };
    auto bytes = [&](std::string_view s) {
      if (s.size() > sizeof buf - n) return false;
      std::memcpy(buf + n, s.data(), s.size());
      n += s.size();
      return true;
    };
    // The mode is part of the key because the same node prints differently in HTML and text mode.
    if (!fixed(a.serial) || !tag(html_ ? 'h' : 't') || !tag(static_cast<char>(a.escapers.size())))
      return {};
    for (Esc e : a.escapers)
      if (!tag(static_cast<char>(e))) return {};
    for (const Ref& r : args) {
      const Value& v = r.get();
      bool ok = false;
      switch (v.kind()) {
        case Value::Kind::kNull:
        case Value::Kind::kNoValue: ok = tag('n'); break;  // both are passed as nil
        case Value::Kind::kBool: ok = tag(v.AsBool() ? 'T' : 'F'); break;
        case Value::Kind::kInt: ok = tag('i') && fixed(v.AsInt()); break;
        case Value::Kind::kFloat: ok = tag('f') && fixed(v.AsFloat()); break;
        case Value::Kind::kString:
        case Value::Kind::kSafe: {
          const std::string& s = v.AsString();
          // A string long enough to be clamped cannot fit the 512-byte buffer anyway, so bytes()
          // rejects it.
          const auto len = static_cast<uint32_t>(std::min<size_t>(s.size(), UINT32_MAX));
          ok = tag(v.kind() == Value::Kind::kString ? 's' : static_cast<char>('0' + static_cast<int>(v.safe_kind()))) &&
               fixed(len) && bytes(s);
          break;
        }
        // Lists, maps, functions and any other kinds leave ok false, so the call is not memoised.
        default: break;
      }
      if (!ok) return {};
    }
    return {buf, n};
  }

  // Bounds the recursion of the executor (and so its stack use).
  struct Nest {
    int& n;
    explicit Nest(int& counter) : n(counter) { ++n; }
    ~Nest() { --n; }
  };
  // Checked after the increment, so a depth of kMaxNesting is allowed and one more fails.
  bool tooDeep(int line, std::string_view at) {
    if (nesting_ <= kMaxNesting) return false;
    fail(line, at, fmt::format("exceeded maximum template nesting depth ({})", kMaxNesting));
    return true;
  }

  // `mark` is taken before the pipeline runs, so variables the pipeline declares (such as a
  // range's loop variables) are dropped with the body's at the end. With runs its body with the
  // pipeline value as dot; if keeps the outer dot.
  Flow walkBranch(const Value* dot, const BranchNode& n) {
    Nest nest(nesting_);
    if (tooDeep(n.line, n.pipe->text)) return Flow::kError;
    if (!step(n.line, n.pipe->text)) return Flow::kError;
    size_t mark = vars_.size();
    Ref v;
    if (!evalPipeline(dot, *n.pipe, n.pipe->cmds.size(), v)) return Flow::kError;
    Flow f = Flow::kNormal;
    if (n.type == NodeType::kRange) {
      f = walkRange(dot, n, v.get(), mark);
    } else if (v.get().Truth()) {
      f = walk(n.type == NodeType::kWith ? &v.get() : dot, *n.list);
    } else if (n.else_list) {
      f = walk(dot, *n.else_list);
    }
    vars_.resize(mark);
    return f;
  }

  // Sets the loop variables for one iteration.
  bool setLoopVars(const BranchNode& n, size_t mark, const Value* key, const Value* elem) {
    const Pipe& p = *n.pipe;
    if (p.decl.empty()) return true;
    if (p.is_assign) {
      if (p.decl.size() == 1) return setVar(n.line, p.decl[0], Ref::Borrow(elem));
      return setVar(n.line, p.decl[0], Ref::Borrow(key)) && setVar(n.line, p.decl[1], Ref::Borrow(elem));
    }
    if (p.decl.size() == 1) {
      vars_[mark].value = elem;
    } else {
      vars_[mark].value = key;
      vars_[mark + 1].value = elem;
    }
    return true;
  }

  // `body_mark` lies above the loop variables, so each iteration drops only the variables its body
  // declared. Inside the body dot is the element, and `index` and `key` are reused across
  // iterations.
  Flow walkRange(const Value* dot, const BranchNode& n, const Value& c, size_t mark) {
    size_t body_mark = vars_.size();
    auto iterate = [&](const Value* key, const Value* elem) -> Flow {
      if (!step(n.line, n.pipe->text)) return Flow::kError;
      if (!setLoopVars(n, mark, key, elem)) return Flow::kError;
      Flow f = walk(elem, *n.list);
      vars_.resize(body_mark);
      return f;
    };
    switch (c.kind()) {
      case Value::Kind::kList: {
        const List& l = c.AsList();
        // An empty list or map breaks out of the switch and runs the else list. A break ends the
        // loop, and continue goes on to the next element.
        if (l.empty()) break;
        Value index;
        for (size_t i = 0; i < l.size(); ++i) {
          index = Value(static_cast<int64_t>(i));
          Flow f = iterate(&index, &l[i]);
          if (f == Flow::kError) return f;
          if (f == Flow::kBreak) break;
        }
        // Returning kNormal keeps a break from ending anything outside the range.
        return Flow::kNormal;
      }
      case Value::Kind::kMap: {
        const Map& m = c.AsMap();
        if (m.empty()) break;
        Value key;
        for (const auto& [k, e] : m) {
          key = Value(k);
          Flow f = iterate(&key, &e);
          if (f == Flow::kError) return f;
          if (f == Flow::kBreak) break;
        }
        return Flow::kNormal;
      }
      // Nil and no value iterate nothing and fall through to the else list.
      case Value::Kind::kNull:
      case Value::Kind::kNoValue: break;
      default:
        fail(n.line, n.pipe->text, fmt::format("range can't iterate over {}", c.ToString()));
        return Flow::kError;
    }
    if (n.else_list) return walk(dot, *n.else_list);
    return Flow::kNormal;
  }

  // In HTML mode the target resolved during escaping is used, and in text mode the name is looked
  // up at run time. The order is step, lookup, call depth, then nesting.
  Flow walkTemplate(const Value* dot, const TemplateNode& n) {
    if (!step(n.line, n.name)) return Flow::kError;
    const Body* target = html_ ? n.target : lookup_(n.name);
    if (target == nullptr) {
      fail(n.line, fmt::format("template \"{}\"", n.name), fmt::format("template \"{}\" not defined", n.name));
      return Flow::kError;
    }
    if (depth_ >= kMaxCallDepth) {
      fail(n.line, fmt::format("template \"{}\"", n.name),
           fmt::format("exceeded maximum template depth ({})", kMaxCallDepth));
      return Flow::kError;
    }
    Nest nest(nesting_);
    if (tooDeep(n.line, fmt::format("template \"{}\"", n.name))) return Flow::kError;
    // Without a pipeline `d` stays a default Ref, so the called template's dot and $ are "no
    // value".
    Ref d;
    if (n.pipe && !evalPipeline(dot, *n.pipe, n.pipe->cmds.size(), d)) return Flow::kError;
    const Body* saved_body = body_;
    size_t saved_base = frame_base_;
    size_t saved_size = vars_.size();
    // The called template starts a new frame holding only its $, and the caller's frame and body
    // are restored afterwards.
    frame_base_ = vars_.size();
    vars_.push_back(Var{"$", &d.get()});
    body_ = target;
    ++depth_;
    Flow f = walk(&d.get(), *target->root);
    --depth_;
    body_ = saved_body;
    frame_base_ = saved_base;
    vars_.resize(saved_size);
    // A break or continue does not leave the called template.
    return f == Flow::kError ? f : Flow::kNormal;
  }

  // Evaluates the first `ncmds` commands of the pipeline and declares or
  // assigns its variables.
  bool evalPipeline(const Value* dot, const Pipe& pipe, size_t ncmds, Ref& out) {
    Ref value;
    for (size_t i = 0; i < ncmds; ++i) {
      Ref r;
      if (!evalCommand(dot, pipe.cmds[i], i == 0 ? nullptr : &value, r)) return false;
      value = std::move(r);
    }
    if (pipe.is_assign) {
      for (const auto& d : pipe.decl)
        if (!setVar(pipe.line, d, value)) return false;
    } else if (!pipe.decl.empty()) {
      // A declaration shares the value; the pipeline's result stays usable.
      const Value* p = value.owned() ? own(std::move(value).take()) : &value.get();
      for (const auto& d : pipe.decl) vars_.push_back(Var{d, p});
      out = Ref::Borrow(p);
      return true;
    }
    out = std::move(value);
    return true;
  }

  // A command that is not a function call takes no arguments and cannot be a later pipeline stage,
  // since that would pass it the previous result. Example: `{{. | $x}}` fails here.
  bool notAFunction(const Command& cmd, const Ref* final) {
    if (cmd.args.size() > 1 || final != nullptr)
      return fail(cmd.line, cmd.text, fmt::format("can't give argument to non-function {}", cmd.args[0].text));
    return true;
  }

  bool evalCommand(const Value* dot, const Command& cmd, const Ref* final, Ref& out) {
    const Arg& first = cmd.args[0];
    switch (first.type) {
      case ArgType::kField: return evalFieldChain(Ref::Borrow(dot), first, cmd, final, out);
      case ArgType::kChain: {
        Ref base;
        if (!evalPipeline(dot, *first.pipe, first.pipe->cmds.size(), base)) return false;
        return evalFieldChain(std::move(base), first, cmd, final, out);
      }
      case ArgType::kIdentifier: return evalFunction(dot, first, cmd, final, out);
      case ArgType::kPipe:
        if (!notAFunction(cmd, final)) return false;
        return evalPipeline(dot, *first.pipe, first.pipe->cmds.size(), out);
      case ArgType::kVariable: {
        const Value* v = lookupVar(first.name);
        if (v == nullptr) return fail(cmd.line, first.text, fmt::format("undefined variable: {}", first.name));
        // A bare variable behaves like a constant and takes no arguments.
        if (first.fields.empty()) {
          if (!notAFunction(cmd, final)) return false;
          out = Ref::Borrow(v);
          return true;
        }
        return evalFieldChain(Ref::Borrow(v), first, cmd, final, out);
      }
      case ArgType::kConst:
        if (!notAFunction(cmd, final)) return false;
        out = Ref::Borrow(&first.constant);
        return true;
      case ArgType::kDot:
        if (!notAFunction(cmd, final)) return false;
        out = Ref::Borrow(dot);
        return true;
      case ArgType::kNil: return fail(cmd.line, cmd.text, "nil is not a command");
    }
    return false;
  }

  // Evaluates receiver.F1.F2...; the arguments of the command go to the last
  // field, which is an error for map entries.
  bool evalFieldChain(Ref receiver, const Arg& arg, const Command& cmd, const Ref* final, Ref& out) {
    size_t n = arg.fields.size();
    for (size_t i = 0; i < n; ++i) {
      bool last = i + 1 == n;
      bool has_args = last && (cmd.args.size() > 1 || final != nullptr) && &cmd.args[0] == &arg;
      Ref next;
      if (!evalField(receiver, arg.fields[i], has_args, cmd.line, arg, next)) return false;
      receiver = std::move(next);
    }
    out = std::move(receiver);
    return true;
  }

  // No value propagates: `.a.b` with `.a` missing yields no value without error. A nil receiver
  // fails, and a missing map key yields no value. An owned receiver's entry is copied, because the
  // receiver's storage ends with this call.
  bool evalField(const Ref& receiver, const std::string& name, bool has_args, int line, const Arg& arg,
                 Ref& out) {
    const Value& r = receiver.get();
    switch (r.kind()) {
      case Value::Kind::kNoValue: out = Ref::Borrow(&kNoValue); return true;
      case Value::Kind::kNull:
        return fail(line, arg.text, fmt::format("nil pointer evaluating interface {{}}.{}", name));
      case Value::Kind::kMap: {
        if (has_args) return fail(line, arg.text, fmt::format("{} is not a method but has arguments", name));
        const Value* m = r.Find(name);
        if (m == nullptr) {
          out = Ref::Borrow(&kNoValue);
        } else if (receiver.owned()) {
          out = Ref::Own(*m);
        } else {
          out = Ref::Borrow(m);
        }
        return true;
      }
      default:
        return fail(line, arg.text, fmt::format("can't evaluate field {} in type {}", name, r.TypeName()));
    }
  }

  // Fields in arguments take no arguments, and an identifier is called with none.
  bool evalArg(const Value* dot, const Arg& arg, Ref& out) {
    switch (arg.type) {
      case ArgType::kDot: out = Ref::Borrow(dot); return true;
      case ArgType::kNil: out = Ref::Borrow(&kNull); return true;
      case ArgType::kConst: out = Ref::Borrow(&arg.constant); return true;
      case ArgType::kField: return evalChainOnly(Ref::Borrow(dot), arg, out);
      case ArgType::kVariable: {
        const Value* v = lookupVar(arg.name);
        if (v == nullptr) return fail(arg.line, arg.text, fmt::format("undefined variable: {}", arg.name));
        return evalChainOnly(Ref::Borrow(v), arg, out);
      }
      case ArgType::kChain: {
        Ref base;
        if (!evalPipeline(dot, *arg.pipe, arg.pipe->cmds.size(), base)) return false;
        return evalChainOnly(std::move(base), arg, out);
      }
      case ArgType::kIdentifier: return callFunction(dot, arg, nullptr, 0, nullptr, arg.line, out);
      case ArgType::kPipe: return evalPipeline(dot, *arg.pipe, arg.pipe->cmds.size(), out);
    }
    return false;
  }

  bool evalChainOnly(Ref receiver, const Arg& arg, Ref& out) {
    for (const auto& f : arg.fields) {
      Ref next;
      if (!evalField(receiver, f, false, arg.line, arg, next)) return false;
      receiver = std::move(next);
    }
    out = std::move(receiver);
    return true;
  }

  bool evalFunction(const Value* dot, const Arg& ident, const Command& cmd, const Ref* final, Ref& out) {
    return callFunction(dot, ident, cmd.args.data() + 1, cmd.args.size() - 1, final, cmd.line, out);
  }

  // Functions receive nil where the template has no value.
  static Value nullToNil(Value v) {
    if (v.kind() == Value::Kind::kNoValue) return Value();
    return v;
  }

  // A single string argument is kept as it is, and anything else is joined by Sprint.
  static std::string evalArgsText(const std::vector<Value>& args) {
    if (args.size() == 1 && args[0].kind() == Value::Kind::kString) return args[0].AsString();
    return Sprint(args);
  }

  // Calls the function named by `ident` with the arguments args[0..nargs)
  // followed by `final`.
  bool callFunction(const Value* dot, const Arg& ident, const Arg* args, size_t nargs, const Ref* final,
                    int line, Ref& out) {
    if (!step(line, ident.text)) return false;
    const std::string& name = ident.name;
    size_t count = nargs + (final ? 1 : 0);
    auto wrongArgs = [&](std::string_view want) {
      return fail(line, ident.text, fmt::format("wrong number of args for {}: want {} got {}", name, want, count));
    };
    // "and" and "or" evaluate their arguments only as far as needed.
    if (ident.func == nullptr && (ident.builtin == Builtin::kAnd || ident.builtin == Builtin::kOr)) {
      if (count < 1) return wrongArgs("at least 1");
      bool is_and = ident.builtin == Builtin::kAnd;
      for (size_t i = 0; i < nargs; ++i) {
        Ref r;
        if (!evalArg(dot, args[i], r)) return false;
        bool t = r.get().Truth();
        if ((is_and && !t) || (!is_and && t) || (i + 1 == nargs && !final)) {
          out = std::move(r);
          return true;
        }
      }
      out = *final;
      return true;
    }
    // All other functions evaluate every argument before the call, with no short-circuit.
    std::vector<Ref> refs;
    refs.reserve(count);
    for (size_t i = 0; i < nargs; ++i) {
      Ref r;
      if (!evalArg(dot, args[i], r)) return false;
      refs.push_back(std::move(r));
    }
    if (final) refs.push_back(*final);
    if (ident.func != nullptr) {
      std::vector<Value> vals;
      vals.reserve(refs.size());
      for (auto& r : refs) vals.push_back(nullToNil(r.get()));
      auto result = (*ident.func)(vals);
      if (!result) return fail(line, ident.text, fmt::format("error calling {}: {}", name, result.error()));
      out = Ref::Own(std::move(*result));
      return true;
    }
    auto err = [&](std::string_view msg) {
      return fail(line, ident.text, fmt::format("error calling {}: {}", name, msg));
    };
    auto values = [&] {
      std::vector<Value> vals;
      vals.reserve(refs.size());
      for (auto& r : refs) vals.push_back(nullToNil(r.get()));
      return vals;
    };
    switch (ident.builtin) {
      case Builtin::kNot:
        if (count != 1) return wrongArgs("1");
        out = Ref::Own(Value(!refs[0].get().Truth()));
        return true;
      case Builtin::kLen: {
        if (count != 1) return wrongArgs("1");
        const Value& v = refs[0].get();
        switch (v.kind()) {
          case Value::Kind::kString:
          // The length of a string counts bytes.
          case Value::Kind::kSafe: out = Ref::Own(Value(v.AsString().size())); return true;
          case Value::Kind::kList: out = Ref::Own(Value(v.AsList().size())); return true;
          case Value::Kind::kMap: out = Ref::Own(Value(v.AsMap().size())); return true;
          default: return err(fmt::format("len of type {}", v.TypeName()));
        }
      }
      case Builtin::kIndex: return builtinIndex(refs, err, wrongArgs, out);
      case Builtin::kSlice: return builtinSlice(refs, err, wrongArgs, out);
      case Builtin::kPrint: out = Ref::Own(Value(Sprint(values()))); return true;
      case Builtin::kPrintln: out = Ref::Own(Value(Sprintln(values()))); return true;
      // The format must be a plain string, so a safe string fails the check.
      case Builtin::kPrintf: {
        if (count < 1) return wrongArgs("at least 1");
        auto vals = values();
        if (vals[0].kind() != Value::Kind::kString)
          return fail(line, ident.text,
                      fmt::format("wrong type for value; expected string; got {}", vals[0].TypeName()));
        out = Ref::Own(Value(Sprintf(vals[0].AsString(), std::span<const Value>(vals).subspan(1))));
        return true;
      }
      case Builtin::kEq:
      case Builtin::kNe:
      case Builtin::kLt:
      case Builtin::kLe:
      case Builtin::kGt:
      case Builtin::kGe: return builtinCompare(ident.builtin, refs, err, wrongArgs, out);
      case Builtin::kHTML:
      case Builtin::kJS:
      case Builtin::kURLQuery: {
        // The arguments are joined into text like print, then escaped as a whole.
        std::string text = evalArgsText(values());
        std::string o;
        if (ident.builtin == Builtin::kHTML) AppendHTMLEscaped(o, text);
        if (ident.builtin == Builtin::kJS) AppendJSEscaped(o, text);
        if (ident.builtin == Builtin::kURLQuery) AppendQueryEscaped(o, text);
        out = Ref::Own(Value(std::move(o)));
        return true;
      }
      // The first argument is the function, and the rest are passed to it.
      case Builtin::kCall: {
        if (count < 1) return wrongArgs("at least 1");
        const Value& f = refs[0].get();
        if (f.kind() != Value::Kind::kFunc) {
          if (f.is_null() || f.kind() == Value::Kind::kNoValue) return err("call of nil");
          return err(fmt::format("non-function of type {}", f.TypeName()));
        }
        auto vals = values();
        auto result = f.AsFunc()(std::span<const Value>(vals).subspan(1));
        if (!result) return err(result.error());
        out = Ref::Own(std::move(*result));
        return true;
      }
      default: return fail(line, ident.text, fmt::format("function \"{}\" not defined", name));
    }
  }

  // Only integers are accepted, so a float index such as 1.0 is rejected.
  static bool intArg(const Value& v, int64_t& i) {
    if (v.kind() != Value::Kind::kInt) return false;
    i = v.AsInt();
    return true;
  }

  // Each further argument indexes into the result of the previous one. Indexing a string yields
  // the byte as an int, e.g. `index "abc" 1` gives 98. A missing map key yields nil, where a field
  // access yields no value. An owned container's element is copied, because reassigning `cur`
  // frees its storage.
  template <typename Err, typename Wrong>
  bool builtinIndex(std::vector<Ref>& refs, Err& err, Wrong& wrongArgs, Ref& out) {
    if (refs.empty()) return wrongArgs("at least 1");
    Ref cur = std::move(refs[0]);
    for (size_t k = 1; k < refs.size(); ++k) {
      const Value& c = cur.get();
      const Value& idx = refs[k].get();
      switch (c.kind()) {
        case Value::Kind::kList:
        case Value::Kind::kString:
        case Value::Kind::kSafe: {
          int64_t i;
          if (!intArg(idx, i)) return err(fmt::format("cannot index slice/array with type {}", idx.TypeName()));
          size_t len = c.kind() == Value::Kind::kList ? c.AsList().size() : c.AsString().size();
          if (i < 0 || static_cast<uint64_t>(i) >= len) return err(fmt::format("index out of range: {}", i));
          if (c.kind() != Value::Kind::kList) {
            cur = Ref::Own(Value(static_cast<int64_t>(static_cast<unsigned char>(c.AsString()[i]))));
          } else if (cur.owned()) {
            cur = Ref::Own(c.AsList()[i]);
          } else {
            cur = Ref::Borrow(&c.AsList()[i]);
          }
          break;
        }
        case Value::Kind::kMap: {
          if (!idx.is_text()) return err(fmt::format("value has type {}; should be string", idx.TypeName()));
          const Value* m = c.Find(idx.AsString());
          if (m == nullptr) {
            cur = Ref::Borrow(&kNull);
          } else if (cur.owned()) {
            cur = Ref::Own(*m);
          } else {
            cur = Ref::Borrow(m);
          }
          break;
        }
        case Value::Kind::kNull:
        case Value::Kind::kNoValue: return err("index of untyped nil");
        default: return err(fmt::format("can't index item of type {}", c.TypeName()));
      }
    }
    out = std::move(cur);
    return true;
  }

  // Up to three indexes, with defaults 0, len and len, each in [0, len] and in order. Only the
  // first two choose the result, e.g. `slice "hello" 1 3` gives "el". A safe string keeps its safe
  // kind.
  template <typename Err, typename Wrong>
  bool builtinSlice(std::vector<Ref>& refs, Err& err, Wrong& wrongArgs, Ref& out) {
    if (refs.empty()) return wrongArgs("at least 1");
    const Value& c = refs[0].get();
    bool is_list = c.kind() == Value::Kind::kList;
    if (!is_list && !c.is_text()) {
      if (c.is_null() || c.kind() == Value::Kind::kNoValue) return err("slice of untyped nil");
      return err(fmt::format("can't slice item of type {}", c.TypeName()));
    }
    size_t n = refs.size() - 1;
    if (n > 3) return err(fmt::format("too many slice indexes: {}", n));
    if (n == 3 && !is_list) return err("cannot 3-index slice a string");
    size_t len = is_list ? c.AsList().size() : c.AsString().size();
    int64_t idx[3] = {0, static_cast<int64_t>(len), static_cast<int64_t>(len)};
    for (size_t k = 0; k < n; ++k) {
      if (!intArg(refs[k + 1].get(), idx[k]))
        return err(fmt::format("cannot index slice/array with type {}", refs[k + 1].get().TypeName()));
      if (idx[k] < 0 || static_cast<uint64_t>(idx[k]) > len) return err(fmt::format("index out of range: {}", idx[k]));
    }
    if (idx[0] > idx[1]) return err(fmt::format("invalid slice index: {} > {}", idx[0], idx[1]));
    if (n == 3 && idx[1] > idx[2]) return err(fmt::format("invalid slice index: {} > {}", idx[1], idx[2]));
    if (is_list) {
      const List& l = c.AsList();
      out = Ref::Own(Value(List(l.begin() + idx[0], l.begin() + idx[1])));
    } else {
      std::string s = c.AsString().substr(static_cast<size_t>(idx[0]), static_cast<size_t>(idx[1] - idx[0]));
      out = Ref::Own(c.kind() == Value::Kind::kSafe ? Value::Safe(c.safe_kind(), std::move(s)) : Value(std::move(s)));
    }
    return true;
  }

  // Nil and no value count as invalid, and safe strings compare as strings.
  enum class BasicKind { kInvalid, kBool, kInt, kFloat, kString, kOther };
  static BasicKind basicKind(const Value& v) {
    switch (v.kind()) {
      case Value::Kind::kNull:
      case Value::Kind::kNoValue: return BasicKind::kInvalid;
      case Value::Kind::kBool: return BasicKind::kBool;
      case Value::Kind::kInt: return BasicKind::kInt;
      case Value::Kind::kFloat: return BasicKind::kFloat;
      case Value::Kind::kString:
      case Value::Kind::kSafe: return BasicKind::kString;
      default: return BasicKind::kOther;
    }
  }

  // eq compares the first argument with each of the others and stops at the first match. Two
  // invalid values are equal, an invalid value against a valid one is just unequal, and other
  // mismatches fail. Example: `eq nil 1` is false, and `eq 1 "a"` is an error. ne takes exactly
  // two arguments.
  template <typename Err, typename Wrong>
  bool builtinCompare(Builtin b, std::vector<Ref>& refs, Err& err, Wrong& wrongArgs, Ref& out) {
    if (b == Builtin::kEq || b == Builtin::kNe) {
      if (refs.size() < 2) {
        if (b == Builtin::kNe) return wrongArgs("2");
        return err("missing argument for comparison");
      }
      if (b == Builtin::kNe && refs.size() != 2) return wrongArgs("2");
      const Value& a = refs[0].get();
      BasicKind ka = basicKind(a);
      bool result = false;
      for (size_t k = 1; k < refs.size() && !result; ++k) {
        const Value& x = refs[k].get();
        BasicKind kx = basicKind(x);
        if (ka != kx) {
          if (ka != BasicKind::kInvalid && kx != BasicKind::kInvalid) return err("incompatible types for comparison");
          continue;
        }
        switch (ka) {
          case BasicKind::kInvalid: result = true; break;
          case BasicKind::kBool: result = a.AsBool() == x.AsBool(); break;
          case BasicKind::kInt: result = a.AsInt() == x.AsInt(); break;
          case BasicKind::kFloat: result = a.AsFloat() == x.AsFloat(); break;
          case BasicKind::kString: result = a.AsString() == x.AsString(); break;
          case BasicKind::kOther: return err(fmt::format("non-comparable type {}", a.TypeName()));
        }
      }
      out = Ref::Own(Value(b == Builtin::kEq ? result : !result));
      return true;
    }
    if (refs.size() != 2) return wrongArgs("2");
    const Value& a = refs[0].get();
    const Value& x = refs[1].get();
    BasicKind ka = basicKind(a), kx = basicKind(x);
    if (ka == BasicKind::kInvalid || ka == BasicKind::kBool || ka == BasicKind::kOther ||
        kx == BasicKind::kInvalid || kx == BasicKind::kBool || kx == BasicKind::kOther)
      return err("invalid type for comparison");
    // No conversion between int and float, so `lt 1 2.0` fails.
    if (ka != kx) return err("incompatible types for comparison");
    int c = 0;
    switch (ka) {
      case BasicKind::kInt: c = a.AsInt() < x.AsInt() ? -1 : a.AsInt() > x.AsInt() ? 1 : 0; break;
      case BasicKind::kFloat: c = a.AsFloat() < x.AsFloat() ? -1 : a.AsFloat() > x.AsFloat() ? 1 : 0; break;
      case BasicKind::kString: c = a.AsString().compare(x.AsString()); break;
      default: break;
    }
    bool nan = ka == BasicKind::kFloat && (a.AsFloat() != a.AsFloat() || x.AsFloat() != x.AsFloat());
    bool r = false;
    switch (b) {
      case Builtin::kLt: r = c < 0; break;
      case Builtin::kLe: r = c <= 0; break;
      case Builtin::kGt: r = c > 0; break;
      case Builtin::kGe: r = c >= 0; break;
      default: break;
    }
    // With a NaN operand `c` is 0, which would make le and ge true; every ordering is forced to
    // false instead.
    if (nan) r = false;
    out = Ref::Own(Value(r));
    return true;
  }
};

}  // namespace

// Each call builds its own Executor, which holds a leased scratch for the duration of the run.
std::expected<void, Error> Execute(const Body& body, const Value& data, Sink& sink, bool html,
                                   const BodyLookup& lookup, const ExecOptions& opts) {
  Executor e(sink, html, lookup, opts);
  return e.Run(body, data);
}

}  // namespace captcha::tmpl::internal
