// The executor (internal to the library).
#pragma once

#include <expected>
#include <functional>
#include <string_view>

#include "tmpl/node.h"
#include "tmpl/template.h"

namespace captcha::tmpl::internal {

/// Finds the body of a template called by name (text mode); nullptr if none.
using BodyLookup = std::function<const Body*(std::string_view name)>;

/// Executes `body` with `data` as dot and $. In HTML mode (`html`), actions
/// are printed through their escapers and {{template}} nodes must have been
/// linked to their bodies by the escaper; otherwise calls go through
/// `lookup`. Thread-safe as long as the bodies are not changed meanwhile.
std::expected<void, Error> Execute(const Body& body, const Value& data, Sink& sink, bool html,
                                   const BodyLookup& lookup, const ExecOptions& opts);

}  // namespace captcha::tmpl::internal
