/*
 * Builds the page template registry from files and renders its pages into responses. Init globs
 * the page files one directory below TemplatesDir; for each, AddFromFiles reads and parses the
 * layout and then the page into a new set, which Add stores under the page's derived name.
 * Instance looks a name up, and Render executes that set straight into the response body, keeping
 * its size hint per thread.
 */
#include "render/html_render.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "net/path.h"
#include "render/glob.h"

namespace captcha::render {

namespace {

std::string baseName(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::expected<std::string, std::string> readFile(const std::string& path) {
  struct stat st {};
  // Errors read "open <path>: <system message>"; a directory is refused with its own message, so a
  // directory named like a page is reported by name.
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(fmt::format("open {}: {}", path, std::strerror(errno)));
  }
  if (S_ISDIR(st.st_mode)) return std::unexpected(fmt::format("read {}: is a directory", path));
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes template output straight into the response body.
class BodySink final : public tmpl::Sink {
 public:
  explicit BodySink(std::string& body) : body_(body) {}
  bool Write(std::string_view piece) override {
    body_.append(piece);
    return true;
  }
  // Hands out the body string itself as the place to append output.
  std::string* AppendTarget() override { return &body_; }

 private:
  std::string& body_;
};

}  // namespace

std::expected<void, StartupError> HTMLRender::Init() {
  const std::string layout = net::joinPath(TemplatesDir, Layout + Ext);
  // "**" matches one path element, so this finds "<TemplatesDir>/<dir>/<name><Ext>" and nothing at
  // the top level or deeper.
  auto pages = glob(net::joinPath(TemplatesDir, "**/*" + Ext));
  if (!pages) return {};  // a malformed pattern gives no pages
  // The first page that fails to load stops start-up; pages already loaded stay registered.
  for (const std::string& page : *pages) {
    auto added = AddFromFiles(getRenderName(page), {layout, page});
    if (!added) return std::unexpected(added.error());
  }
  return {};
}

std::string HTMLRender::getRenderName(std::string_view file) const {
  const auto slash = file.rfind('/');
  std::string dir = slash == std::string_view::npos ? "" : std::string(file.substr(0, slash));
  std::string base = slash == std::string_view::npos ? std::string(file) : std::string(file.substr(slash + 1));
  // Only the first occurrence of TemplatesDir is cut from the directory, so
  // "templates/templates/index.html" gives "templates/index".
  if (const auto at = dir.find(TemplatesDir); !TemplatesDir.empty() && at != std::string::npos) {
    dir.erase(at, TemplatesDir.size());
  }
  if (!Ext.empty() && base.ends_with(Ext)) base.resize(base.size() - Ext.size());
  // A "/" is ensured and then a leading one dropped: "/index" becomes "/index/" and then "index/";
  // a page directly in TemplatesDir leaves "" and just its base name.
  if (!dir.ends_with('/')) dir.push_back('/');
  if (dir.starts_with('/')) dir.erase(0, 1);
  return dir + base;
}

std::expected<std::shared_ptr<const tmpl::Set>, StartupError> HTMLRender::AddFromFiles(
    std::string_view name, const std::vector<std::string>& files) {
  // The set, and so its root, is named after the layout's base name, "layout.html" with the usual
  // fields.
  auto set = std::make_shared<tmpl::Set>(baseName(Layout + Ext));
  // Functions are registered before any file is parsed, and a call to an unknown function fails
  // start-up.
  set->AddFuncs(TemplateFuncMap);
  for (const std::string& file : files) {
    auto text = readFile(file);
    // A file that cannot be read or parsed gives exit status 2.
    if (!text) return std::unexpected(StartupError{2, text.error()});
    // The layout's base name is the root's name, so a file named like it
    // becomes the root's body.
    if (auto parsed = set->Parse(baseName(file), *text); !parsed) {
      return std::unexpected(StartupError{2, parsed.error().message});
    }
  }
  if (auto added = Add(name, set); !added) return std::unexpected(added.error());
  return std::shared_ptr<const tmpl::Set>(set);
}

std::expected<void, StartupError> HTMLRender::Add(std::string_view name,
                                                  std::shared_ptr<const tmpl::Set> set) {
  if (!set) return std::unexpected(StartupError{1, "template can not be nil"});
  if (name.empty()) return std::unexpected(StartupError{1, "template name cannot be empty"});
  Templates.insert_or_assign(std::string(name), std::move(set));
  return {};
}

HTMLRender::Renderer HTMLRender::Instance(std::string_view name, tmpl::Value data) const {
  Renderer r;
  // An unknown name leaves set_ empty; the error appears only when Render runs.
  if (auto it = Templates.find(name); it != Templates.end()) r.set_ = it->second;
  r.name_ = name;
  r.data_ = std::move(data);
  return r;
}

void HTMLRender::Renderer::WriteContentType(http::Response& response) const {
  if (!response.headers.has("Content-Type")) {
    response.headers.set("Content-Type", "text/html; charset=utf-8");
  }
}

std::expected<void, std::string> HTMLRender::Renderer::Render(http::Response& response) const {
  WriteContentType(response);
  if (!set_) {
    return std::unexpected(fmt::format("html/template: {:?} is undefined", name_));
  }
  // The page this thread rendered last and its size: the next rendering of
  // the same page reserves that much at once instead of growing the body.
  thread_local const tmpl::Set* last_set = nullptr;
  thread_local std::size_t last_size = 0;
  // The hint is thread_local, so concurrent renders never share it, and it applies only to the
  // same set again: if this thread's last output of that set was 3000 bytes, an empty body with
  // less capacity reserves 3000 at once.
  if (last_set == set_.get() && response.body.capacity() < response.body.size() + last_size) {
    response.body.reserve(response.body.size() + last_size);
  }
  const std::size_t before = response.body.size();
  BodySink sink(response.body);
  auto done = set_->Execute(sink, data_);
  last_set = set_.get();
  // The size is recorded even after a failure, so the hint may be the partial output.
  last_size = response.body.size() - before;
  if (!done) return std::unexpected(done.error().message);
  return {};
}

void renderHTML(http::Response& response, int status, const HTMLRender& registry,
                std::string_view name, tmpl::Value data) {
  const HTMLRender::Renderer renderer = registry.Instance(name, std::move(data));
  response.status = status;
  // These statuses carry no body, so only the content type is set and the page is never executed.
  if ((status >= 100 && status < 200) || status == 204 || status == 304) {
    renderer.WriteContentType(response);
    return;
  }
  if (auto done = renderer.Render(response); !done) {
    // The engine's crash recovery logs it and answers 500 when nothing was
    // written; otherwise the truncated page stands.
    throw std::runtime_error(done.error());
  }
}

}  // namespace captcha::render
