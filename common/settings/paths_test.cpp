/*
 * Tests the path helpers: CleanPath on redundant elements, ExpandDir with variables and a fixed
 * working directory, deduplication in Loader::AddSearchDir, Quote's escapes, and FindFile's search
 * order and not-found text. The search tests lay out real files under a fresh temporary directory
 * per case.
 */
#include "common/settings/paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/settings/loader.h"
#include "common/settings/test_util.h"

namespace quillet::settings {
namespace {

using testing::MapEnv;
using testing::TempDir;

// Each row gives an input and its cleaned form, covering the root, relative ".." and empty text.
TEST(CleanPathTest, RemovesRedundantElements) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"/a//b/./c/..", "/a/b"},
      {"/a/b/", "/a/b"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"a/../..", ".."},
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"a/./b/../../c", "c"},
      {"../../x", "../../x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  }
}

// HOMEX shows that $HOME needs an element boundary; "a$HOME" stays literal because only a leading
// $ is expanded; relative inputs are joined to /srv.
TEST(ExpandDirTest, ExpandsVariablesAndMakesAbsolute) {
  const Env env = MapEnv({{"HOME", "/home/svc"}, {"CONF", "/etc/q"}, {"HOMEX", "/hx"}});
  const struct {
    const char* in;
    std::optional<std::string> want;
  } cases[] = {
      {"", std::nullopt},          {"$HOME", "/home/svc"},       {"$HOME/conf", "/home/svc/conf"},
      {"$HOMEX/a", "/hx/a"},       {"$CONF/x/../y", "/etc/q/y"}, {"$CONF", "/etc/q"},
      {"$UNSET/x", "/x"},          {"rel/dir/", "/srv/rel/dir"}, {".", "/srv"},
      {"/abs//dir/.", "/abs/dir"}, {"a$HOME", "/srv/a$HOME"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExpandDir(c.in, env, "/srv"), c.want) << c.in;
  }
}

// ".", "/srv/" and "$HOME" all expand to /srv, "" is dropped, and "/etc/./" cleans to /etc,
// leaving two entries in first-seen order.
TEST(LoaderTest, AddsEachSearchDirectoryOnce) {
  Loader loader(MapEnv({{"HOME", "/srv"}}), "/srv");
  for (const char* dir : {".", "", "/srv/", "$HOME", "/etc", "/etc/./"}) {
    loader.AddSearchDir(dir);
  }
  EXPECT_EQ(loader.SearchDirs(), (std::vector<std::string>{"/srv", "/etc"}));
}

TEST(QuoteTest, EscapesLikeAQuotedLiteral) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"config", R"("config")"},
      {"[/srv]", R"("[/srv]")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"l\nt\tb\x01"
       "d\x7f",
       R"("l\nt\tb\x01d\x7f")"},
      {"\xff", R"("\xff")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xc2\x85", R"("\u0085")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.in;
  }
}

// Directories that do not exist force the not-found path; a quote in the name is escaped, and the
// directory list is quoted as one string.
TEST(FindFileTest, NotFoundTextListsNameAndDirectories) {
  const std::string a = "/nonexistent-quillet/a", b = "/nonexistent-quillet/b";
  auto found = FindFile(std::vector<std::string>{a}, "config");
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().Text(),
            R"(Config File "config" Not Found in "[/nonexistent-quillet/a]")");

  found = FindFile(std::vector<std::string>{a, b}, "se\"t");
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(
      found.error().Text(),
      R"(Config File "se\"t" Not Found in "[/nonexistent-quillet/a /nonexistent-quillet/b]")");
}

// Rows check precedence: json before yaml, yaml before yml, ini before the bare name, a directory
// named like a candidate skipped, directory a before b, a name with its own extension found as the
// bare name, and hcl before dotenv and env.
TEST(FindFileTest, TriesDirectoriesThenExtensionsThenTheBareName) {
  const struct {
    std::vector<std::string> files;  // under a/ and b/; a name ending in "/" is a directory
    std::string name;
    std::string want;  // relative to the temporary directory
  } cases[] = {
      {{"a/config.yaml", "a/config.json"}, "config", "a/config.json"},
      {{"a/config.yml", "a/config.yaml"}, "config", "a/config.yaml"},
      {{"a/config.ini", "a/config"}, "config", "a/config.ini"},
      {{"a/config"}, "config", "a/config"},
      {{"a/config.json/", "a/config"}, "config", "a/config"},
      {{"a/config.ini", "b/config.json"}, "config", "a/config.ini"},
      {{"b/config.yaml", "a/other.yaml"}, "config", "b/config.yaml"},
      {{"a/settings.json", "a/settings.yaml"}, "settings", "a/settings.json"},
      {{"a/settings.yaml"}, "settings.yaml", "a/settings.yaml"},
      {{"a/config.dotenv", "a/config.env", "a/config.hcl"}, "config", "a/config.hcl"},
  };
  for (const auto& c : cases) {
    // A new temporary directory per row keeps files from earlier rows out of the search.
    TempDir tmp;
    std::filesystem::create_directories(tmp.Path("a"));
    std::filesystem::create_directories(tmp.Path("b"));
    for (const std::string& f : c.files) {
      if (f.ends_with('/')) {
        std::filesystem::create_directories(tmp.Path(f));
      } else {
        // The contents are never read; only the existence of a non-directory matters.
        tmp.Write(f, "x: 1\n");
      }
    }
    // a is passed before b, which the cross-directory rows rely on.
    const auto found = FindFile(std::vector<std::string>{tmp.Path("a"), tmp.Path("b")}, c.name);
    ASSERT_TRUE(found.has_value()) << found.error().Text();
    EXPECT_EQ(*found, tmp.Path(c.want)) << c.files[0];
  }
}

}  // namespace
}  // namespace quillet::settings
