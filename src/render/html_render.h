// The page template registry: one template set per page, each made of the
// shared layout and the page's own file, read and parsed once at start-up.
// Read-only afterwards; rendering is safe from many threads at once.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"
#include "tmpl/template.h"

namespace captcha::render {

/// A start-up failure: `exit_status` 2 for a template that cannot be read or
/// parsed (the text is printed after "panic: "), 1 for the fatal Add errors.
struct StartupError {
  int exit_status;
  std::string message;
};

class HTMLRender {
 public:
  std::map<std::string, std::shared_ptr<const tmpl::Set>, std::less<>> Templates;
  std::string TemplatesDir;  // cleaned
  std::string Layout;        // "layout"
  std::string Ext;           // ".html"
  tmpl::FuncMap TemplateFuncMap;

  /// Loads every page <TemplatesDir>/<dir>/<name><Ext> with the layout
  /// <TemplatesDir>/<Layout><Ext>, in byte order. A missing templates
  /// directory or a malformed pattern gives an empty registry.
  std::expected<void, StartupError> Init();

  /// The page name of a page file: "templates/index/index.html" gives
  /// "index/index".
  std::string getRenderName(std::string_view file) const;

  /// Builds the set of one page from its files (layout first) and registers
  /// it under `name`.
  std::expected<std::shared_ptr<const tmpl::Set>, StartupError> AddFromFiles(
      std::string_view name, const std::vector<std::string>& files);

  /// Registers `set` under `name`, replacing any set of that name. Errors:
  /// "template can not be nil", "template name cannot be empty".
  std::expected<void, StartupError> Add(std::string_view name, std::shared_ptr<const tmpl::Set> set);

  /// A renderer of one page with its data.
  class Renderer {
   public:
    /// Sets Content-Type "text/html; charset=utf-8" unless one is set.
    void WriteContentType(http::Response& response) const;
    /// Sets the content type, then executes the page's root into the body as
    /// the output is produced. The error names what failed; part of the
    /// page may have been written before it.
    std::expected<void, std::string> Render(http::Response& response) const;

   private:
    friend class HTMLRender;
    std::shared_ptr<const tmpl::Set> set_;
    std::string name_;
    tmpl::Value data_;
  };
  Renderer Instance(std::string_view name, tmpl::Value data) const;
};

/// Renders `name` with `data` as the answer, with the framework's rules:
/// no body for 1xx, 204 and 304; a failure before any output is a crash of
/// the request (logged, 500 with an empty body); a failure after output
/// began leaves the truncated page with its status.
void renderHTML(http::Response& response, int status, const HTMLRender& registry,
                std::string_view name, tmpl::Value data);

}  // namespace captcha::render
