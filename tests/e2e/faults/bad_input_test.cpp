// Input the agent must refuse or survive without harm to the bootstrap
// folder: damaged companion jars and cached bootstrap jars, a huge manifest,
// paths with blanks and non-ASCII characters, and bootstrap folders that are
// read-only or vanish while a bootstrap run works.
#include <pwd.h>
#include <unistd.h>
#include <zip.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "e2e_paths.h"
#include "fault_scenario.h"
#include "tamsel_paths.h"

namespace fs = std::filesystem;

namespace e2e::faults {
namespace {

const char kAdvice[] =
    "If this error persists, turn off Kestorin native agent and use -javaagent:kestorin.jar "
    "instead.";
const std::string kGenerating = "No cached bootstrap jar, generating new one...";
// Blanks, Latin-1 and a BMP symbol.
const std::string kAwkward = "K\xc3\xbcrbis \xe2\x98\x83 x";
// With a character outside the BMP too: four bytes in UTF-8, a surrogate
// pair of three bytes each in the modified UTF-8 of JNI.
const std::string kAwkwardWide = kAwkward + " \xf0\x9f\x98\x80";
// The JDK decodes paths and properties with the locale's charset: under the
// C locale it cannot name a non-ASCII file at all (a plain java -javaagent:
// with such a path fails as well). Users with such paths run UTF-8 locales.
const char kUtf8Locale[] = "LC_ALL=C.UTF-8";

// Ways to spoil a jar, applied to the bytes of a good one.
struct Damage {
  const char* label;
  std::string (*apply)(const std::string& good);
};

const Damage kDamages[] = {
    {"empty file", [](const std::string&) { return std::string(); }},
    {"random bytes",
     [](const std::string& good) {
       std::mt19937 random(20261214);
       std::string bytes(good.size(), '\0');
       for (char& byte : bytes) byte = static_cast<char>(random() & 0xff);
       return bytes;
     }},
    {"cut in half", [](const std::string& good) { return good.substr(0, good.size() / 2); }},
    // Into the end of central directory record, the last thing a zip writer writes.
    {"last 10 bytes missing",
     [](const std::string& good) { return good.substr(0, good.size() - 10); }},
};

void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

class BadInput : public OnEachJdk {};

TEST_P(BadInput, DamagedCompanionJarIsFatalWithAdviceAndTheCachedJarStaysIntact) {
  GreetingScenario s(GetParam());
  JvmResult first = s.run(s.jvm());
  ASSERT_TRUE(first.exitedWith(0)) << first.summary();
  // The log file is emptied at every start; everything else must stay.
  auto before = snapshot(s.bootcache(), {"kestorin.boot.log"});
  ASSERT_EQ(before.size(), 3u) << "the bootstrap jar, its lock file and its run's log";
  const std::string good = readFile(s.jar());
  const std::string fatal = agentLine("FATAL", "Error opening .jar file " + s.jar());

  for (const Damage& damage : kDamages) {
    SCOPED_TRACE(damage.label);
    writeBytes(s.jar(), damage.apply(good));
    JvmResult r = s.run(s.jvm());
    EXPECT_TRUE(r.exitedWith(3)) << r.summary();
    EXPECT_EQ(r.err, fatal + "\n\n" + kAdvice + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(s.logLines().back(), fatal);
    EXPECT_TRUE(snapshot(s.bootcache(), {"kestorin.boot.log"}) == before);
  }
  EXPECT_EQ(s.childRuns(), 1u);
}

TEST_P(BadInput, DamagedCachedJarIsRemovedAndGeneratedAnew) {
  GreetingScenario s(GetParam());
  JvmResult first = s.run(s.jvm());
  ASSERT_TRUE(first.exitedWith(0)) << first.summary();
  Strings jars = s.bootstrapJars();
  ASSERT_EQ(jars.size(), 1u);
  const std::string jar = jars[0];
  const std::string good = readFile(jar);
  size_t runs = 1;

  for (const Damage& damage : kDamages) {
    SCOPED_TRACE(damage.label);
    writeBytes(jar, damage.apply(good));
    JvmResult r = s.run(s.jvm());
    ASSERT_TRUE(r.exitedWith(0)) << r.summary();
    EXPECT_TRUE(contains(r.outLines(), "greeting=replaced")) << r.summary();
    EXPECT_TRUE(r.agentErrLines().empty()) << r.summary();
    Strings log = s.logLines();
    EXPECT_TRUE(contains(log, agentLine("DEBUG", "Removed bootstrap jar " + jar)));
    EXPECT_TRUE(contains(log, agentLine("DEBUG", kGenerating)));
    EXPECT_EQ(s.childRuns(), ++runs);
    JarContents contents = readJar(jar);
    EXPECT_EQ(contents.error, "");
    EXPECT_EQ(contents.entries, expectedBootstrapEntries());
  }
}

// `jar` with its manifest replaced by `manifest`.
void replaceManifest(const std::string& jar, const std::string& manifest) {
  int error = 0;
  zip_t* archive = zip_open(jar.c_str(), 0, &error);
  ASSERT_NE(archive, nullptr) << "libzip error " << error;
  zip_int64_t index = zip_name_locate(archive, "META-INF/MANIFEST.MF", 0);
  zip_source_t* source = zip_source_buffer(archive, manifest.data(), manifest.size(), 0);
  ASSERT_GE(index, 0);
  ASSERT_NE(source, nullptr);
  ASSERT_EQ(zip_file_replace(archive, static_cast<zip_uint64_t>(index), source, 0), 0);
  ASSERT_EQ(zip_close(archive), 0) << zip_strerror(archive);
}

TEST_P(BadInput, ManifestOfTenMegabytesIsRead) {
  GreetingScenario s(GetParam());
  // One header of 72-byte lines (the limit of Java's manifest reader) in
  // front of the real ones, which the agent then finds 10 MB in.
  std::string manifest = "Manifest-Version: 1.0\r\nX-Filler: ";
  const std::string line(70, 'f');
  while (manifest.size() < 10u << 20) manifest += line + "\r\n ";
  manifest += "end\r\n";
  for (const char* key : {"Premain-Class", "Implementation-Version", "Kestorin-Implementation"}) {
    // Copied from the built jar's manifest, whose lines hold one key each.
    int error = 0;
    zip_t* archive = zip_open(tamsel_paths::kTamselJar, ZIP_RDONLY, &error);
    ASSERT_NE(archive, nullptr);
    zip_file_t* file = zip_fopen(archive, "META-INF/MANIFEST.MF", 0);
    ASSERT_NE(file, nullptr);
    std::string text(1 << 16, '\0');
    zip_int64_t n = zip_fread(file, text.data(), text.size());
    zip_fclose(file);
    zip_discard(archive);
    ASSERT_GT(n, 0);
    text.resize(static_cast<size_t>(n));
    size_t at = text.find(std::string(key) + ": ");
    ASSERT_NE(at, std::string::npos) << key;
    manifest += text.substr(at, text.find_first_of("\r\n", at) - at) + "\r\n";
  }
  manifest += "\r\n";
  replaceManifest(s.jar(), manifest);
  ASSERT_GT(fs::file_size(s.jar()), 0u);

  JvmResult r = s.run(s.jvm());
  ASSERT_TRUE(r.exitedWith(0)) << r.summary();
  EXPECT_TRUE(contains(r.outLines(), "greeting=replaced")) << r.summary();
  EXPECT_TRUE(r.agentErrLines().empty()) << r.summary();
  EXPECT_EQ(s.childRuns(), 1u);
  EXPECT_TRUE(contains(s.premainLines(), "premainClass=com.tovalinex.oskevra.TamselAgent"));
}

struct PathCase {
  const char* label;
  // Arranges the scenario and returns the bootstrap folder the run must use.
  std::function<std::string(GreetingScenario&, JvmRun&)> arrange;
  // Log lines that show the awkward path in use.
  std::function<Strings(GreetingScenario&, const JvmRun&)> logged;
};

TEST_P(BadInput, BlanksAndNonAsciiInPathsWork) {
  const PathCase cases[] = {
      // Without a character outside the BMP: the JDK's own -javaagent, which
      // the bootstrap run uses, fails on one ("Error decoding percent encoded
      // characters" on JDK 17, the premain class not found on JDK 25).
      {"library folder and companion jar",
       [](GreetingScenario& s, JvmRun&) {
         s.makeDir(kAwkward + "/lib " + kAwkward);
         s.copyFile(tamsel_paths::kTamselJar, kAwkward + "/kestorin.jar");
         s.remove("agent/kestorin.jar");
         s.moveLibraryTo(kAwkward + "/lib " + kAwkward);
         return s.bootcache();
       },
       [](GreetingScenario& s, const JvmRun&) {
         return Strings{
             agentLine("DEBUG", "Agent loaded from " + s.library()),
             agentLine("DEBUG", "Found kestorin.jar in " + s.path(kAwkward) + "/kestorin.jar")};
       }},
      {"HOME",
       [](GreetingScenario& s, JvmRun& run) {
         s.makeDir("home " + kAwkwardWide);
         run.bootcacheProperty = false;
         run.env.push_back("HOME=" + s.path("home " + kAwkwardWide));
         return s.path("home " + kAwkwardWide) + "/.kestorin/bootcache";
       },
       [](GreetingScenario&, const JvmRun&) { return Strings{}; }},
      {"java.home",
       [this](GreetingScenario& s, JvmRun& run) {
         run.java = mirrorJdk(GetParam(), s.path("jdk " + kAwkwardWide));
         return s.bootcache();
       },
       [](GreetingScenario&, const JvmRun& run) {
         // The copy's java.home: its own folder, or its jre/ for JDK 8.
         return Strings{agentLine(
             "DEBUG", "java.home is " + fs::path(run.java).parent_path().parent_path().string())};
       }},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.label);
    GreetingScenario s(GetParam());
    JvmRun run = s.jvm();
    run.env = {kUtf8Locale};
    std::string folder = c.arrange(s, run);
    JvmResult r = s.run(run);
    EXPECT_TRUE(r.exitedWith(0)) << r.summary();
    EXPECT_TRUE(contains(r.outLines(), "greeting=replaced")) << r.summary();
    EXPECT_TRUE(r.agentErrLines().empty()) << r.summary();
    EXPECT_EQ(s.childRuns(), 1u);
    Strings jars = s.bootstrapJars(folder);
    EXPECT_EQ(jars.size(), 1u) << folder;
    if (!jars.empty()) {
      EXPECT_EQ(readJar(jars[0]).entries, expectedBootstrapEntries());
    }
    Strings log = s.logLinesAt(folder + "/kestorin.boot.log");
    for (const std::string& line : c.logged(s, run)) EXPECT_TRUE(contains(log, line)) << line;
    // The Java side gets the jar and library paths as they are on disk.
    fs::path libraryFolder = fs::path(s.library()).parent_path();
    std::string jar =
        (fs::exists(libraryFolder / "kestorin.jar") ? libraryFolder : libraryFolder.parent_path()) /
        "kestorin.jar";
    Strings premain = s.premainLines();
    for (const std::string& line :
         {"jarPath=" + jar, "vorna.native.jar=" + jar, "vorna.native.image=" + s.library()}) {
      EXPECT_TRUE(contains(premain, line)) << line << "\n" << ::testing::PrintToString(premain);
    }
  }
}

// No bootstrap run here, so the companion jar's path may hold a character
// outside the BMP: the Java side must get it as it is on disk.
TEST_P(BadInput, CompanionJarPathOutsideTheBmpReachesTheJavaSideIntact) {
  Scenario s(GetParam());
  s.makeDir(kAwkwardWide + "/lib");
  s.copyFile(paths::kTestJar, kAwkwardWide + "/kestorin.jar");
  s.moveLibraryTo(kAwkwardWide + "/lib");
  JvmRun run;
  run.env = {kUtf8Locale};
  JvmResult r = s.run(run);
  ASSERT_TRUE(r.exitedWith(0)) << r.summary();
  EXPECT_TRUE(contains(r.outLines(), "greeting=original")) << r.summary();
  const std::string jar = s.path(kAwkwardWide) + "/kestorin.jar";
  Strings premain = s.premainLines();
  for (const std::string& line :
       {"jarPath=" + jar, "vorna.native.jar=" + jar, "vorna.native.image=" + s.library()}) {
    EXPECT_TRUE(contains(premain, line)) << line << "\n" << ::testing::PrintToString(premain);
  }
}

struct ReadOnlyCase {
  const char* label;
  // Sets where the bootstrap folder is looked for; both runs use it.
  std::function<void(GreetingScenario&, JvmRun&)> arrange;
  // The folders the second run sees read-only.
  std::function<Strings(GreetingScenario&)> readOnly;
  int status;
  // The agent's standard error lines of the second run.
  std::function<Strings(GreetingScenario&)> errLines;
};

// The home folder the user database of `jdk`'s userland gives this user, as
// a path on this machine; empty when it names none.
std::string userDatabaseHome(const Jdk& jdk) {
  if (jdk.root.empty()) {
    struct passwd* entry = getpwuid(getuid());
    return entry == nullptr || entry->pw_dir == nullptr ? std::string() : entry->pw_dir;
  }
  std::string home;
  if (FILE* passwd = fopen(hostPath(jdk, "/etc/passwd").c_str(), "r")) {
    while (struct passwd* entry = fgetpwent(passwd)) {
      if (entry->pw_uid == getuid() && entry->pw_dir != nullptr) {
        home = hostPath(jdk, entry->pw_dir);
        break;
      }
    }
    fclose(passwd);
  }
  return home;
}

// A first run fills the bootstrap folder; a second run finds it read-only.
// Nothing in a read-only folder changes, not even the log file.
TEST_P(BadInput, ReadOnlyBootstrapFolderIsPassedOverOrFatalAndStaysIntact) {
  const ReadOnlyCase cases[] = {
      {"vorna.bootcache.dir is passed over for HOME", [](GreetingScenario&, JvmRun&) {},
       [](GreetingScenario& s) { return Strings{s.bootcache()}; }, 0,
       [](GreetingScenario&) { return Strings{}; }},
      {"VORNA_BASE",
       [](GreetingScenario& s, JvmRun& run) {
         run.bootcacheProperty = false;
         run.env = {"VORNA_BASE=" + s.path("base")};
       },
       [](GreetingScenario& s) { return Strings{s.path("base/bootcache")}; }, 3,
       [](GreetingScenario& s) {
         return Strings{agentLine(
             "FATAL", "Couldn't write to " + s.path("base/bootcache") +
                          ". Please make sure that this location exists and is writable, or "
                          "specify another location by changing the 'VORNA_BASE' system "
                          "environment variable.")};
       }},
      {"HOME's .kestorin/bootcache",
       [](GreetingScenario&, JvmRun& run) { run.bootcacheProperty = false; },
       [](GreetingScenario& s) { return Strings{s.home() + "/.kestorin/bootcache"}; }, 3,
       [](GreetingScenario& s) {
         return Strings{agentLine(
             "FATAL", "Couldn't write to " + s.home() +
                          "/.kestorin. Please make sure that this location exists and is "
                          "writable, or specify another location by setting the 'VORNA_BASE' "
                          "system environment variable.")};
       }},
      {"HOME and the user database's home",
       [](GreetingScenario&, JvmRun& run) { run.bootcacheProperty = false; },
       [this](GreetingScenario& s) {
         return Strings{s.home(), userDatabaseHome(GetParam())};
       },
       3,
       [](GreetingScenario&) {
         return Strings{agentLine(
             "FATAL",
             "Error finding a suitable bootstrap folder! Please specify a folder that exists and "
             "is writable by setting the 'VORNA_BASE' system environment variable.")};
       }},
  };
  std::string why;
  if (!readOnlyWrapper({}, &why)) GTEST_SKIP() << why;
  for (const ReadOnlyCase& c : cases) {
    SCOPED_TRACE(c.label);
    GreetingScenario s(GetParam());
    JvmRun run = s.jvm();
    c.arrange(s, run);
    JvmResult first = s.run(run);
    ASSERT_TRUE(first.exitedWith(0)) << first.summary();
    Strings readOnly = c.readOnly(s);
    if (std::find(readOnly.begin(), readOnly.end(), std::string()) != readOnly.end()) {
      continue;  // no user database home to shut
    }
    // Only what the scenario owns is compared: the user database's home is
    // shut, not read.
    Strings owned;
    for (const std::string& folder : readOnly) {
      if (folder.rfind(s.path(""), 0) == 0) owned.push_back(folder);
    }
    std::vector<std::map<std::string, std::string>> before;
    for (const std::string& folder : owned) before.push_back(snapshot(folder));

    run.wrapper = *readOnlyWrapper(readOnly, &why);
    JvmResult r = s.run(run);
    EXPECT_TRUE(r.exitedWith(c.status)) << r.summary();
    EXPECT_EQ(r.agentErrLines(), c.errLines(s)) << r.summary();
    if (c.status == 0) {
      EXPECT_TRUE(contains(r.outLines(), "greeting=replaced")) << r.summary();
      EXPECT_EQ(s.bootstrapJars(s.home() + "/.kestorin/bootcache").size(), 1u);
    } else {
      EXPECT_EQ(r.out, "");
    }
    for (size_t i = 0; i < owned.size(); i++) {
      EXPECT_TRUE(snapshot(owned[i]) == before[i]) << owned[i];
    }
  }
}

TEST_P(BadInput, BootstrapFolderVanishingDuringTheBootstrapRunEndsTheJvmWithItsExitCode) {
  GreetingScenario s(GetParam());
  JvmRun run = s.jvm({"-Dkestorin.test.tamsel.awaitFile=" + s.path("go")});
  ProcessSpec spec = s.processFor(run);
  spec.timeout = std::chrono::seconds(150);
  ProcessResult result;
  std::thread jvm([&] { result = runProcess(spec); });
  bool waiting = waitFor([&] { return s.childRuns() == 1; }, std::chrono::seconds(90));
  if (waiting) s.remove("bootcache");
  s.writeFile("go", "");
  jvm.join();
  ASSERT_TRUE(waiting) << "the bootstrap run never started";

  // The bootstrap run cannot write the jar: it fails, and so does the JVM.
  JvmResult r = s.resultOf(spec, result);
  EXPECT_TRUE(r.exitedWith(1)) << r.summary();
  EXPECT_EQ(r.agentErrLines(), Strings{agentLine("ERROR", "Process finished with exit code 1")})
      << r.summary();
  EXPECT_EQ(r.out, "");

  JvmResult again = s.run(s.jvm());
  ASSERT_TRUE(again.exitedWith(0)) << again.summary();
  EXPECT_TRUE(contains(again.outLines(), "greeting=replaced")) << again.summary();
  Strings jars = s.bootstrapJars();
  ASSERT_EQ(jars.size(), 1u);
  EXPECT_EQ(readJar(jars[0]).entries, expectedBootstrapEntries());
}

// A JDK whose java.home/bin/java cannot be executed: the bootstrap run fails
// as a shell reports it, 127 when the launcher is missing and 126 when it is
// no program, and the JVM ends with that code, leaving no bootstrap jar.
TEST_P(BadInput, LauncherThatCannotBeExecutedEndsTheJvmWithTheShellsCode) {
  struct LauncherCase {
    const char* label;
    std::function<void(const std::string& launcher)> spoil;
    int status;
    const char* reason;
  };
  const LauncherCase cases[] = {
      {"bin/java missing", [](const std::string&) {}, 127, "No such file or directory"},
      {"bin/java not executable",
       [](const std::string& launcher) {
         writeBytes(launcher, "#!/bin/sh\nexit 0\n");
         fs::permissions(launcher, fs::perms::owner_read | fs::perms::owner_write);
       },
       126, "Permission denied"},
  };
  for (const LauncherCase& c : cases) {
    SCOPED_TRACE(c.label);
    GreetingScenario s(GetParam());
    // The JVM runs from a copy of the JDK, started through a launcher under
    // another name, so that the copy's bin/java can be spoiled.
    const std::string launcher = mirrorJdk(GetParam(), s.path("jdk"));
    const std::string renamed = s.path("jdk/bin/launcher");
    fs::rename(launcher, renamed);
    c.spoil(launcher);
    JvmRun run = s.jvm();
    run.java = renamed;
    JvmResult r = s.run(run);
    EXPECT_TRUE(r.exitedWith(c.status)) << r.summary();
    EXPECT_EQ(r.agentErrLines(),
              (Strings{agentLine("ERROR", "Unable to start " + launcher + ": " + c.reason),
                       agentLine("ERROR",
                                 "Process finished with exit code " + std::to_string(c.status))}))
        << r.summary();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(s.childRuns(), 0u);
    EXPECT_EQ(s.bootstrapJars(), Strings{});
  }
}

// A directory at the bootstrap jar's name: an empty one is removed and the
// jar generated; one with something in it is the user's to look at, so it
// stays, an ERROR line names it, no bootstrap run starts (it could not
// write the jar), and the start ends for want of a jar.
TEST_P(BadInput, DirectoryAtTheJarsNameIsRemovedWhenEmptyElseNamed) {
  GreetingScenario s(GetParam());
  JvmResult first = s.run(s.jvm());
  ASSERT_TRUE(first.exitedWith(0)) << first.summary();
  Strings jars = s.bootstrapJars();
  ASSERT_EQ(jars.size(), 1u);
  const std::string jar = jars[0];

  fs::remove(jar);
  fs::create_directory(jar);
  JvmResult empty = s.run(s.jvm());
  ASSERT_TRUE(empty.exitedWith(0)) << empty.summary();
  EXPECT_TRUE(contains(empty.outLines(), "greeting=replaced")) << empty.summary();
  EXPECT_TRUE(empty.agentErrLines().empty()) << empty.summary();
  EXPECT_EQ(readJar(jar).entries, expectedBootstrapEntries());
  EXPECT_EQ(s.childRuns(), 2u);

  fs::remove(jar);
  fs::create_directory(jar);
  writeBytes(jar + "/inside", "keep me");
  JvmResult full = s.run(s.jvm());
  EXPECT_TRUE(full.exitedWith(3)) << full.summary();
  EXPECT_EQ(full.agentErrLines(),
            (Strings{agentLine("ERROR", "Not using bootstrap jar " + jar +
                                            ": a directory that is not empty stands at its name"),
                     agentLine("FATAL", "Error opening jar file " + jar)}))
      << full.summary();
  EXPECT_EQ(full.out, "");
  EXPECT_EQ(readFile(jar + "/inside"), "keep me");
  EXPECT_EQ(s.childRuns(), 2u) << "no bootstrap run";
}

INSTANTIATE_TEST_SUITE_P(Jdks, BadInput, ::testing::ValuesIn(allJdks()), jdkName);

}  // namespace
}  // namespace e2e::faults
