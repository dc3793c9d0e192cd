// The contextual escaper (internal to the library).
//
// It follows the HTML, CSS, JS and URL state through a template's text and
// gives every action the escaping functions for the context it stands in.
// Each template is escaped per context in which it is called, into a copy of
// its parsed tree; the copies are kept and reused.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tmpl/node.h"

namespace captcha::tmpl::internal {

struct Context;

class Escaper {
 public:
  /// `templates` maps names to parsed templates; the map and its trees must
  /// outlive the escaper and stay unchanged.
  explicit Escaper(const std::map<std::string, Body, std::less<>>& templates);
  ~Escaper();

  /// Escapes the template `name` for the start of an HTML document, with
  /// everything it calls. Returns its escaped body (owned by the escaper) or
  /// the error text. On error nothing of this call is kept.
  /// Not thread-safe: callers serialise calls.
  const Body* EscapeEntry(std::string_view name, std::string& error);

 private:
  struct Derived;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace captcha::tmpl::internal
