#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "bootstrap/bootcache.h"
#include "bootstrap/fileutils_nix.h"
#include "lifecycle/onLoad.h"
#include "support/test_support.h"

namespace {

using Strings = std::vector<std::string>;

// Owns what getCommandLineArguments-style calls hand out.
struct ArgumentArray {
  // Zero and null make the destructor harmless when a call fails before handing anything out.
  int count = 0;
  char** items = nullptr;
  ~ArgumentArray() {
    for (int i = 0; i < count; i++) free(items[i]);
    free(items);
  }
  // Copies the texts, so the result outlives the array.
  Strings strings() const { return Strings(items, items + count); }
};

Strings split(const std::string& bytes) {
  ArgumentArray array;
  splitCommandLine(bytes.data(), bytes.size(), &array.count, &array.items);
  // Holds for empty input too: no arguments still give an array, with a count of 0.
  EXPECT_NE(array.items, nullptr);
  return array.strings();
}

Strings kept(const Strings& commandLine, const char* ownLibrary = nullptr) {
  std::vector<const char*> argv;
  // These pointers lead into commandLine's strings, which must stay alive and unchanged until the
  // call below is done.
  for (const std::string& argument : commandLine) argv.push_back(argument.c_str());
  TextList list;
  keepLauncherOptions(static_cast<int>(argv.size()), argv.data(), ownLibrary, &list);
  return Strings(list.items(), list.items() + list.count());
}

int endOf(const Strings& commandLine) {
  std::vector<const char*> argv;
  for (const std::string& argument : commandLine) argv.push_back(argument.c_str());
  return endOfLauncherOptions(static_cast<int>(argv.size()), argv.data());
}

TEST(CommandLineFile, SplitsNulTerminatedTexts) {
  using namespace std::string_literals;
  // The s suffix keeps the literal's full length, so embedded NULs reach the splitter. A NUL
  // closes a text rather than separating two: "java\0" is one argument, a lone "\0" is one empty
  // argument, and no bytes at all are none.
  struct Case {
    std::string bytes;
    Strings expected;
  };
  const Case cases[] = {
      {""s, {}},
      {"java\0"s, {"java"}},
      {"java\0-Xint\0Main\0"s, {"java", "-Xint", "Main"}},
      // Empty arguments are arguments: "-cp ''" must not hide what follows.
      {"java\0-cp\0\0-Xint\0Main\0"s, {"java", "-cp", "", "-Xint", "Main"}},
      {"\0"s, {""}},
      // A last text without its terminator still counts.
      {"java\0Main"s, {"java", "Main"}},
  };
  for (const Case& c : cases) EXPECT_EQ(split(c.bytes), c.expected);
}

TEST(CommandLineFile, ReadsPastTheFirstPage) {
  TempDir dir;
  std::string content;
  Strings expected;
  for (int i = 0; i < 3000; i++) {
    std::string argument = "-Dp" + std::to_string(i) + "=value";
    expected.push_back(argument);
    content += argument + '\0';
  }
  // Guards the test data itself: the 3000 arguments come to 40890 bytes, nearly ten pages of 4096,
  // so a single-page read could not pass.
  ASSERT_GT(content.size(), 4 * 4096u);
  writeFile(dir / "cmdline", content);
  ArgumentArray array;
  ASSERT_EQ(readCommandLineFile((dir / "cmdline").c_str(), &array.count, &array.items), 0);
  EXPECT_EQ(array.strings(), expected);
}

TEST(CommandLineFile, MissingFileFails) {
  TempDir dir;
  ArgumentArray array;
  // The array's destructor still runs after the failure, so the outputs must be left in a state
  // that can be freed.
  EXPECT_EQ(readCommandLineFile((dir / "absent").c_str(), &array.count, &array.items), 1);
}

TEST(CommandLineFile, OwnProcessCommandLine) {
  ArgumentArray array;
  ASSERT_EQ(getCommandLineArguments(&array.count, &array.items), 0);
  ASSERT_GE(array.count, 1);
  // Ties the test to the binary's name: renaming the executable so that its path lacks
  // "unit_tests" breaks this check.
  EXPECT_NE(std::string(array.items[0]).find("unit_tests"), std::string::npos);
}

TEST(LauncherOptions, EndOfOptions) {
  struct Case {
    Strings commandLine;
    int end;
  };
  // The result is the index of the first argument that is no longer a launcher option, or the
  // count if there is none. In "java -cp a.jar -Xint Main", -cp at 1 takes 2 along, -Xint is 3 and
  // Main stops at 4. A trailing -cp without a value must not push the result past the count. -jar
  // is itself passed over and its file ends the options, whereas -m ends them at once.
  const Case cases[] = {
      {{}, 0},
      {{"java"}, 1},
      {{"java", "Main"}, 1},
      {{"java", "-Xint", "Main", "-Xmx1g"}, 2},
      {{"java", "-version"}, 1},
      {{"java", "-Xint", "-m", "mod/Main"}, 2},
      {{"java", "-listmods"}, 1},
      {{"java", "-listmods:java.base"}, 1},
      {{"java", "-fullversion"}, 1},
      {{"java", "-help"}, 1},
      {{"java", "-?"}, 1},
      {{"java", "-X"}, 1},
      {{"java", "-Xint", "-jar", "app.jar"}, 3},
      // Value-taking options pass over their value, whatever it looks like.
      {{"java", "-cp", "a.jar", "-Xint", "Main"}, 4},
      {{"java", "-classpath", "-version", "Main"}, 3},
      {{"java", "-mp", "mods", "-modulepath", "m", "Main"}, 5},
      {{"java", "-upgrademodulepath", "u", "-addmods", "a", "-limitmods", "l", "Main"}, 7},
      {{"java", "-cp"}, 2},
      {{"java", "-Xint", "-cp"}, 3},
      // Unknown value-taking options end the options at their value.
      {{"java", "--module-path", "mods", "-Xint", "Main"}, 2},
      {{"java", "-Xint", "", "-Xss2m"}, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(endOf(c.commandLine), c.end) << ::testing::PrintToString(c.commandLine);
  }
}

TEST(LauncherOptions, KeptOptions) {
  struct Case {
    Strings commandLine;
    Strings kept;
  };
  // Filtering looks at each text before the end on its own, so a value that looks like an option
  // is judged as one: after -cp, "-Xint" is kept and "-Xmx2g" dropped. Index 0 gets no special
  // treatment either; "java" falls out because it matches nothing that is kept. A shared classes
  // option with settings becomes "-Xshareclasses:none", while the bare form stays as it is.
  const Case cases[] = {
      {{"java", "-Xmx1g", "-Dfoo=bar", "-cp", "app.jar", "Main", "x"}, {}},
      {{"java", "-XX:+UseG1GC", "-Xshareclasses:name=c", "-agentpath:/opt/kestorin/lib.so",
        "-agentpath:/opt/other/libyourkit.so=opt", "-jar", "app.jar"},
       {"-XX:+UseG1GC", "-Xshareclasses:none", "-agentpath:/opt/other/libyourkit.so=opt"}},
      {{"java", "-Xdebug", "-Xrunjdwp:transport=dt_socket", "-Xss2m", "-Xint",
        "-XX:MaxMetaspaceSize=256m", "Main"},
       {"-Xss2m", "-Xint", "-XX:MaxMetaspaceSize=256m"}},
      {{"java", "-Xms1g", "-Xmn64m", "-XX:NewSize=1m", "-XX:MaxPermSize=1m", "-XX:MaxNewSize=1m",
        "-XX:ReservedCodeCacheSize=1m", "-XX:ReservedCodeCacheSizeX", "Main"},
       {}},
      {{"java", "-Xshareclasses", "Main"}, {"-Xshareclasses"}},
      {{"java", "-version", "-Xint"}, {}},
      {{"java", "-cp", "-Xmx2g", "Main"}, {}},
      {{"java", "-cp", "-Xint", "Main"}, {"-Xint"}},
      {{"java", "-cp"}, {}},
      {{"java"}, {}},
      {{"-Xint"}, {"-Xint"}},
      {{"java", "-javaagent:a.jar", "-agentlib:jdwp=x", "-server", "-verbose:gc", "-ea", "-jar",
        "a.jar"},
       {}},
      // "kestorin" anywhere, case-sensitive.
      {{"java", "-agentpath:/x/libKESTORIN.so", "-agentpath:/x/a.so=kestorin", "Main"},
       {"-agentpath:/x/libKESTORIN.so"}},
      {{"java", "--module-path", "mods", "-Xint", "Main"}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kept(c.commandLine), c.kept) << ::testing::PrintToString(c.commandLine);
  }
}

// A temporary folder whose path does not contain "kestorin", so that only
// the resolved-path rule can drop an option naming a file in it.
class NeutralDir {
 public:
  NeutralDir() {
    std::filesystem::path base = std::filesystem::temp_directory_path();
    for (unsigned n = 0;; n++) {
      std::filesystem::path candidate =
          base / ("agentlib-" + std::to_string(getpid()) + "-" + std::to_string(n));
      std::error_code error;
      if (std::filesystem::create_directory(candidate, error)) {
        path_ = candidate.string();
        break;
      }
      if (error || n > 1000) break;
    }
  }
  ~NeutralDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

TEST(LauncherOptions, OwnLibraryIsDroppedUnderAnyName) {
  NeutralDir dir;
  // The library, renamed, reached through a symbolic link and a relative
  // path: each must still be recognised as ours.
  writeFile(dir / "libagent.so", "not really a library");
  bool linked = !cannotMakeSymlinks("the library reached through a symbolic link");
  if (linked) makeSymlink(dir / "libagent.so", dir / "link.so");
  char* own = getRealPath((dir / "libagent.so").c_str());
  ASSERT_NE(own, nullptr);
  writeFile(dir / "libother.so", "another");

  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  Strings commandLine = {"java",
                         "-agentpath:" + (dir / "libagent.so"),
                         "-agentpath:./libagent.so",
                         "-agentpath:" + (dir / "libother.so"),
                         "-agentpath:" + (dir / "absent.so"),
                         "-agentpathX",
                         "Main"};
  if (linked)
    commandLine.insert(commandLine.begin() + 2, "-agentpath:" + (dir / "link.so") + "=debug");
  Strings result = kept(commandLine, own);
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(result, (Strings{"-agentpath:" + (dir / "libother.so"),
                             "-agentpath:" + (dir / "absent.so"), "-agentpathX"}));
  // Without knowing our own file only the name rule applies.
  EXPECT_EQ(kept({"java", "-agentpath:" + (dir / "libagent.so"), "Main"}, nullptr),
            (Strings{"-agentpath:" + (dir / "libagent.so")}));
  free(own);
}

TEST(LauncherOptions, ProcessListIsComputedOnce) {
  // Drops any list computed earlier in this process, so the first call below really computes it;
  // the reset at the end does the same for later tests.
  resetAgentForTest();
  // Starting at -1 exposes a call that leaves the count untouched, since 0 is the expected answer.
  int first = -1;
  char* const* a = getAdditionalArgs(&first);
  int second = -1;
  char* const* b = getAdditionalArgs(&second);
  EXPECT_NE(a, nullptr);
  // Equal addresses mean that both calls hand out the same stored list, so callers must not free
  // it.
  EXPECT_EQ(a, b);
  EXPECT_EQ(first, second);
  // The test binary is started without launcher options.
  EXPECT_EQ(first, 0);
  resetAgentForTest();
}

}  // namespace
