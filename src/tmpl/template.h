// Template sets: Go's text/template language with html/template's
// contextual auto-escaping, or without escaping in text mode.
//
// Typical use (pages):
//
//   tmpl::Set set("layout.html");
//   set.AddFuncs({{"T", translate}});
//   set.Parse("layout.html", layout_text);   // the root's body
//   set.Parse("index.html", page_text);      // its defines join the set
//   set.Escape();                            // optional: first Execute does it
//   tmpl::StringSink out;
//   set.Execute(out, data);                  // from any number of threads
//
// Typical use (translations):
//
//   tmpl::Set t("msg", tmpl::Mode::kText);
//   t.Parse("msg", "{{.Count}} files");
//   t.Execute(out, tmpl::Map{{"Count", 3}});
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tmpl/value.h"

namespace captcha::tmpl {

/// Where output goes, piece by piece, as it is produced.
class Sink {
 public:
  virtual ~Sink() = default;
  /// Writes one piece; returns false when the output cannot take more, which
  /// ends the execution with an Error of kind kWrite.
  virtual bool Write(std::string_view piece) = 0;
  /// A sink that does nothing but append every piece to one string, and
  /// never refuses, may return that string: an execution then appends to it
  /// directly instead of calling Write. The string must outlive the
  /// execution and nothing else may touch it meanwhile.
  virtual std::string* AppendTarget() { return nullptr; }
};

/// A sink that collects everything into a string.
class StringSink final : public Sink {
 public:
  bool Write(std::string_view piece) override {
    out.append(piece);
    return true;
  }
  std::string* AppendTarget() override { return &out; }
  std::string out;
};

struct Error {
  enum class Kind : uint8_t {
    kParse,   // the text does not parse (or the set was already executed)
    kEscape,  // the contextual escaper rejected the templates
    kExec,    // execution failed; output may have been written before
    kWrite,   // the sink refused output
  };
  Kind kind;
  /// "template: NAME:LINE: ..." for parse and execution errors,
  /// "html/template:NAME:LINE: ..." for escape errors.
  std::string message;
};

enum class Mode : uint8_t {
  kHTML,  // every action is escaped for the HTML context it stands in
  kText,  // no escaping
};

using FuncMap = std::map<std::string, Function, std::less<>>;

struct ExecOptions {
  /// Stop with an execution error after this many evaluation steps (nodes
  /// walked and commands run); 0 means no limit. For untrusted templates.
  uint64_t max_steps = 0;
};

/// Deepest nesting of {{template}} calls during execution.
inline constexpr int kMaxCallDepth = 1000;

/// A set of named templates that may call each other.
///
/// Building (AddFuncs, Parse) is not thread-safe and must finish before the
/// first Escape or Execute. After that the set is immutable, apart from the
/// one-time escaping that the first Execute of a template name performs
/// under the set's lock, and Execute may be called from many threads at once.
class Set {
 public:
  /// A set whose root template (what Execute runs) is `root_name`.
  explicit Set(std::string root_name, Mode mode = Mode::kHTML);
  ~Set();
  Set(const Set&) = delete;
  Set& operator=(const Set&) = delete;

  /// Adds functions that templates parsed afterwards may call. A name that is
  /// neither added nor built in is a parse error. An added function
  /// replaces a built-in of the same name.
  void AddFuncs(const FuncMap& funcs);

  /// Parses `text` as the file `name`: its top-level text becomes the
  /// template `name` and each {{define}} or {{block}} a template of its own.
  /// A template that already exists is replaced, unless the new body is empty
  /// or only white space. On error the set is unchanged. Fails once the set
  /// has been escaped or executed.
  std::expected<void, Error> Parse(std::string_view name, std::string_view text);

  /// Runs the contextual escaper for the root (Escape()) or the named
  /// template and everything they call; a no-op in text mode and when done
  /// before. The result, success or error, is kept: later calls return it.
  std::expected<void, Error> Escape() const;
  std::expected<void, Error> Escape(std::string_view name) const;

  /// Executes the root with `data` as dot and $. Output is written to `sink`
  /// as it is produced, so after an execution error part of it may have been
  /// written. `data` must stay unchanged during the call.
  std::expected<void, Error> Execute(Sink& sink, const Value& data, ExecOptions opts = {}) const;
  /// The same for the template `name`.
  std::expected<void, Error> ExecuteTemplate(Sink& sink, std::string_view name, const Value& data,
                                             ExecOptions opts = {}) const;

  /// True if a template of that name exists (empty ones included).
  bool Defined(std::string_view name) const;
  /// The names of all templates, sorted.
  std::vector<std::string> Names() const;
  const std::string& root_name() const;
  Mode mode() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// Escaping functions of the language, for callers that build output by hand.
std::string HTMLEscapeString(std::string_view s);  // the built-in "html"
std::string JSEscapeString(std::string_view s);    // the built-in "js"
std::string URLQueryEscape(std::string_view s);    // the built-in "urlquery"

}  // namespace captcha::tmpl
