// The Windows platform layer under Wine: the library's own path, the JDK
// launcher's command-line split, files opened relative to a held folder,
// file identity, the lock, the new log at each start, the argument file.
// What Wine cannot do (another owner, a DACL as set, symbolic links) is not
// tested here: the security decision is tested on SDDL-made descriptors.

#include "lifecycle/platform_win.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bootstrap/argfile.h"
#include "bootstrap/bootcache.h"
#include "bootstrap/bootcache_nix.h"
#include "bootstrap/fileutils_nix.h"
#include "bootstrap/fileutils_win.h"
#include "bootstrap/jarinfo.h"
#include "bootstrap/zipfile.h"
#include "fake/fake_jvmti.h"
#include "lifecycle/agent_state.h"
#include "lifecycle/agent_util.h"
#include "lifecycle/build_id.h"
#include "lifecycle/files.h"
#include "lifecycle/heap.h"
#include "lifecycle/logging.h"
#include "lifecycle/onLoad.h"
#include "support/test_support.h"

namespace {

std::vector<std::string> split(const char* line) {
  int count = 0;
  char** arguments = nullptr;
  splitLauncherCommandLine(line, &count, &arguments);
  std::vector<std::string> out;
  for (int i = 0; i < count; i++) {
    out.emplace_back(arguments[i]);
    free(arguments[i]);
  }
  free(arguments);
  return out;
}

std::wstring wide(const std::string& text) {
  HeapPtr<wchar_t> converted(wideFromUtf8(text.c_str()));
  return converted.get() == nullptr ? std::wstring() : std::wstring(converted.get());
}

HANDLE raw(const Fd& fd) {
  return reinterpret_cast<HANDLE>(fd.get());
}

bool exists(const std::string& path) {
  return GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

FileIdentity identityOf(const Fd& file) {
  FileStatus status;
  EXPECT_TRUE(statusOf(file.get(), &status));
  return status.identity;
}

class PlatformWinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = openFolderByPath(dir_.path());
    ASSERT_TRUE(folder_.valid());
  }
  TempDir dir_;
  Fd folder_;
};

}  // namespace

// The launcher's own table (libjli's cmdtoargs.c tests), the program name
// first: doubled quotes, backslashes before quotes, wildcards kept as
// written.
TEST(LauncherCommandLine, SplitsAsTheJdkLauncher) {
  struct Case {
    const char* line;
    std::vector<std::string> arguments;
  };
  const Case cases[] = {
      {R"(java abcd)", {"java", "abcd"}},
      {R"(java "a b c d")", {"java", "a b c d"}},
      {R"(java a"b c d"e)", {"java", "ab c de"}},
      {R"(java ab\"cd)", {"java", "ab\"cd"}},
      {R"(java "a b c d\\")", {"java", "a b c d\\"}},
      {R"(java ab\\\"cd)", {"java", "ab\\\"cd"}},
      {R"(java a\\\c)", {"java", "a\\\\\\c"}},
      {R"(java "a\\\d")", {"java", "a\\\\\\d"}},
      {R"(java "a b c" d e)", {"java", "a b c", "d", "e"}},
      {R"(java "ab\"c"  "\\"  d)", {"java", "ab\"c", "\\", "d"}},
      {R"(java a\\\c d"e f"g h)", {"java", "a\\\\\\c", "de fg", "h"}},
      {R"(java a\\\"b c d)", {"java", "a\\\"b", "c", "d"}},
      {R"(java a\\\\"g c" d e)", {"java", "a\\\\g c", "d", "e"}},
      {R"(java "a b c"")", {"java", "a b c\""}},
      {R"(java ""a b c"")", {"java", "a", "b", "c"}},
      {R"(java """a b c""")", {"java", "\"a b c\""}},
      {R"(java """"a b c"""")", {"java", "\"a", "b", "c\""}},
      {R"(java """""a b c""""")", {"java", "\"\"a b c\"\""}},
      {R"(java "C:\TEST A\\")", {"java", "C:\\TEST A\\"}},
      {R"(java ""C:\TEST A\\"")", {"java", "C:\\TEST", "A\\"}},
      {R"(java abc*def "x.???" Debug\*)", {"java", "abc*def", "x.???", "Debug\\*"}},
      {R"("C:\Program Files\Java\bin\java.exe" -Dx=1 Main)",
       {"C:\\Program Files\\Java\\bin\\java.exe", "-Dx=1", "Main"}},
      {R"(java "" -Da= "")", {"java", "", "-Da=", ""}},
      {"java\t-Dtab  ", {"java", "-Dtab"}},
      {"java", {"java"}},
      {"java -D\xc3\xa9t\xc3\xa9", {"java", "-D\xc3\xa9t\xc3\xa9"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(split(c.line), c.arguments) << c.line;
  }
}

TEST(LauncherCommandLine, ReadsThisProcessesOwnLine) {
  int count = 0;
  char** arguments = nullptr;
  ASSERT_EQ(getCommandLineArguments(&count, &arguments), 0);
  TextList list(arguments, count);
  ASSERT_GE(count, 1);
  EXPECT_NE(std::string(list.at(0)).find("unit_tests"), std::string::npos) << list.at(0);
}

TEST(OwnPath, IsTheModuleHoldingAgentOnLoad) {
  HeapPtr<char> path(getPathToLoadedLibrary());
  ASSERT_NE(path.get(), nullptr);
  // In the test program the agent's code is the program's own.
  wchar_t own[32768];
  DWORD length = GetModuleFileNameW(nullptr, own, 32768);
  ASSERT_GT(length, 0u);
  HeapPtr<char> expected(utf8FromWide(own, static_cast<int>(length)));
  EXPECT_STREQ(path.get(), expected.get());
}

TEST(OwnPath, FolderOfAPathKeepsItsRoot) {
  struct Case {
    const char* path;
    const char* folder;
  };
  const Case cases[] = {
      {"C:\\jdk\\agent\\kestorin64.dll", "C:\\jdk\\agent"},
      {"C:\\jdk\\agent", "C:\\jdk"},
      {"C:\\kestorin64.dll", "C:\\"},
      {"C:\\", "C:\\"},
      {"C:kestorin64.dll", "C:"},
      {"C:/tools/agent/kestorin64.dll", "C:/tools/agent"},
      {"C:\\tools\\\\agent\\\\", "C:\\tools"},
      {"\\\\server\\share\\agent\\kestorin64.dll", "\\\\server\\share\\agent"},
      {"\\\\server\\share\\kestorin64.dll", "\\\\server\\share\\"},
      {"\\\\?\\C:\\agent\\kestorin64.dll", "\\\\?\\C:\\agent"},
      {"\\\\?\\C:\\kestorin64.dll", "\\\\?\\C:\\"},
      {"\\agent\\kestorin64.dll", "\\agent"},
      {"\\kestorin64.dll", "\\"},
      {"kestorin64.dll", "."},
      {"agent\\kestorin64.dll", "agent"},
  };
  for (const Case& c : cases) {
    std::string copy(c.path);
    EXPECT_STREQ(getWindowsDirName(&copy[0]), c.folder) << c.path;
  }
}

// The companion jar beside the library, else one folder up, found with
// either separator.
TEST_F(PlatformWinTest, CompanionJarBesideTheLibraryThenOneUp) {
  makeDirs(dir_ / "lib");
  writeFile(dir_ / "kestorin.jar", "up");
  HeapPtr<char> found(findCompanionJar((dir_.path() + "\\lib\\kestorin64.dll").c_str()));
  ASSERT_NE(found.get(), nullptr);
  EXPECT_EQ(readFile(found.get()), "up");
  writeFile(dir_ / "lib/kestorin.jar", "beside");
  found.reset(findCompanionJar((dir_.path() + "\\lib\\kestorin64.dll").c_str()));
  ASSERT_NE(found.get(), nullptr);
  EXPECT_EQ(readFile(found.get()), "beside");
}

// Files are opened by name in the held folder: a separator or a colon
// (another folder, an alternate data stream) is refused, not followed.
TEST_F(PlatformWinTest, RelativeOpensRefuseSeparatorsAndStreams) {
  makeDirs(dir_ / "sub");
  writeFile(dir_ / "sub/inner", "x");
  writeFile(dir_ / "plain", "x");
  for (const char* name : {"sub\\inner", "sub/inner", "plain:stream", "..\\plain", "C:plain"}) {
    errno = 0;
    Fd file = openFileAt(folder_.get(), name, kOpenRead);
    EXPECT_FALSE(file.valid()) << name;
    EXPECT_EQ(errno, EINVAL) << name;
    EXPECT_EQ(removeAt(folder_.get(), name), -1) << name;
  }
  EXPECT_TRUE(exists(dir_ / "sub/inner"));
  EXPECT_TRUE(exists(dir_ / "plain"));
  Fd plain = openFileAt(folder_.get(), "plain", kOpenRead);
  EXPECT_TRUE(plain.valid());
  errno = 0;
  EXPECT_FALSE(openFileAt(folder_.get(), "missing", kOpenRead).valid());
  EXPECT_EQ(errno, ENOENT);
}

// The open goes to the held folder whatever the current folder is.
TEST_F(PlatformWinTest, RelativeOpensUseTheHeldFolderNotTheCurrentOne) {
  TempDir elsewhere;
  wchar_t saved[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, saved);
  ASSERT_TRUE(SetCurrentDirectoryW(wide(elsewhere.path()).c_str()));
  Fd file = openPrivateFile(folder_.get(), "made", kOpenWrite | kOpenNew);
  SetCurrentDirectoryW(saved);
  ASSERT_TRUE(file.valid());
  EXPECT_TRUE(exists(dir_ / "made"));
  EXPECT_FALSE(exists(elsewhere / "made"));
}

// The chosen folder is held without sharing delete: it cannot be renamed
// away and another put at its path while the agent holds it.
TEST_F(PlatformWinTest, HeldFolderCannotBeRenamed) {
  FakeJvmti jvmti;
  std::string wanted = dir_.path() + "\\held";
  jvmti.setProperty("vorna.bootcache.dir", wanted);
  Fd descriptor;
  HeapPtr<char> folder(chooseBootstrapFolder(jvmti.env(), processFolderSources(), &descriptor));
  ASSERT_TRUE(descriptor.valid());
  std::wstring from = wide(wanted);
  std::wstring to = wide(wanted + "-moved");
  EXPECT_FALSE(MoveFileW(from.c_str(), to.c_str()));
  EXPECT_FALSE(exists(wanted + "-moved"));
  descriptor.reset();
  EXPECT_TRUE(MoveFileW(from.c_str(), to.c_str()));
}

// Reads are binary: CR LF stays, and 0x1A ends nothing.
TEST_F(PlatformWinTest, ReadsAtAnOffsetAreBinary) {
  std::string content(
      "a\r\nb\x1a"
      "c\r\n",
      8);
  writeFile(dir_ / "bytes", content);
  Fd file = openFileAt(folder_.get(), "bytes", kOpenRead);
  ASSERT_TRUE(file.valid());
  char buffer[8] = {};
  ASSERT_TRUE(readAt(file.get(), buffer, 8, 0));
  EXPECT_EQ(std::string(buffer, 8), content);
  ASSERT_TRUE(readAt(file.get(), buffer, 3, 5));
  EXPECT_EQ(std::string(buffer, 3), "c\r\n");
  EXPECT_FALSE(readAt(file.get(), buffer, 4, 6));
  FileStatus status;
  ASSERT_TRUE(statusOf(file.get(), &status));
  EXPECT_EQ(status.size, 8u);
  EXPECT_TRUE(status.regular);
}

// Identity is FileIdInfo's: two opens of one file agree, two files differ,
// and a path leads to the identity of the file it names.
TEST_F(PlatformWinTest, FileIdentityTellsFilesApart) {
  writeFile(dir_ / "one", "1");
  writeFile(dir_ / "two", "2");
  Fd one = openFileAt(folder_.get(), "one", kOpenRead);
  Fd again = openFileAt(folder_.get(), "one", kOpenRead);
  Fd two = openFileAt(folder_.get(), "two", kOpenRead);
  ASSERT_TRUE(one.valid() && again.valid() && two.valid());
  EXPECT_EQ(identityOf(one), identityOf(again));
  EXPECT_NE(identityOf(one), identityOf(two));
  FileIdentity byPath;
  ASSERT_TRUE(identityOfPath((dir_ / "one").c_str(), &byPath));
  EXPECT_EQ(byPath, identityOf(one));
  EXPECT_FALSE(identityOfPath((dir_ / "missing").c_str(), &byPath));
  FileStatus folderStatus;
  ASSERT_TRUE(statusOf(folder_.get(), &folderStatus));
  EXPECT_FALSE(folderStatus.regular);
}

// The lock is LockFileEx on the whole file: a second handle cannot take it
// while the first holds it, and can once that one is closed.
TEST_F(PlatformWinTest, LockIsExclusiveUntilClosed) {
  Fd held = openFileAt(folder_.get(), "x.lock", kOpenRead | kOpenCreate);
  ASSERT_TRUE(held.valid());
  ASSERT_TRUE(lockExclusive(held.get()));
  Fd other = openFileAt(folder_.get(), "x.lock", kOpenRead);
  ASSERT_TRUE(other.valid());
  OVERLAPPED whole = {};
  EXPECT_FALSE(LockFileEx(raw(other), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                          MAXDWORD, MAXDWORD, &whole));
  held.reset();
  EXPECT_TRUE(lockExclusive(other.get()));
}

// A new file at each start: the old one loses its name at once, even while
// another process holds it open, and what is written to the new one never
// reaches a handle on the old.
TEST_F(PlatformWinTest, NewFileAtEachStartLeavesTheOldOneBehind) {
  writeFile(dir_ / "kestorin.log", "old line\n");
  HANDLE old = CreateFileW(wide(dir_ / "kestorin.log").c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(old, INVALID_HANDLE_VALUE);
  Fd oldHandle(reinterpret_cast<NativeHandle>(old));
  Fd made = createPrivateFileAnew(folder_.get(), "kestorin.log", kOpenWrite);
  ASSERT_TRUE(made.valid());
  EXPECT_NE(identityOf(made), identityOf(oldHandle));
  ASSERT_TRUE(writeAll(made.get(), "new\n", 4));
  made.reset();
  EXPECT_EQ(readFile(dir_ / "kestorin.log"), "new\n");
  char buffer[16] = {};
  ASSERT_TRUE(readAt(oldHandle.get(), buffer, 9, 0));
  EXPECT_EQ(std::string(buffer, 9), "old line\n");
  // The second start replaces the first one's file in turn.
  Fd second = createPrivateFileAnew(folder_.get(), "kestorin.log", kOpenWrite);
  ASSERT_TRUE(second.valid());
  second.reset();
  EXPECT_EQ(readFile(dir_ / "kestorin.log"), "");
}

// The log opened through the C runtime's stream writes bytes as they are:
// a line ends in LF alone, as on Linux.
TEST_F(PlatformWinTest, LogFileIsWrittenInBinary) {
  resetLoggingForTest();
  ASSERT_TRUE(start_file_logging_in(folder_.get(), "boot.log", (dir_ / "boot.log").c_str()));
  log_write(kLevelDebug, "DEBUG", "one %zu", static_cast<size_t>(7));
  stop_file_logging();
  std::string content = readFile(dir_ / "boot.log");
  EXPECT_NE(content.find("Kestorin-JVMTI [DEBUG] one 7\n"), std::string::npos) << content;
  EXPECT_EQ(content.find('\r'), std::string::npos);
  resetLoggingForTest();
}

// The VM options file: read by path on Windows, so it keeps its name while
// the run starts, in the checked folder, shared for reading only, in the
// ANSI code page; its name goes with the object.
TEST_F(PlatformWinTest, OptionsFileIsReadByPathAndGoesAfterTheRun) {
  std::string path;
  {
    OptionsFile file;
    const char* arguments[] = {"-Dkey=a b", "-Xbootclasspath/a:C:\\x;C:\\y"};
    ASSERT_TRUE(file.write(folder_.get(), "k.jar.args", 2, arguments));
    ASSERT_NE(file.vmOption(), nullptr);
    ASSERT_EQ(std::string(file.vmOption()).rfind(kVmOptionsFileOption, 0), 0u);
    EXPECT_EQ(file.childDescriptor(), -1);
    path = file.vmOption() + strlen(kVmOptionsFileOption);
    FileIdentity named;
    FileIdentity expected;
    ASSERT_TRUE(identityOfPath(path.c_str(), &named));
    ASSERT_TRUE(identityOfPath((dir_ / "k.jar.args").c_str(), &expected));
    EXPECT_EQ(named, expected);
    EXPECT_EQ(readFile(path), "'-Dkey=a b'\n'-Xbootclasspath/a:C:\\x;C:\\y'\n");
    // Nobody writes or deletes it meanwhile.
    HANDLE writer = CreateFileW(wide(path).c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
    EXPECT_FALSE(DeleteFileW(wide(path).c_str()));
  }
  EXPECT_FALSE(exists(dir_ / "k.jar.args"));
}

// A character the ANSI code page lacks fails the file rather than reach the
// launcher as another (Wine's ANSI code page here is 1252).
TEST_F(PlatformWinTest, OptionsFileRefusesWhatTheAnsiCodePageLacks) {
  if (GetACP() == CP_UTF8) GTEST_SKIP() << "the ANSI code page is UTF-8: every character fits";
  OptionsFile file;
  const char* arguments[] = {"-Dname=\xe6\x97\xa5\xe6\x9c\xac"};
  errno = 0;
  EXPECT_FALSE(file.write(folder_.get(), "n.args", 1, arguments));
  EXPECT_EQ(errno, EILSEQ);
  EXPECT_EQ(file.vmOption(), nullptr);
  EXPECT_FALSE(exists(dir_ / "n.args"));
}

TEST_F(PlatformWinTest, OptionsFileInTheAnsiCodePage) {
  if (GetACP() != 1252) GTEST_SKIP() << "the ANSI code page is " << GetACP() << ", not 1252";
  OptionsFile file;
  const char* arguments[] = {"-Dname=\xc3\xa9"};
  ASSERT_TRUE(file.write(folder_.get(), "e.args", 1, arguments));
  EXPECT_EQ(readFile(file.vmOption() + strlen(kVmOptionsFileOption)), "'-Dname=\xe9'\n");
}

// The bootstrap folder named by vorna.bootcache.dir is made, with its
// missing parents, and held; its text ends in a backslash.
TEST_F(PlatformWinTest, ChosenFolderIsMadeAndHeld) {
  FakeJvmti jvmti;
  std::string wanted = dir_.path() + "\\a\\b\\bootcache";
  jvmti.setProperty("vorna.bootcache.dir", wanted);
  Fd descriptor;
  HeapPtr<char> folder(chooseBootstrapFolder(jvmti.env(), processFolderSources(), &descriptor));
  ASSERT_NE(folder.get(), nullptr);
  EXPECT_EQ(std::string(folder.get()), wanted + "\\");
  ASSERT_TRUE(descriptor.valid());
  EXPECT_TRUE(isDir(wanted.c_str()));
  FileIdentity held = identityOf(descriptor);
  FileIdentity byPath;
  ASSERT_TRUE(identityOfPath(wanted.c_str(), &byPath));
  EXPECT_EQ(held, byPath);
}

// Without a property or base, the home is HOME, else USERPROFILE.
TEST_F(PlatformWinTest, HomeComesFromHomeThenUserProfile) {
  static std::string home;
  static std::string profile;
  home = dir_.path() + "\\no-such-home";
  makeDirs(dir_ / "profile");
  profile = dir_.path() + "\\profile";
  FolderSources sources = {[](const char* name) -> const char* {
                             if (std::string(name) == "HOME") return home.c_str();
                             if (std::string(name) == "USERPROFILE") return profile.c_str();
                             return nullptr;
                           },
                           []() -> const char* { return nullptr; }};
  FakeJvmti jvmti;
  Fd descriptor;
  HeapPtr<char> folder(chooseBootstrapFolder(jvmti.env(), sources, &descriptor));
  ASSERT_NE(folder.get(), nullptr);
  HeapPtr<char> real(getRealPath(profile.c_str()));
  ASSERT_NE(real.get(), nullptr);
  EXPECT_EQ(std::string(folder.get()), std::string(real.get()) + "\\.kestorin\\bootcache\\");
  EXPECT_TRUE(descriptor.valid());
}

// The cache on Windows: a jar at its key's name in the held folder is a hit,
// checked on its handle and handed to emulation; the lock file stays beside
// it. No run starts (there is no java.exe at java.home).
TEST_F(PlatformWinTest, CachedJarIsAHitInTheHeldFolder) {
  resetAgentForTest();
  FakeJvmti jvmti;
  jvmti.setProperty("java.home", dir_ / "no-jdk");
  jvmti.setProperty("java.vm.name", "Fake VM");
  std::string jarPath = dir_ / "kestorin.jar";
  JarInfo info{};
  info.jarPath = &jarPath[0];
  info.implementationVersion = const_cast<char*>("3.1");
  PropertySnapshot properties;
  properties.read(jvmti.env());
  char key[kMD5TextSize];
  computeCacheKey(info.implementationVersion, kestorin_build_id, properties, 0, nullptr, key);
  std::string folder = dir_.path() + "\\";
  std::string name = std::string("kestorin-bootstrap-") + key + ".jar";
  writeZip(dir_ / name, {{"a/B.class", "class bytes"}});
  getBootstrapJarPathIn(jvmti.env(), &info, folder.c_str(), folder_.get(), 0, nullptr);
  ASSERT_NE(info.bootstrapJarPath, nullptr);
  EXPECT_EQ(std::string(info.bootstrapJarPath), folder + name);
  ZipReader taken;
  EXPECT_TRUE(takeCheckedBootstrapJar(info.bootstrapJarPath, &taken));
  EXPECT_TRUE(exists(dir_ / (name + ".lock")));
  free(info.bootstrapJarPath);
  resetAgentForTest();
}

// A stop from a thread other than the load sequence's ends the process at
// once (TerminateProcess, running no exit handlers), after flushing the log.
TEST_F(PlatformWinTest, StopFromAnotherThreadFlushesThenTerminates) {
  // The death test's child runs this test anew, with a folder of its own:
  // it logs into the parent's, named through the environment, which the
  // parent alone sets.
  std::string log = dir_ / "stop.log";
  if (GetEnvironmentVariableW(L"KESTORIN_TEST_STOP_FOLDER", nullptr, 0) == 0) {
    SetEnvironmentVariableW(L"KESTORIN_TEST_STOP_FOLDER", wide(dir_.path()).c_str());
  }
  EXPECT_EXIT(
      {
        wchar_t parent[MAX_PATH];
        GetEnvironmentVariableW(L"KESTORIN_TEST_STOP_FOLDER", parent, MAX_PATH);
        HeapPtr<char> parentFolder(utf8FromWide(parent, -1));
        Fd folder = openFolderByPath(parentFolder.get());
        std::string path = std::string(parentFolder.get()) + "\\stop.log";
        start_file_logging_in(folder.get(), "stop.log", path.c_str());
        log_write(kLevelDebug, "DEBUG", "last line");
        atexit([] { fputs("exit handler ran\n", stderr); });
        HANDLE thread = CreateThread(
            nullptr, 0,
            [](void*) -> DWORD {
              end_process(5);
              return 0;
            },
            nullptr, 0, nullptr);
        WaitForSingleObject(thread, INFINITE);
        exit(1);
      },
      ::testing::ExitedWithCode(5), "^$");
  SetEnvironmentVariableW(L"KESTORIN_TEST_STOP_FOLDER", nullptr);
  std::string written = exists(log) ? readFile(log) : "(no file)";
  EXPECT_NE(written.find("Kestorin-JVMTI [DEBUG] last line\n"), std::string::npos) << written;
}

// Two JVMs sharing a bootstrap folder: the first keeps its log stream open
// for as long as it runs, and a later start, through a folder handle of its
// own, still makes the log anew; the first JVM's lines stay in its file.
TEST_F(PlatformWinTest, StartWhileAnotherLogIsOpenMakesTheLogAnew) {
  resetLoggingForTest();
  std::string path = (dir_ / "shared.log").c_str();
  ASSERT_TRUE(start_file_logging_in(folder_.get(), "shared.log", path.c_str()));
  log_write(kLevelDebug, "DEBUG", "first");
  FILE* first = processState.logFile.exchange(nullptr);
  ASSERT_NE(first, nullptr);
  Fd otherFolder = openFolderByPath(dir_.path());
  ASSERT_TRUE(otherFolder.valid());
  EXPECT_TRUE(start_file_logging_in(otherFolder.get(), "shared.log", path.c_str()));
  log_write(kLevelDebug, "DEBUG", "second");
  stop_file_logging();
  EXPECT_EQ(readFile(dir_ / "shared.log"), "Kestorin-JVMTI [DEBUG] second\n");
  fclose(first);
  resetLoggingForTest();
}
