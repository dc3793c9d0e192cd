/*
 * Implements the out-of-line parts of the template value: looking up a map member by key, Go-style
 * truthiness, printing through AppendValue, and the Go type names used in error texts.
 * PureFunction's call operator only forwards to the wrapped function.
 */
#include "tmpl/value.h"

#include <cstring>

namespace captcha::tmpl {

std::expected<Value, std::string> PureFunction::operator()(std::span<const Value> args) const {
  return call(args);
}

// The returned pointer points into the shared map, so it stays valid while any Value still holds
// that map.
const Value* Value::Find(std::string_view key) const {
  auto* m = std::get_if<MapPtr>(&v_);
  if (m == nullptr) return nullptr;
  const Map& map = **m;
  // Template data maps are small: comparing lengths first beats walking the
  // tree with full comparisons.
  if (map.size() <= 16) {
    for (const auto& [k, v] : map) {
      // Lengths are compared first so memcmp runs only on keys of equal size. Larger maps use find
      // with the transparent comparator, so no temporary std::string is built from key.
      if (k.size() == key.size() && std::memcmp(k.data(), key.data(), key.size()) == 0) return &v;
    }
    return nullptr;
  }
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

bool Value::Truth() const {
  switch (kind()) {
    case Kind::kNull:
    case Kind::kNoValue: return false;
    case Kind::kBool: return AsBool();
    case Kind::kInt: return AsInt() != 0;
    // -0.0 compares equal to 0 and counts as false; NaN compares unequal and counts as true.
    case Kind::kFloat: return AsFloat() != 0;
    case Kind::kString:
    case Kind::kSafe: return !AsString().empty();
    case Kind::kList: return !AsList().empty();
    case Kind::kMap: return !AsMap().empty();
    case Kind::kFunc: return true;
  }
  return false;
}

std::string Value::ToString() const {
  std::string out;
  AppendValue(out, *this);
  return out;
}

std::string_view Value::TypeName() const {
  switch (kind()) {
    case Kind::kNull:
    case Kind::kNoValue: return "<nil>";
    case Kind::kBool: return "bool";
    case Kind::kInt: return "int";
    case Kind::kFloat: return "float64";
    case Kind::kString: return "string";
    case Kind::kSafe:
      switch (safe_kind()) {
        case SafeKind::kHTML: return "template.HTML";
        case SafeKind::kHTMLAttr: return "template.HTMLAttr";
        case SafeKind::kJS: return "template.JS";
        case SafeKind::kJSStr: return "template.JSStr";
        case SafeKind::kCSS: return "template.CSS";
        case SafeKind::kURL: return "template.URL";
        case SafeKind::kSrcset: return "template.Srcset";
      }
      // Reached only if safe_kind() holds a value outside the listed enumerators.
      return "template.HTML";
    case Kind::kList: return "[]interface {}";
    case Kind::kMap: return "map[string]interface {}";
    case Kind::kFunc: return "func";
  }
  return "?";
}

}  // namespace captcha::tmpl
