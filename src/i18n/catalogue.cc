/*
 * Loads translation files into per-language maps of texts and turns a language preference into a
 * Translator that looks texts up. A file is read (readFile), its language is taken from the base
 * name, and its JSON is parsed whole (parseJSON). The JSON is then turned into entries by the list
 * or map form, through newEntry and newText. Only after the language and every entry are valid are
 * the plural rule cached, the entries merged into the language's map and the fallback index
 * updated, so a refused file changes nothing. Tfunc then picks a loaded set and rule, and
 * Translator::operator() chooses a text by plural category and renders it, giving back the id when
 * it finds none.
 */
#include "i18n/catalogue.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>
#include <cerrno>
#include <cstring>

#include "log/quote.h"
#include "tmpl/template.h"

namespace captcha::i18n {
namespace {

namespace json = boost::json;

// ---- Reading and parsing JSON ---------------------------------------------

std::expected<std::string, std::string> readFile(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from leaking into programs started by exec.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is retried rather than treated as a failure.
      if (errno == EINTR) continue;
      // errno is saved before close, which may overwrite it, so the message names the read's own
      // error.
      const int err = errno;
      ::close(fd);
      return std::unexpected(fmt::format("read {}: {}", path, std::strerror(err)));
    }
    // Zero bytes means end of file; until then the loop appends chunks of up to 16 KiB.
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// "line L, column C" of a byte offset (both counted from 1, columns in bytes).
std::string position(std::string_view text, std::size_t offset) {
  // Offsets past the end are clamped, so an offset equal to the size names the position just after
  // the last byte.
  offset = std::min(offset, text.size());
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return fmt::format("line {}, column {}", line, column);
}

// Parses one complete JSON text; the error names what went wrong and where.
std::expected<json::value, std::string> parseJSON(std::string_view text) {
  json::stream_parser parser;
  boost::system::error_code ec;
  // write_some stops after the first complete value, so `used` counts the bytes it consumed; on a
  // syntax error it marks where parsing stopped, which becomes the reported position.
  const std::size_t used = parser.write_some(text.data(), text.size(), ec);
  if (ec) return std::unexpected(fmt::format("{} at {}", ec.message(), position(text, used)));
  // Bytes left over mean a second value follows, as in "[] []", where used is 3.
  if (used < text.size()) {
    return std::unexpected(
        fmt::format("unexpected data after the top-level value at {}", position(text, used)));
  }
  // finish reports a value that never completed, such as white space only, which write_some alone
  // accepts as possibly continuing.
  parser.finish(ec);
  if (ec) return std::unexpected(fmt::format("{} at {}", ec.message(), position(text, used)));
  return parser.release();
}

// Names a JSON kind for messages; the three numeric kinds all read "number".
std::string_view kindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "bool";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return "number";
    case json::kind::string:
      return "string";
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "object";
  }
  // Reached only for a kind outside the listed enumerators.
  return "value";
}

// A JSON value as a template value, for printing an entry and naming a
// value's type in messages. Numbers are floats, as in any JSON reader that
// does not know the expected type.
tmpl::Value toValue(const json::value& v) {
  // Arrays and objects are converted element by element through recursion; insert_or_assign means
  // a repeated key keeps its last value.
  switch (v.kind()) {
    case json::kind::null:
      return nullptr;
    case json::kind::bool_:
      return v.get_bool();
    case json::kind::int64:
      // Integers become doubles too, which is why a value such as 3 is named float64 in error
      // messages.
      return static_cast<double>(v.get_int64());
    case json::kind::uint64:
      return static_cast<double>(v.get_uint64());
    case json::kind::double_:
      return v.get_double();
    case json::kind::string:
      return std::string_view(v.get_string());
    case json::kind::array: {
      tmpl::List list;
      for (const json::value& e : v.get_array()) list.push_back(toValue(e));
      return list;
    }
    case json::kind::object: {
      tmpl::Map map;
      for (const auto& m : v.get_object())
        map.insert_or_assign(std::string(m.key()), toValue(m.value()));
      return map;
    }
  }
  return nullptr;
}

std::string typeName(const json::value* v) {
  // Null stands for an absent key and prints as "<nil>"; otherwise the name comes from the
  // converted template value.
  return v == nullptr ? "<nil>" : std::string(toValue(*v).TypeName());
}

// ---- Entries --------------------------------------------------------------

struct Entry {
  std::string id;
  Translation translation;
};

// Only a source containing "{{" is parsed, as a template set named after the id; any other source
// stays plain with compiled null.
std::expected<Text, std::string> newText(std::string_view id, std::string_view source) {
  Text text{std::string(source), nullptr};
  if (source.find("{{") != std::string_view::npos) {
    auto set = std::make_shared<tmpl::Set>(std::string(id), tmpl::Mode::kText);
    if (auto parsed = set->Parse(id, source); !parsed)
      return std::unexpected(parsed.error().message);
    text.compiled = std::move(set);
  }
  return text;
}

// Builds the translation of one entry, or gives the reason it has none.
std::expected<Entry, std::string> newEntry(const json::value* id, const json::value* translation) {
  // A non-string id, such as 7, is reported as missing, the same as an absent one.
  if (id == nullptr || !id->is_string()) return std::unexpected(R"(missing "id" key)");
  Entry entry{std::string(id->get_string()), {}};
  // An explicit null translation is treated the same as an absent key.
  if (translation == nullptr || translation->is_null()) {
    return std::unexpected(R"(missing "translation" key)");
  }
  if (translation->is_string()) {
    auto text = newText(entry.id, translation->get_string());
    if (!text) return std::unexpected(text.error());
    // A single translation lives only in the kOther slot, which Translator reads whenever plural
    // is false.
    entry.translation.texts[static_cast<int>(Plural::kOther)] = std::move(*text);
    return entry;
  }
  if (!translation->is_object()) {
    return std::unexpected(
        fmt::format(R"(unsupported type for "translation" key {})", typeName(translation)));
  }
  // Any object, even an empty one, makes a plural translation; categories it does not name stay
  // empty optionals.
  entry.translation.plural = true;
  for (const auto& member : translation->get_object()) {
    // Keys must be known plural category names; the first unknown one, in member order, refuses
    // the entry.
    const std::optional<Plural> category = pluralFromName(member.key());
    if (!category) {
      return std::unexpected(
          fmt::format("invalid plural category {}", std::string_view(member.key())));
    }
    if (!member.value().is_string()) {
      return std::unexpected(
          fmt::format(R"(plural category "{}" has value of type {}; expected string)",
                      pluralName(*category), typeName(&member.value())));
    }
    auto text = newText(entry.id, member.value().get_string());
    if (!text) return std::unexpected(text.error());
    entry.translation.texts[static_cast<int>(*category)] = std::move(*text);
  }
  return entry;
}

// The message ends with the offending entry printed as a template value, after a newline.
std::string entryError(std::size_t index, std::string_view reason, const tmpl::Value& entry) {
  return fmt::format("unable to parse translation #{} because {}\n{}", index, reason,
                     entry.ToString());
}

// The list form: [{"id": ..., "translation": ...}, ...].
std::expected<std::vector<Entry>, std::string> listEntries(std::string_view path,
                                                           const json::array& list) {
  std::vector<Entry> entries;
  entries.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    // Only "id" and "translation" are looked up in each element; other keys such as "description"
    // are ignored.
    const json::object* object = list[i].if_object();
    if (object == nullptr) {
      return std::unexpected(
          fmt::format("failed to unmarshal {}: element {} of the list is {}, not an object", path,
                      i, kindName(list[i])));
    }
    auto entry = newEntry(object->if_contains("id"), object->if_contains("translation"));
    // The index in the message is the element's position in the list, counted from 0.
    if (!entry) return std::unexpected(entryError(i, entry.error(), toValue(list[i])));
    entries.push_back(std::move(*entry));
  }
  return entries;
}

// The map form: {"id": {"category": "text", ...}, ...}. An inner object with
// only "other" is a single translation.
std::expected<std::vector<Entry>, std::string> mapEntries(std::string_view path,
                                                          const json::object& map) {
  std::vector<Entry> entries;
  entries.reserve(map.size());
  // i counts members in the object's order and numbers the entry in error messages.
  std::size_t i = 0;
  for (const auto& member : map) {
    const json::object* inner = member.value().if_object();
    if (inner == nullptr) {
      return std::unexpected(
          fmt::format("failed to unmarshal {}: the value of {} is {}, not an object", path,
                      log::Quote(member.key()), kindName(member.value())));
    }
    // The member's key is wrapped as a JSON string so newEntry can take it like a list-form id.
    const json::value id(member.key());
    std::expected<Entry, std::string> entry;
    // With one member: if it is "other", its value alone is the translation, giving a single text;
    // if it is another category, other is null and newEntry reports a missing translation key.
    if (inner->size() == 1) {
      const json::value* other = inner->if_contains("other");
      // A non-string "other" is reported here because newEntry would call it an unsupported
      // translation type instead.
      if (other != nullptr && !other->is_string()) {
        entry = std::unexpected(fmt::format(
            R"(plural category "other" has value of type {}; expected string)", typeName(other)));
      } else {
        // A lone category other than "other" leaves the entry without text.
        entry = newEntry(&id, other);
      }
    } else {
      // Zero or several members reach newEntry as an object, making a plural translation; an empty
      // object gives one with no texts.
      entry = newEntry(&id, &member.value());
    }
    if (!entry) {
      // The entry is shown as a one-member map of its key and value.
      return std::unexpected(entryError(
          i, entry.error(), tmpl::Map{{std::string(member.key()), toValue(member.value())}}));
    }
    entries.push_back(std::move(*entry));
    ++i;
  }
  return entries;
}

std::expected<std::vector<Entry>, std::string> parseEntries(std::string_view path,
                                                            std::string_view contents) {
  // Empty contents give no entries but still add the language; white space alone is not empty and
  // fails in parseJSON.
  if (contents.empty()) return std::vector<Entry>{};
  auto doc = parseJSON(contents);
  if (!doc) return std::unexpected(fmt::format("failed to unmarshal {}: {}", path, doc.error()));
  // The form is chosen by the first byte, not by the parsed kind, so a list preceded by white
  // space reaches the object check and is refused.
  if (contents.front() == '[') return listEntries(path, doc->get_array());
  // Anything else must be an object, even a list that white space or a
  // byte-order mark precedes.
  if (!doc->is_object()) {
    return std::unexpected(fmt::format(
        "failed to unmarshal {}: the top-level value is {}, not an object", path, kindName(*doc)));
  }
  return mapEntries(path, doc->get_object());
}

void merge(TranslationMap& translations, Entry&& entry) {
  // try_emplace leaves its arguments untouched when the id exists, so entry.translation is still
  // whole below.
  auto [it, inserted] = translations.try_emplace(std::move(entry.id), std::move(entry.translation));
  if (inserted) return;
  Translation& current = it->second;
  Translation& later = entry.translation;
  // A translation of the other kind replaces the current one whole, with all its slots.
  if (current.plural != later.plural) {
    current = std::move(later);
    return;
  }
  // Same kind: each slot the later translation fills with a non-empty source replaces the current
  // one; empty or absent slots keep the earlier text, so "alt" followed by "" stays "alt".
  for (int i = 0; i < kPluralCount; ++i) {
    if (later.texts[i] && !later.texts[i]->source.empty())
      current.texts[i] = std::move(later.texts[i]);
  }
}

// Formats tags as "[de en]" for the multiple-languages error.
std::string tagList(const std::vector<Language>& languages) {
  std::string out = "[";
  for (std::size_t i = 0; i < languages.size(); ++i) {
    if (i > 0) out += ' ';
    out += languages[i].tag;
  }
  return out + "]";
}

// Only an integer count or a text count is given to the rule; a missing rule, a missing count or
// any other kind gives no category.
std::optional<Plural> categoryOf(const PluralRule* rule, const tmpl::Value* count) {
  if (rule == nullptr || count == nullptr) return std::nullopt;
  if (count->kind() == tmpl::Value::Kind::kInt) return rule->Select(count->AsInt());
  if (count->is_text()) return rule->Select(std::string_view(count->AsString()));
  return std::nullopt;
}

}  // namespace

// ---- Translator -----------------------------------------------------------

std::string Translator::operator()(std::string_view id, std::span<const tmpl::Value> args) const {
  // With no language chosen, or an id not in the set, the id itself is the result.
  if (translations_ == nullptr) return std::string(id);
  const auto it = translations_->find(id);
  if (it == translations_->end()) return std::string(id);
  const Translation& translation = it->second;

  const tmpl::Value* count = nullptr;
  const tmpl::Value* data = nullptr;
  // The first argument is the count only when it is an integer or a text; anything else, such as a
  // float or a map, is data.
  const bool counted =
      !args.empty() && (args[0].kind() == tmpl::Value::Kind::kInt || args[0].is_text());
  if (counted) {
    count = &args[0];
    if (args.size() > 1) data = &args[1];
  } else if (!args.empty()) {
    data = &args[0];
    // Without a count argument, the data's "Count" member, if there is one, serves as the count.
    count = data->Find("Count");
  }

  const Text* text = nullptr;
  if (!translation.plural) {
    // A single translation always has its kOther slot filled by newEntry.
    text = &*translation.texts[static_cast<int>(Plural::kOther)];
  } else if (const std::optional<Plural> category = categoryOf(rule_, count)) {
    if (const auto& t = translation.texts[static_cast<int>(*category)]) text = &*t;
  }
  if (text == nullptr) return std::string(id);

  std::string out;
  if (text->compiled == nullptr) {
    // A plain text is returned as written, whatever the arguments.
    out = text->source;
  } else {
    tmpl::Value root;
    if (counted) {
      tmpl::Map members;
      // With a count, the root is a fresh map: the data's members if the data is a map, else none,
      // plus Count, which replaces any Count the data had; count 5 with data true gives root
      // map[Count:5].
      if (data != nullptr && data->kind() == tmpl::Value::Kind::kMap) members = data->AsMap();
      members.insert_or_assign("Count", *count);
      root = tmpl::Value(std::move(members));
    } else if (data != nullptr) {
      // Without a count the data is the root as it is, even when not a map; with no arguments the
      // root keeps its default value.
      root = *data;
    }
    tmpl::StringSink sink;
    auto done = text->compiled->Execute(sink, root);
    // A failed execution yields its error message in place of the text.
    out = done ? std::move(sink.out) : std::move(done.error().message);
  }
  // An empty rendering, such as an if whose condition is false, gives the id.
  if (out.empty()) return std::string(id);
  return out;
}

// ---- Catalogue ------------------------------------------------------------

Catalogue::Catalogue() = default;
Catalogue::~Catalogue() = default;
// Loaded and PluralRule sit behind unique_ptr, so moving the maps keeps the addresses that
// Translators and fallback_ hold.
Catalogue::Catalogue(Catalogue&&) noexcept = default;
Catalogue& Catalogue::operator=(Catalogue&&) noexcept = default;

std::expected<void, std::string> Catalogue::LoadTranslationFile(const std::string& path) {
  auto contents = readFile(path);
  if (!contents) return std::unexpected(contents.error());
  return AddTranslationFile(path, *contents);
}

std::expected<void, std::string> Catalogue::AddTranslationFile(std::string_view path,
                                                               std::string_view contents) {
  // Only the base name after the last "/" names the language.
  const std::size_t slash = path.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Exactly one language must be found in the base name; "de.en.all.json" gives two and is
  // refused.
  std::vector<Language> languages = parseLanguages(base);
  if (languages.empty())
    return std::unexpected(fmt::format("no language found in {}", log::Quote(base)));
  if (languages.size() > 1) {
    return std::unexpected(fmt::format("multiple languages found in filename {}: {}; expected one",
                                       log::Quote(base), tagList(languages)));
  }
  Language& language = languages.front();

  // Entries are parsed and checked before any member is touched, so an error leaves the catalogue
  // as it was.
  auto entries = parseEntries(path, contents);
  if (!entries) return std::unexpected(entries.error());

  // A plural rule is built once per language code and shared by every tag with that code.
  if (!rules_.contains(language.code)) {
    auto rule = PluralRule::ForCode(language.code);
    if (!rule) return std::unexpected(rule.error());
    rules_.emplace(language.code, std::move(*rule));
  }

  auto it = languages_.find(language.tag);
  if (it == languages_.end()) {
    // Loaded is heap-allocated so its address stays fixed for fallback_ and for Translators.
    auto loaded = std::make_unique<Loaded>();
    loaded->language = language;
    it = languages_.emplace(language.tag, std::move(loaded)).first;
  }
  Loaded& loaded = *it->second;
  // Entries merge in file order, so a later entry with the same id in one file acts like one from
  // a later file.
  for (Entry& entry : *entries) merge(loaded.translations, std::move(entry));

  // This language now answers for every prefix of its tag.
  const std::string& tag = loaded.language.tag;
  // Example: "zh-Hant-TW" registers "zh", then "zh-Hant", then the full tag; insert_or_assign
  // makes the last loaded language claiming a prefix its owner, as pt-PT after pt-BR takes "pt".
  for (std::size_t dash = tag.find('-'); dash != std::string::npos;
       dash = tag.find('-', dash + 1)) {
    fallback_.insert_or_assign(tag.substr(0, dash), &loaded);
  }
  fallback_.insert_or_assign(tag, &loaded);
  return {};
}

std::vector<std::string> Catalogue::LanguageTags() const {
  std::vector<std::string> tags;
  tags.reserve(languages_.size());
  // languages_ is an ordered map, so tags come out in byte order.
  for (const auto& [tag, loaded] : languages_) tags.push_back(tag);
  return tags;
}

const Catalogue::Loaded* Catalogue::own(std::string_view tag) const {
  const auto it = languages_.find(tag);
  return it == languages_.end() ? nullptr : it->second.get();
}

Translator Catalogue::Tfunc(std::string_view preference) const {
  // Languages are tried in preference order; the first whose own set or fallback set is non-empty
  // wins.
  for (const Language& language : parseLanguages(preference)) {
    const Loaded* mine = own(language.tag);
    // fallback_ holds only prefixes of loaded tags and the tags themselves, so a preference longer
    // than every loaded tag, like "de-DE" against "de", finds nothing here.
    const auto via = fallback_.find(language.tag);
    const Loaded* other = via == fallback_.end() ? nullptr : via->second;
    const bool has = (mine != nullptr && !mine->translations.empty()) ||
                     (other != nullptr && !other->translations.empty());
    if (!has) continue;
    const auto rule = rules_.find(language.code);
    // A language loaded itself uses its own set even when that set is empty and only the fallback
    // set has texts; the rule comes from the preference's code.
    return Translator(mine != nullptr ? &mine->translations : &other->translations,
                      rule == rules_.end() ? nullptr : rule->second.get());
  }
  // No language qualified: a default Translator, whose found() is false.
  return {};
}

}  // namespace captcha::i18n
