/*
 * Table tests for cleanPath and for building route paths from a group prefix with joinPath and
 * joinRoutePath.
 */
#include "net/path.h"

#include <gtest/gtest.h>

namespace captcha::net {
namespace {

TEST(Path, Clean) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},         {"/", "/"},           {"a/b", "a/b"},      {"a//b/", "a/b"},
      {"./a/./b/.", "a/b"}, {"a/../b", "b"},   {"a/..", "."},       {"a/../..", ".."},
      {"../a/..", ".."}, {"/..", "/"},         {"/../a/../../b", "/b"}, {"/a/b/../../..", "/"},
      {"..a/b..", "..a/b.."}, {"/assets/../templates/x", "/templates/x"},
  };
  // The input is streamed into the failure message, so a mismatch names its case.
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
}

TEST(Path, JoinRoute) {
  // The group path is "/" joined with the prefix; routes keep a trailing "/".
  for (std::string prefix : {"gate", "/gate", "/gate/"}) {
    const std::string group = joinPath("/", prefix);
    EXPECT_EQ(group, "/gate");
    EXPECT_EQ(joinRoutePath(group, "/"), "/gate/");
    EXPECT_EQ(joinRoutePath(group, "/ok"), "/gate/ok");
    EXPECT_EQ(joinRoutePath(group, "/assets/"), "/gate/assets/");
  }
  // An empty prefix makes the group "/", and a "/" route then stays "/" instead of doubling the
  // slash.
  EXPECT_EQ(joinRoutePath(joinPath("/", ""), "/"), "/");
  EXPECT_EQ(joinRoutePath(joinPath("/", ""), "/ok"), "/ok");
  EXPECT_EQ(joinPath("", ""), "");
}

}  // namespace
}  // namespace captcha::net
