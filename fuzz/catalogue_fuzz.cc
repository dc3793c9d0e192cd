// libFuzzer target for the translation file loader: arbitrary file names
// and contents go through Catalogue::AddTranslationFile on top of a loaded
// language. A refused file must leave the catalogue as it was; an accepted
// one is translated for every id it holds, with integer and text counts and
// template data, and loaded a second time (merging into itself).
//
// Input layout: FLAGS-BYTE, then NAME "\0" CONTENTS; without flag 1 the name
// is replaced by "de.all.json" so that most inputs reach the JSON reader.
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <string>

#include "fuzz_util.h"
#include "i18n/catalogue.h"

namespace {

using captcha::i18n::Catalogue;
using captcha::tmpl::Map;
using captcha::tmpl::Value;

constexpr std::string_view kBase =
    R"([{"id":"a","translation":"Hallo {{.Name}}"},)"
    R"({"id":"n","translation":{"one":"{{.Count}} Datei","other":"{{.Count}} Dateien"}}])";

// The ids a file names, read back with Boost.JSON: the "id" members of the
// list form, the keys of the map form.
std::vector<std::string> idsOf(std::string_view contents) {
  std::vector<std::string> ids;
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(contents, ec);
  if (ec) return ids;
  if (v.is_array()) {
    for (const auto& e : v.as_array()) {
      if (!e.is_object()) continue;
      if (const auto* id = e.as_object().if_contains("id"); id && id->is_string()) {
        ids.emplace_back(id->get_string());
      }
    }
  } else if (v.is_object()) {
    for (const auto& m : v.as_object()) ids.emplace_back(m.key());
  }
  return ids;
}

std::string state(const Catalogue& c) {
  std::string s;
  for (const std::string& tag : c.LanguageTags()) {
    const auto t = c.Tfunc(tag);
    s += tag + "|" + t("a", std::vector<Value>{Value(Map{{"Name", "X"}})}) + "|" +
         t("n", std::vector<Value>{Value(2)}) + "\n";
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned char flags = data[0];
  const std::string_view in = captcha::fuzz::text(data + 1, size - 1);
  const auto nul = in.find('\0');
  std::string name = "de.all.json";
  std::string_view contents = in;
  if (flags & 1) {
    name = std::string(in.substr(0, nul));
    contents = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
  }
  const std::string path = "locales/" + name;

  Catalogue c;
  FUZZ_CHECK(c.AddTranslationFile("locales/de.all.json", kBase).has_value());
  FUZZ_CHECK(c.AddTranslationFile("locales/en.all.json", "").has_value());
  const std::string before = state(c);

  const auto added = c.AddTranslationFile(path, contents);
  if (!added) {
    FUZZ_CHECK(!added.error().empty());
    FUZZ_CHECK(state(c) == before);
    return 0;
  }

  const std::vector<std::string> ids = idsOf(contents);
  const Map data_map{{"Name", Value(std::string(contents.substr(0, 16)))}, {"Count", 7}};
  const std::vector<std::vector<Value>> arg_sets = {
      {}, {Value(1)}, {Value(0)}, {Value(-3)}, {Value("1.50")}, {Value("abc")},
      {Value(2), Value(data_map)}, {Value(data_map)}, {Value(1.5)},
  };
  for (const std::string& tag : c.LanguageTags()) {
    const auto t = c.Tfunc(tag);
    for (const std::string& id : ids) {
      for (const auto& args : arg_sets) (void)t(id, args);
    }
  }
  // The same file again merges into itself and changes nothing.
  const std::string once = state(c);
  FUZZ_CHECK(c.AddTranslationFile(path, contents).has_value());
  FUZZ_CHECK(state(c) == once);
  return 0;
}
