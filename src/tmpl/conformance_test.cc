// Runs build/tmplrender on every case of shared/conformance/tmpl (beside the
// repository) and compares its output byte for byte with expected.txt. For a
// case whose expected.txt begins with "ERROR:" only the failure counts.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Both paths come from build-time macros; the cases live one directory above the source directory.
fs::path casesDir() { return fs::path(CAPTCHA_SOURCE_DIR) / ".." / "shared" / "conformance" / "tmpl"; }
fs::path renderer() { return fs::path(CAPTCHA_BUILD_DIR) / "tmplrender"; }

// The error_code overload yields an empty list instead of throwing when the directory is missing,
// so test registration still succeeds. Only subdirectories count as cases, and sorting fixes their
// order because directory iteration order is unspecified.
std::vector<std::string> caseNames() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(casesDir(), ec))
    if (e.is_directory()) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Binary mode keeps bytes such as "\r" intact for the exact comparison; a file that cannot be
// opened gives an empty string.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct RenderResult {
  std::string out;
  // Stays -1 when popen fails or the child does not exit normally, so neither case can pass as
  // status 0 or 1.
  int status = -1;
};

RenderResult render(const fs::path& dir) {
  RenderResult r;
  // Paths are wrapped in single quotes for the shell, and stderr is discarded so that only stdout
  // is compared with expected.txt.
  std::string cmd = "'" + renderer().string() + "' '" + dir.string() + "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  // pclose waits for the child, so the exit status is read only after all output has been
  // collected.
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Fails loudly when the case directory or the binary is absent, which would otherwise leave the
// parameterized suite empty or failing on every case.
TEST(TmplConformance, CasesAndRendererArePresent) {
  ASSERT_TRUE(fs::is_directory(casesDir())) << "no conformance cases at " << casesDir();
  EXPECT_FALSE(caseNames().empty());
  ASSERT_TRUE(fs::exists(renderer())) << renderer()
                                      << " is missing: build the tmplrender target (make test builds it)";
}

class TmplCase : public testing::TestWithParam<std::string> {};

TEST_P(TmplCase, MatchesExpectedOutput) {
  ASSERT_TRUE(fs::exists(renderer())) << renderer() << " is missing: build the tmplrender target";
  fs::path dir = casesDir() / GetParam();
  std::string expected = readFile(dir / "expected.txt");
  RenderResult r = render(dir);
  // For error cases only the exit code 1 and the "ERROR: " prefix are checked, never the rest of
  // the message.
  if (expected.starts_with("ERROR:")) {
    EXPECT_EQ(r.status, 1) << "expected a failure, got: " << r.out;
    EXPECT_TRUE(r.out.starts_with("ERROR: ")) << r.out;
  } else {
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, expected);
  }
}

// Test names may hold only letters, digits and underscores, so every other byte becomes "_"; for
// example "if-else.1" becomes "if_else_1".
std::string testName(const testing::TestParamInfo<std::string>& info) {
  std::string n;
  for (char c : info.param) n.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  return n;
}

INSTANTIATE_TEST_SUITE_P(Shared, TmplCase, testing::ValuesIn(caseNames()), testName);
// Keeps an empty case list from being reported as an uninstantiated suite; the presence test
// reports that case instead.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(TmplCase);

}  // namespace
