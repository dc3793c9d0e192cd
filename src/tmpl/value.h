// The values that templates work on: null, booleans, integers, floats,
// strings, typed "safe" strings, lists, string-keyed maps and callables.
#pragma once

#include <compare>
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace captcha::tmpl {

/// The kinds of trusted content a string may carry. A value of a safe kind
/// is inserted without escaping where that kind of content is safe (HTML in
/// HTML text, URL in a URL attribute, ...) and escaped as plain text
/// elsewhere. Only trusted code should make safe values.
enum class SafeKind : uint8_t { kHTML, kHTMLAttr, kJS, kJSStr, kCSS, kURL, kSrcset };

class Value;
using List = std::vector<Value>;
/// Maps iterate in byte order of their keys.
using Map = std::map<std::string, Value, std::less<>>;
/// A function callable from templates. It receives the evaluated arguments
/// and returns a value or an error text ("error calling NAME: TEXT" is then
/// the execution error). Functions must be safe to call from many threads at
/// once when the template set is executed concurrently.
using Function = std::function<std::expected<Value, std::string>(std::span<const Value> args)>;

/// A function whose result depends on its arguments alone: called again with
/// equal arguments it returns the same result, and it has no other effect.
/// Registered wrapped in this type (funcs["T"] = tmpl::PureFunction{f}), it
/// lets the executor reuse the printed output of an action that is one call
/// of it with texts, numbers, booleans or nil as arguments, instead of
/// calling it again (a bounded memo per thread). The function must stay pure
/// for as long as a set that holds it lives.
struct PureFunction {
  Function call;
  std::expected<Value, std::string> operator()(std::span<const Value> args) const;
};

/// An immutable value. Copies are cheap for lists, maps and functions (they
/// share their contents); strings are copied.
class Value {
 public:
  enum class Kind : uint8_t {
    kNull,     // nil
    kNoValue,  // the result of a missing map key; prints as "<no value>"
    kBool,
    kInt,
    kFloat,
    kString,
    kSafe,
    kList,
    kMap,
    kFunc,
  };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Value(T i) : v_(static_cast<int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(List list) : v_(std::make_shared<const List>(std::move(list))) {}
  Value(Map map) : v_(std::make_shared<const Map>(std::move(map))) {}
  Value(Function f) : v_(std::make_shared<const Function>(std::move(f))) {}

  /// A string of trusted content of the given kind.
  static Value Safe(SafeKind kind, std::string text) {
    Value v;
    v.v_ = SafeString{kind, std::move(text)};
    return v;
  }
  static Value NoValue() {
    Value v;
    v.v_ = NoValueTag{};
    return v;
  }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }

  /// Accessors; each requires the matching kind (checked with assert-like
  /// std::get, which throws std::bad_variant_access otherwise).
  bool AsBool() const { return std::get<bool>(v_); }
  int64_t AsInt() const { return std::get<int64_t>(v_); }
  double AsFloat() const { return std::get<double>(v_); }
  /// The text of a string or of a safe string.
  const std::string& AsString() const {
    if (auto* s = std::get_if<SafeString>(&v_)) return s->text;
    return std::get<std::string>(v_);
  }
  SafeKind safe_kind() const { return std::get<SafeString>(v_).kind; }
  const List& AsList() const { return *std::get<ListPtr>(v_); }
  const Map& AsMap() const { return *std::get<MapPtr>(v_); }
  const Function& AsFunc() const { return *std::get<FuncPtr>(v_); }

  /// True for a string or a safe string.
  bool is_text() const { return kind() == Kind::kString || kind() == Kind::kSafe; }

  /// The member `key` of a map, or nullptr (also for values that are not maps).
  const Value* Find(std::string_view key) const;

  /// Go's truth: false, 0, 0.0, nil, no value and empty strings, lists and
  /// maps are false; everything else is true.
  bool Truth() const;

  /// The value as Go's fmt.Sprint prints it ("<nil>", "[a b]", "map[k:v]").
  std::string ToString() const;

  /// The type name used in error texts and %T-like output ("string", "int").
  std::string_view TypeName() const;

 private:
  struct NoValueTag {
    bool operator==(const NoValueTag&) const = default;
  };
  struct SafeString {
    SafeKind kind;
    std::string text;
  };
  using ListPtr = std::shared_ptr<const List>;
  using MapPtr = std::shared_ptr<const Map>;
  using FuncPtr = std::shared_ptr<const Function>;
  // The order of the alternatives follows Kind.
  std::variant<std::monostate, NoValueTag, bool, int64_t, double, std::string, SafeString, ListPtr,
               MapPtr, FuncPtr>
      v_;
};

/// Appends `v` as Go's fmt.Sprint would print it.
void AppendValue(std::string& out, const Value& v);

}  // namespace captcha::tmpl
