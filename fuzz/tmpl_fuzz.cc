// libFuzzer target for the template language: random templates and data go
// through parsing, contextual escaping and execution, in HTML and text mode.
//
// Input layout: LAYOUT "\0" PAGE "\0" VALUE... ; the layout becomes the root
// "layout.html", the page is parsed into the same set, and the remaining
// "\0"-separated pieces become the data's string values (X0, X1, ...), next
// to a few fixed values of every kind.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tmpl/template.h"

namespace {

using captcha::tmpl::Function;
using captcha::tmpl::List;
using captcha::tmpl::Map;
using captcha::tmpl::Mode;
using captcha::tmpl::SafeKind;
using captcha::tmpl::Value;

// Discards output but stops runaway templates after 1 MiB.
class CappedSink final : public captcha::tmpl::Sink {
 public:
  bool Write(std::string_view piece) override {
    size_ += piece.size();
    return size_ <= (1u << 20);
  }

 private:
  size_t size_ = 0;
};

void run(Mode mode, std::string_view layout, std::string_view page, const Value& data) {
  captcha::tmpl::Set set("layout.html", mode);
  set.AddFuncs({{"T", [](std::span<const Value> args) -> std::expected<Value, std::string> {
                   if (args.size() < 2) return std::unexpected(std::string("T needs a locale and an id"));
                   return Value("T[" + args[0].ToString() + "|" + args[1].ToString() + "]");
                 }}});
  if (!set.Parse("layout.html", layout)) return;
  if (!set.Parse("page.html", page)) return;
  CappedSink sink;
  captcha::tmpl::ExecOptions opts{.max_steps = 200000};
  (void)set.Execute(sink, data, opts);
  // A second run reuses the escaped set.
  (void)set.ExecuteTemplate(sink, "page.html", data, opts);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(bytes), size);
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= in.size(); ++i) {
    if (i == in.size() || in[i] == '\0') {
      parts.push_back(in.substr(start, i - start));
      start = i + 1;
    }
  }
  std::string_view layout = parts[0];
  std::string_view page = parts.size() > 1 ? parts[1] : std::string_view();
  Map data{
      {"N", 42},
      {"F", 2.5},
      {"B", true},
      {"Nil", Value()},
      {"L", List{1, "two", Value(), List{3}}},
      {"M", Map{{"k", "v"}, {"n", 1}}},
      {"H", Value::Safe(SafeKind::kHTML, "<b>x</b>")},
      {"U", Value::Safe(SafeKind::kURL, "javascript:x")},
      {"J", Value::Safe(SafeKind::kJS, "a+b")},
      {"C", Value::Safe(SafeKind::kCSS, "color:red")},
      {"Fn", Function([](std::span<const Value> a) -> std::expected<Value, std::string> {
         return Value(static_cast<int64_t>(a.size()));
       })},
  };
  List xs;
  for (size_t i = 2; i < parts.size(); ++i) {
    data.insert_or_assign("X" + std::to_string(i - 2), Value(parts[i]));
    xs.push_back(Value(parts[i]));
  }
  data.insert_or_assign("Xs", Value(std::move(xs)));
  Value v(std::move(data));
  run(Mode::kHTML, layout, page, v);
  run(Mode::kText, layout, page, v);
  return 0;
}
