/*
 * Implements template sets. Parse runs the internal parser and stores each resulting tree in a
 * name-keyed map of bodies, and the first Escape or Execute freezes the set so later Parse calls
 * fail. In HTML mode each entry name is escaped once, on demand, by one lazily created Escaper.
 * The outcome, either a body or an error message, is cached per name under a shared mutex, and the
 * root's escaped body is also published through an atomic pointer so it can be read without the
 * lock. Text mode skips escaping and runs the parsed bodies directly, resolving {{template}} calls
 * through a lookup over the map.
 */
#include "tmpl/template.h"

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "tmpl/escape.h"
#include "tmpl/escapers.h"
#include "tmpl/exec.h"
#include "tmpl/parse.h"

namespace captcha::tmpl {

using internal::Body;

struct Set::Impl {
  // Constant after construction.
  std::string root;
  Mode mode;

  // Written only while building (before the set is frozen).
  FuncMap funcs;
  // The transparent comparator lets lookups take a string_view without building a std::string.
  std::map<std::string, Body, std::less<>> templates;

  // Set by the first Escape or Execute; Parse is refused afterwards.
  std::atomic<bool> frozen{false};

  // The escaped root, published once escaping succeeded.
  std::atomic<const Body*> root_body{nullptr};

  // Guarded by mu: the escaper with its escaped copies, and the outcome of
  // escaping each entry name.
  mutable std::shared_mutex mu;
  std::unique_ptr<internal::Escaper> escaper;
  struct Entry {
    const Body* body = nullptr;
    std::string error;
  };
  // Failures are cached too, so a name whose escaping failed is not escaped again and every later
  // call returns the same error.
  std::map<std::string, Entry, std::less<>> entries;

  // Returns the escaped body for `name`, escaping it on first use.
  std::expected<const Body*, Error> escaped(std::string_view name) {
    // Freezing comes first, so Parse is refused after any escape attempt, including one that fails
    // or names an undefined template.
    frozen.store(true, std::memory_order_release);
    {
      // Fast path: most calls find the cached entry under a shared lock that many threads can hold
      // at once.
      std::shared_lock lock(mu);
      if (auto it = entries.find(name); it != entries.end()) return result(it->second);
    }
    std::unique_lock lock(mu);
    // Check again under the exclusive lock, because another thread may have escaped the same name
    // between releasing the shared lock and taking this one.
    if (auto it = entries.find(name); it != entries.end()) return result(it->second);
    Entry e;
    if (!templates.contains(name)) {
      e.error = fmt::format("html/template: \"{}\" is undefined", name);
    } else {
      // The escaper is built from the whole template map on first need and then reused, so later
      // entry names share its escaped copies.
      if (!escaper) escaper = std::make_unique<internal::Escaper>(templates);
      e.body = escaper->EscapeEntry(name, e.error);
    }
    // The key needs an owned string. The returned reference stays valid because std::map never
    // moves its nodes.
    auto& stored = entries[std::string(name)] = std::move(e);
    // Only a successful root result is published; a failed root keeps going through the locked
    // path and gets its cached error.
    if (name == root && stored.body != nullptr) root_body.store(stored.body, std::memory_order_release);
    return result(stored);
  }

  static std::expected<const Body*, Error> result(const Entry& e) {
    if (e.body == nullptr) return std::unexpected(Error{Error::Kind::kEscape, e.error});
    return e.body;
  }

  std::expected<void, Error> execute(Sink& sink, std::string_view name, const Value& data,
                                     const ExecOptions& opts) {
    const Body* body = nullptr;
    if (mode == Mode::kHTML) {
      // The root can be served by an acquire load with no lock once an earlier call has published
      // it; any other name takes the locked path.
      if (name == root) body = root_body.load(std::memory_order_acquire);
      if (body == nullptr) {
        auto b = escaped(name);
        if (!b) return std::unexpected(b.error());
        body = *b;
      }
      return internal::Execute(*body, data, sink, true, nullptr, opts);
    }
    // Text mode never reaches escaped(), so it freezes the set here.
    frozen.store(true, std::memory_order_release);
    auto it = templates.find(name);
    if (it == templates.end())
      return std::unexpected(Error{Error::Kind::kExec, fmt::format("template: no template \"{}\" associated with template \"{}\"", name, root)});
    // Resolves {{template}} names against the unescaped map and returns null for an unknown name.
    internal::BodyLookup lookup = [this](std::string_view n) -> const Body* {
      auto t = templates.find(n);
      return t == templates.end() ? nullptr : &t->second;
    };
    return internal::Execute(it->second, data, sink, false, lookup, opts);
  }
};

Set::Set(std::string root_name, Mode mode) : impl_(std::make_unique<Impl>()) {
  impl_->root = std::move(root_name);
  impl_->mode = mode;
}

Set::~Set() = default;

void Set::AddFuncs(const FuncMap& funcs) {
  // A name added again overwrites the earlier function.
  for (const auto& [name, f] : funcs) impl_->funcs[name] = f;
}

std::expected<void, Error> Set::Parse(std::string_view name, std::string_view text) {
  if (impl_->frozen.load(std::memory_order_acquire)) {
    return std::unexpected(
        Error{Error::Kind::kParse, fmt::format("template: {}: cannot Parse after Execute", name)});
  }
  // The whole text is parsed before the map is touched, so a parse error leaves every existing
  // template in place.
  auto trees = internal::Parse(name, text, impl_->funcs);
  if (!trees) return std::unexpected(Error{Error::Kind::kParse, std::move(trees.error())});
  for (auto& t : *trees) {
    auto it = impl_->templates.find(t.name);
    // An empty definition never replaces an existing one.
    if (it != impl_->templates.end() && internal::IsEmptyTree(*t.root)) continue;
    Body b;
    b.name = t.name;
    b.file_name = std::string(name);
    b.root = std::move(t.root);
    impl_->templates.insert_or_assign(t.name, std::move(b));
  }
  return {};
}

std::expected<void, Error> Set::Escape() const { return Escape(impl_->root); }

std::expected<void, Error> Set::Escape(std::string_view name) const {
  // Text mode has nothing to escape; it only freezes the set.
  if (impl_->mode == Mode::kText) {
    impl_->frozen.store(true, std::memory_order_release);
    return {};
  }
  auto b = impl_->escaped(name);
  if (!b) return std::unexpected(b.error());
  return {};
}

std::expected<void, Error> Set::Execute(Sink& sink, const Value& data, ExecOptions opts) const {
  return impl_->execute(sink, impl_->root, data, opts);
}

std::expected<void, Error> Set::ExecuteTemplate(Sink& sink, std::string_view name, const Value& data,
                                                ExecOptions opts) const {
  return impl_->execute(sink, name, data, opts);
}

bool Set::Defined(std::string_view name) const { return impl_->templates.contains(name); }

std::vector<std::string> Set::Names() const {
  std::vector<std::string> names;
  for (const auto& [name, b] : impl_->templates) names.push_back(name);
  return names;
}

const std::string& Set::root_name() const { return impl_->root; }

Mode Set::mode() const { return impl_->mode; }

std::string HTMLEscapeString(std::string_view s) {
  std::string out;
  internal::AppendHTMLEscaped(out, s);
  return out;
}

std::string JSEscapeString(std::string_view s) {
  std::string out;
  internal::AppendJSEscaped(out, s);
  return out;
}

std::string URLQueryEscape(std::string_view s) {
  std::string out;
  internal::AppendQueryEscaped(out, s);
  return out;
}

}  // namespace captcha::tmpl
