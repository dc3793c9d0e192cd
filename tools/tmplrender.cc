// tmplrender: renders a page template set with sample data, so operators can
// check their templates before deploying them.
//
//   tmplrender DIR
//
// DIR holds layout.html, page.html and data.json (a JSON object). The set's
// root is "layout.html" with the layout's text; page.html is parsed into the
// set as "page.html"; the function T(locale, id, args...) returns
// "T[locale|id]". The output goes to standard output. On any parse, escape
// or execution error the tool prints "ERROR: " and the error and exits 1.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "tmpl/format.h"
#include "tmpl/template.h"

namespace {

using captcha::tmpl::List;
using captcha::tmpl::Map;
using captcha::tmpl::Value;

// A small JSON reader for the sample data: objects, arrays, strings,
// numbers (integers stay integers), true, false and null.
class JSONReader {
 public:
  // Keeps only a view, so the text must outlive the reader. The tool's data_text does.
  explicit JSONReader(std::string_view s) : s_(s) {}

  // Succeeds only when the whole input is one value followed by nothing but whitespace. A value
  // then trailing text, such as "{} x", is rejected.
  bool Read(Value& out, std::string& err) {
    if (!value(out, 0)) {
      err = err_.empty() ? "invalid JSON" : err_;
      return false;
    }
    skip();
    if (i_ != s_.size()) {
      err = "unexpected text after the JSON value";
      return false;
    }
    return true;
  }

 private:
  std::string_view s_;
  // Byte offset of the next unread character. It is shared by every method and reported in error
  // messages.
  size_t i_ = 0;
  std::string err_;

  // Skips only the four JSON whitespace characters; any other byte stops the skip.
  void skip() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  // Stores the message with the current offset in err_ and returns false, so callers can write
  // return fail(...).
  bool fail(std::string msg) {
    err_ = msg + " at byte " + std::to_string(i_);
    return false;
  }
  // Advances only on a full match, so "tru" leaves i_ in place and falls through to the number
  // path, which then reports "unexpected character".
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }
  // Builds the value four bits per digit, so "00e9" gives 0xE9. It advances i_ even when it fails,
  // but every caller then fails too.
  bool hex4(uint32_t& v) {
    if (i_ + 4 > s_.size()) return false;
    v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
      else return false;
    }
    return true;
  }
  // Expects i_ at the opening quote. Bytes below 0x20 are refused, while bytes of 0x80 and above
  // are copied unchanged, so UTF-8 text passes through as is.
  bool string(std::string& out) {
    if (i_ >= s_.size() || s_[i_] != '"') return fail("expected a string");
    ++i_;
    while (i_ < s_.size()) {
      char c = s_[i_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return fail("control character in string");
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (i_ >= s_.size()) break;
      char e = s_[i_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          uint32_t v;
          if (!hex4(v)) return fail("bad \\u escape");
          if (v >= 0xD800 && v <= 0xDBFF && s_.substr(i_, 2) == "\\u") {
            i_ += 2;
            uint32_t lo;
            if (!hex4(lo)) return fail("bad \\u escape");
            v = (lo >= 0xDC00 && lo <= 0xDFFF) ? 0x10000 + ((v - 0xD800) << 10) + (lo - 0xDC00) : 0xFFFD;
          }
          captcha::tmpl::AppendRune(out, v);
          break;
        }
        default: return fail("bad escape");
      }
    }
    return fail("unterminated string");
  }
  bool value(Value& out, int depth) {
    // Caps recursion at 100 nested arrays or objects, so deep input fails with a message instead
    // of exhausting the stack.
    if (depth > 100) return fail("nesting too deep");
    skip();
    if (i_ >= s_.size()) return fail("unexpected end");
    char c = s_[i_];
    if (c == '{') {
      ++i_;
      Map m;
      skip();
      if (i_ < s_.size() && s_[i_] == '}') {
        ++i_;
        out = Value(std::move(m));
        return true;
      }
      for (;;) {
        skip();
        std::string key;
        // After a comma this requires another key, so a trailing comma as in {"a":1,} fails with
        // "expected a string".
        if (!string(key)) return false;
        skip();
        if (i_ >= s_.size() || s_[i_] != ':') return fail("expected ':'");
        ++i_;
        Value v;
        if (!value(v, depth + 1)) return false;
        // A repeated key keeps its last value.
        m.insert_or_assign(std::move(key), std::move(v));
        skip();
        if (i_ < s_.size() && s_[i_] == ',') {
          ++i_;
          continue;
        }
        if (i_ < s_.size() && s_[i_] == '}') {
          ++i_;
          out = Value(std::move(m));
          return true;
        }
        return fail("expected ',' or '}'");
      }
    }
    if (c == '[') {
      ++i_;
      List l;
      skip();
      if (i_ < s_.size() && s_[i_] == ']') {
        ++i_;
        out = Value(std::move(l));
        return true;
      }
      for (;;) {
        Value v;
        // A trailing comma as in [1,] reaches the number path on ']' and fails with "unexpected
        // character".
        if (!value(v, depth + 1)) return false;
        l.push_back(std::move(v));
        skip();
        if (i_ < s_.size() && s_[i_] == ',') {
          ++i_;
          continue;
        }
        if (i_ < s_.size() && s_[i_] == ']') {
          ++i_;
          out = Value(std::move(l));
          return true;
        }
        return fail("expected ',' or ']'");
      }
    }
    if (c == '"') {
      std::string s;
      if (!string(s)) return false;
      out = Value(std::move(s));
      return true;
    }
    if (literal("true")) {
      out = Value(true);
      return true;
    }
    if (literal("false")) {
      out = Value(false);
      return true;
    }
    if (literal("null")) {
      out = Value();
      return true;
    }
    size_t start = i_;
    bool is_float = false;
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    // The scan is loose and takes any run of digits, '.', 'e', 'E', '+' and '-'. Validity is
    // decided below by requiring stoll or stod to use every character, so "1-2" fails as a bad
    // number.
    while (i_ < s_.size() && ((s_[i_] >= '0' && s_[i_] <= '9') || s_[i_] == '.' || s_[i_] == 'e' ||
                              s_[i_] == 'E' || s_[i_] == '+' || s_[i_] == '-')) {
      if (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E') is_float = true;
      ++i_;
    }
    std::string num(s_.substr(start, i_ - start));
    if (num.empty() || num == "-") return fail("unexpected character");
    try {
      size_t used = 0;
      if (!is_float) {
        // Input without '.', 'e' or 'E' stays an int64 ("12" gives 12), and "1e3" becomes the
        // double 1000. An integer beyond long long makes stoll throw, which is caught below as
        // "bad number" rather than read as a double.
        long long v = std::stoll(num, &used);
        if (used == num.size()) {
          out = Value(static_cast<int64_t>(v));
          return true;
        }
      }
      double d = std::stod(num, &used);
      if (used != num.size()) return fail("bad number");
      out = Value(d);
      return true;
    } catch (const std::exception&) {
      return fail("bad number");
    }
  }
};

// Reads the whole file as raw bytes and sets err only when the file cannot be opened.
bool readFile(const std::string& path, std::string& out, std::string& err) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    err = "open " + path + ": cannot read the file";
    return false;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

// Writes to standard output with no line end, and returns 1 so that main can return fail(...)
// directly.
int fail(const std::string& msg) {
  std::cout << "ERROR: " << msg << std::flush;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: tmplrender DIR\n"
                 "  renders DIR/layout.html with DIR/page.html and the data of DIR/data.json\n";
    return 2;
  }
  std::string dir = argv[1];
  std::string layout, page, data_text, err;
  // The reads short-circuit, so err holds the message of the first file that could not be opened.
  if (!readFile(dir + "/layout.html", layout, err) || !readFile(dir + "/page.html", page, err) ||
      !readFile(dir + "/data.json", data_text, err))
    return fail(err);
  Value data;
  if (!JSONReader(data_text).Read(data, err)) return fail("data.json: " + err);

  // The set is named after its root template, so Execute renders layout.html, which can then use
  // page.html.
  captcha::tmpl::Set set("layout.html");
  set.AddFuncs({{"T", [](std::span<const Value> args) -> std::expected<Value, std::string> {
                   // At least a locale and an id are required; any extra arguments are ignored.
                   if (args.size() < 2) return std::unexpected(std::string("T needs a locale and an id"));
                   return Value("T[" + args[0].ToString() + "|" + args[1].ToString() + "]");
                 }}});
  if (auto r = set.Parse("layout.html", layout); !r) return fail(r.error().message);
  if (auto r = set.Parse("page.html", page); !r) return fail(r.error().message);
  captcha::tmpl::StringSink out;
  // The page is rendered into a string sink and written only after Execute succeeds. An execution
  // error therefore prints only the error, never a partial page.
  if (auto r = set.Execute(out, data); !r) return fail(r.error().message);
  std::cout << out.out << std::flush;
  return 0;
}
