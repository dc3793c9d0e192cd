/*
 * Tests the glob matcher and the template registry against real files written into temporary
 * directories: which files become pages, how page names are derived, how layout and page
 * definitions combine, which failures stop start-up, and that concurrent renders each produce the
 * whole page.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "render/glob.h"
#include "render/html_render.h"

namespace captcha::render {
namespace {

namespace fs = std::filesystem;

// A temporary directory unique to the process and the instance, removed with all its contents when
// the object is destroyed.
class Dir {
 public:
  explicit Dir(std::string name = "render") {
    path_ = fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(counter_++));
    fs::create_directories(path_);
  }
  ~Dir() { fs::remove_all(path_); }
  void write(const std::string& rel, const std::string& text) const {
    // Parent directories are created first, so a nested page path can be written in one call.
    fs::create_directories((path_ / rel).parent_path());
    std::ofstream(path_ / rel) << text;
  }
  std::string path() const { return path_.string(); }

 private:
  fs::path path_;
  static inline int counter_ = 0;
};

HTMLRender registry(const std::string& dir) {
  HTMLRender r;
  r.TemplatesDir = dir;
  r.Layout = "layout";
  r.Ext = ".html";
  // "T" returns "T:" followed by its second argument, or just "T:" when given fewer than two.
  r.TemplateFuncMap["T"] = [](std::span<const tmpl::Value> args) -> std::expected<tmpl::Value, std::string> {
    return tmpl::Value("T:" + (args.size() > 1 ? args[1].AsString() : std::string()));
  };
  return r;
}

std::vector<std::string> names(const HTMLRender& r) {
  std::vector<std::string> out;
  for (const auto& [k, v] : r.Templates) out.push_back(k);
  return out;
}

TEST(Glob, Matching) {
  struct Case {
    std::string pattern, name;
    bool want;
  } cases[] = {
      {"*.png", "a.png", true},     {"*.png", ".png", true},    {"*.png", "a.PNG", false},
      {"*", "a/b", false},          {"**/*.html", "a/b.html", true}, {"**/*.html", "a/b/c.html", false},
      {"?.x", "a.x", true},         {"?.x", "/.x", false},      {"[a-c]x", "bx", true},
      {"[^a-c]x", "bx", false},     {"[!]x", "!x", true},       {"\\*", "*", true},
      {"a*b*c", "aXbYc", true},     {"a*b*c", "aXbY", false},
  };
  // A leading "." is not special for "*", "**" never crosses a "/", "[!]" is a class holding "!",
  // and case matters.
  for (const auto& c : cases) EXPECT_EQ(match(c.pattern, c.name).value(), c.want) << c.pattern << " " << c.name;
  // An unbalanced "[", a trailing "\\", a range without its end and an empty class are all syntax
  // errors.
  for (std::string bad : {"[", "a[b", "\\", "[a-]", "[]"}) {
    EXPECT_EQ(match(bad, "x").error(), "syntax error in pattern") << bad;
  }
}

TEST(Registry, PagesAreOneLevelBelowTheTemplates) {
  Dir d;
  d.write("t/layout.html", "L[{{template \"content\" .}}]");
  d.write("t/index/index.html", "{{define \"content\"}}index {{.A}}{{end}}");
  d.write("t/index/.hidden.html", "{{define \"content\"}}hidden{{end}}");
  d.write("t/index.html", "not a page");
  d.write("t/a/b/c.html", "two levels down");
  d.write("t/index/notes.txt", "not html");
  d.write("t/index/UPPER.HTML", "wrong case");
  HTMLRender r = registry(d.path() + "/t");
  ASSERT_TRUE(r.Init().has_value());
  // Only files one directory below "t" ending in exactly ".html" become pages, hidden names
  // included; "t/index.html", "t/a/b/c.html", the ".txt" file and "UPPER.HTML" are skipped.
  EXPECT_EQ(names(r), (std::vector<std::string>{"index/.hidden", "index/index"}));

  http::Response res;
  renderHTML(res, 200, r, "index/index", tmpl::Value(tmpl::Map{{"A", "<b>"}}));
  // The page's "content" is placed inside the layout, and the expected body has the data's "<" and
  // ">" escaped.
  EXPECT_EQ(res.body, "L[index &lt;b&gt;]");
  EXPECT_EQ(res.headers.get("Content-Type"), "text/html; charset=utf-8");

  // Only the layout: no pages; a render fails before any output.
  Dir only;
  only.write("t/layout.html", "L");
  HTMLRender empty = registry(only.path() + "/t");
  ASSERT_TRUE(empty.Init().has_value());
  EXPECT_TRUE(empty.Templates.empty());
  http::Response failed;
  EXPECT_THROW(renderHTML(failed, 200, empty, "index/index", tmpl::Value()), std::runtime_error);
  // The unknown page fails before any output, so the body stays empty.
  EXPECT_EQ(failed.body, "");

  // No templates directory at all: an empty registry, no error.
  HTMLRender none = registry(only.path() + "/missing");
  EXPECT_TRUE(none.Init().has_value());
}

TEST(Registry, LaterDefinitionsAndTheLayoutNamedPage) {
  Dir d;
  d.write("t/layout.html",
          "{{define \"title\"}}default title{{end}}{{define \"extra\"}}layout extra{{end}}"
          "({{template \"title\"}}|{{template \"extra\"}})");
  d.write("t/p/page.html", "{{define \"title\"}}page title{{end}}{{define \"extra\"}}  {{end}}");
  // A page named like the layout is parsed under the root's name, so its own text becomes the root
  // body.
  d.write("t/q/layout.html", "own top-level text");
  // Only blanks and a define: the layout's text stays the root body.
  d.write("t/r/layout.html", "   {{define \"title\"}}r{{end}}");
  HTMLRender r = registry(d.path() + "/t");
  ASSERT_TRUE(r.Init().has_value());
  const std::pair<std::string, std::string> cases[] = {
      {"p/page", "(page title|layout extra)"},
      {"q/layout", "own top-level text"},
      {"r/layout", "(r|layout extra)"},
  };
  // A page's define with content replaces the layout's, while the blank-only "extra" leaves
  // "layout extra".
  for (const auto& [page, body] : cases) {
    http::Response res;
    renderHTML(res, 200, r, page, tmpl::Value(tmpl::Map{}));
    EXPECT_EQ(res.body, body) << page;
  }
}

TEST(Registry, StartupFailures) {
  {
    Dir d;  // a page without the layout
    d.write("t/index/index.html", "x");
    auto e = registry(d.path() + "/t").Init();
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().exit_status, 2);
    // The read error names the absent layout file and maps to exit status 2.
    EXPECT_NE(e.error().message.find("layout.html"), std::string::npos) << e.error().message;
  }
  {
    Dir d;  // a directory named like a page
    d.write("t/layout.html", "L");
    // A directory whose name matches the page pattern is found by glob and then refused by the
    // reader.
    fs::create_directories(d.path() + "/t/index/old.html");
    auto e = registry(d.path() + "/t").Init();
    ASSERT_FALSE(e.has_value());
    EXPECT_NE(e.error().message.find("old.html"), std::string::npos);
  }
  {
    Dir d;  // a parse error names the file and line; an unknown function too
    d.write("t/layout.html", "L");
    d.write("t/index/index.html", "ok\n{{if}}");
    auto e = registry(d.path() + "/t").Init();
    ASSERT_FALSE(e.has_value());
    EXPECT_NE(e.error().message.find("index.html:2"), std::string::npos) << e.error().message;
    d.write("t/index/index.html", "{{nofunc 1}}");
    // Calling an unregistered function fails start-up; the registered "T" loads.
    EXPECT_FALSE(registry(d.path() + "/t").Init().has_value());
    d.write("t/index/index.html", "{{T \"en\" \"x\"}}");
    EXPECT_TRUE(registry(d.path() + "/t").Init().has_value());
  }
  HTMLRender r;
  EXPECT_EQ(r.Add("x", nullptr).error().message, "template can not be nil");
  EXPECT_EQ(r.Add("", std::make_shared<tmpl::Set>("layout.html")).error().message,
            "template name cannot be empty");
}

TEST(Registry, RenderNames) {
  // Each row is the templates directory, the page file and the expected name; the last row shows
  // that only the first "templates" is removed.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"templates", "templates/index/index.html", "index/index"},
      {"/srv/gate/templates", "/srv/gate/templates/index/index.html", "index/index"},
      {"templates", "templates/errors/not-found.html", "errors/not-found"},
      {"templates", "templates/index/index.print.html", "index/index.print"},
      {"templates", "templates/templates/index.html", "templates/index"},
  };
  for (const auto& [dir, file, name] : cases) {
    HTMLRender r;
    r.TemplatesDir = dir;
    r.Ext = ".html";
    EXPECT_EQ(r.getRenderName(file), name);
  }
}

TEST(Registry, PatternCharactersInTheBaseDirectory) {
  // A "[" in the base directory makes the whole glob pattern malformed.
  Dir d("with[bracket");
  d.write("t/layout.html", "L");
  d.write("t/index/index.html", "x");
  HTMLRender r = registry(d.path() + "/t");
  EXPECT_TRUE(r.Init().has_value());
  EXPECT_TRUE(r.Templates.empty());  // the unbalanced "[" is a pattern error: no pages
  Dir q("with?mark");
  q.write("t/layout.html", "L");
  q.write("t/index/index.html", "x");
  HTMLRender s = registry(q.path() + "/t");
  EXPECT_TRUE(s.Init().has_value());
  // "?" in the path is a pattern character that also matches a literal "?", so the page is found.
  EXPECT_EQ(names(s), std::vector<std::string>{"index/index"});
}

TEST(Registry, ConcurrentRendersGetWholePages) {
  Dir d;
  d.write("t/layout.html", "{{range .Items}}<li>{{.}}</li>{{end}}");
  d.write("t/index/index.html", "");
  HTMLRender r = registry(d.path() + "/t");
  ASSERT_TRUE(r.Init().has_value());
  tmpl::List items;
  std::string want;
  for (int i = 0; i < 200; ++i) {
    items.emplace_back(std::to_string(i));
    want += "<li>" + std::to_string(i) + "</li>";
  }
  const tmpl::Value data(tmpl::Map{{"Items", tmpl::Value(items)}});
  std::vector<std::thread> threads;
  std::atomic<int> whole{0};
  // Four threads render the same page 50 times each; all 200 bodies must be the whole list, so no
  // output or size hint leaks between threads.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        http::Response res;
        renderHTML(res, 200, r, "index/index", data);
        if (res.body == want) ++whole;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(whole.load(), 200);
}

}  // namespace
}  // namespace captcha::render
