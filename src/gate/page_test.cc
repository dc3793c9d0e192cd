/*
 * Checks the logo scan and the logo choice against real files in a temporary directory, and checks
 * websiteOf against a table of referers.
 */
#include "gate/page.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace captcha::gate {
namespace {

namespace fs = std::filesystem;

TEST(Logos, NamesAndChoice) {
  // The process id keeps concurrent test runs from sharing a directory.
  const fs::path dir = fs::temp_directory_path() / ("logos-" + std::to_string(::getpid()));
  fs::create_directories(dir / "logos");
  for (std::string f : {"acme-shop.png", "acme.png", "a.png.png", "Shop.png", ".png", "x.PNG", "notes.txt"}) {
    std::ofstream(dir / "logos" / f) << "x";
  }
  auto names = loadLogoNames(dir.string());
  ASSERT_TRUE(names.has_value());
  // Byte order puts the empty name and uppercase "Shop" before the lowercase names; "x.PNG" and
  // "notes.txt" do not match the pattern.
  EXPECT_EQ(*names, (std::vector<std::string>{"", "Shop", "a", "acme", "acme-shop"}));
  // Both files are removed before the choice checks: the empty name would match every website, and
  // "a" would match "shop.acme-shop.example" ahead of "acme".
  fs::remove(dir / "logos" / ".png");
  fs::remove(dir / "logos" / "a.png.png");
  names = loadLogoNames(dir.string());
  // The website contains both "acme" and "acme-shop"; "acme" sorts first and wins.
  EXPECT_EQ(logoName(*names, "shop.acme-shop.example"), "acme");
  EXPECT_EQ(logoName(*names, "Shop.example.com"), "Shop");
  // Lowercase "shop" does not match "Shop" and no other name occurs, so the fallback name comes
  // back.
  EXPECT_EQ(logoName(*names, "shop.example.com"), "quorvane");
  EXPECT_EQ(logoName(*names, ""), "quorvane");
  EXPECT_EQ(logoName({""}, ""), "");
  fs::remove_all(dir);

  // A missing directory: no names, no error. A malformed pattern: fatal.
  EXPECT_TRUE(loadLogoNames("/nonexistent/assets")->empty());
  EXPECT_EQ(loadLogoNames("/tmp/bad[dir").error(),
            "Failed to scan logos in /tmp/bad[dir/logos/*.png: syntax error in pattern\n");
}

TEST(Logos, Website) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"https://Shop.example.com:8443/cart", "Shop.example.com"},
      {"http://[2001:db8::1]:8080/", "2001:db8::1"},
      {"example.com/page", ""},
      {"//cdn.example.org/x", "cdn.example.org"},
      {"https://example.com:abc/", ""},
  };
  for (const auto& [r, website] : cases) EXPECT_EQ(websiteOf(r), website) << r;
}

}  // namespace
}  // namespace captcha::gate
