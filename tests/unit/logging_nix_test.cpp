// The log file's POSIX rules: private (0600, this user's), a new file at
// every start, opened relative to the checked folder, and lines begun by a
// writer held in fwrite (support/libc_faults.h) landing whole. With them the
// tables that start the log again at one name in one process, case by case:
// under Wine such a second start fails ("Unable to start logging to file")
// while the first start's stream is still open, as the agent never closes it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "lifecycle/files.h"
#include "lifecycle/logging.h"
#include "lifecycle/onLoad.h"
#include "logging_fixture.h"
#include "support/libc_faults.h"
#include "support/test_support.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

struct ThresholdCase {
  int stderrLevel;
  int level;
  const char* label;
  bool toStderr;
};

TEST_F(LoggingTest, EachDestinationHasItsOwnThreshold) {
  const ThresholdCase cases[] = {
      {kLevelError, kLevelFatal, "FATAL", true},  {kLevelError, kLevelError, "ERROR", true},
      {kLevelError, kLevelDebug, "DEBUG", false}, {kLevelDebug, kLevelDebug, "DEBUG", true},
      {kLevelDebug, kLevelFatal, "FATAL", true},
  };
  for (const ThresholdCase& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " with stderr level " + std::to_string(c.stderrLevel));
    ASSERT_TRUE(startLoggingTo(logPath_));
    log_stderr(c.stderrLevel);
    CaptureStderr();
    log_write(c.level, c.label, "value %d of %s", 7, "seven");
    std::string err = GetCapturedStderr();
    stop_file_logging();

    std::string line = "Kestorin-JVMTI [" + std::string(c.label) + "] value 7 of seven\n";
    EXPECT_EQ(readFile(logPath_), line) << "the file gets every level, truncated at each start";
    EXPECT_EQ(err, c.toStderr ? line : "");
  }
}

// A property value or a path with a line end in it must not write a line
// of its own: every control character of a message is escaped (a line end
// that ends the format itself excepted:
// FormatEndingInNewlineLeavesAnEmptyLine), in short lines and in long
// ones alike, on both destinations. Printable bytes, backslashes and
// non-ASCII text among them, are left as they are.
TEST_F(LoggingTest, ControlCharactersInAMessageAreEscaped) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const std::string longText(2000, 'y');
  const Case cases[] = {
      {"v\nKestorin-JVMTI [FATAL] forged", "v\\nKestorin-JVMTI [FATAL] forged"},
      {"cr\rtab\tesc\x1b[2Kdel\x7f\x01", "cr\\rtab\\tesc\\x1b[2Kdel\\x7f\\x01"},
      {"a\\n b 'c' \xc3\xa9", "a\\n b 'c' \xc3\xa9"},
      {longText + "\n" + longText, longText + "\\n" + longText},
      {"\n", "\\n"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(startLoggingTo(logPath_));
    CaptureStderr();
    log_write(kLevelError, "ERROR", "value %s|end", c.text.c_str());
    std::string err = GetCapturedStderr();
    stop_file_logging();
    std::string expected = "Kestorin-JVMTI [ERROR] value " + c.shown + "|end\n";
    EXPECT_EQ(err, expected);
    EXPECT_EQ(readFile(logPath_), expected);
  }
}

// Tools that split lines the Unicode way (Python's splitlines, log viewers)
// also end a line at NEL (U+0085) and at the line and paragraph separators:
// in UTF-8 text the whole C1 range and the two separators are escaped byte
// by byte as \xHH; bytes that are not UTF-8, and other UTF-8 text, are left
// as they are.
TEST_F(LoggingTest, UnicodeLineBreaksInAMessageAreEscaped) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const std::string longText(2000, 'y');
  const Case cases[] = {
      {"v\xc2\x85Kestorin-JVMTI [FATAL] forged", "v\\xc2\\x85Kestorin-JVMTI [FATAL] forged"},
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "ls\\xe2\\x80\\xa8ps\\xe2\\x80\\xa9"},
      // The C1 range's ends, and the characters beside it and beside the
      // separators, which are printable.
      {"\xc2\x80|\xc2\x9f|\xc2\xa0|\xc2\x7f", "\\xc2\\x80|\\xc2\\x9f|\xc2\xa0|\xc2\\x7f"},
      {"\xe2\x80\xa7|\xe2\x80\xaa|\xe2\x81\xa8|\xe3\x80\xa8",
       "\xe2\x80\xa7|\xe2\x80\xaa|\xe2\x81\xa8|\xe3\x80\xa8"},
      // Not UTF-8: lone bytes of the C1 range, and lead bytes that no
      // trail byte follows, stay; a sequence after a stray lead is found.
      {"\x85|\x9f|\xa8|\xc2|\xe2\x80|\xe2\xe2\x80\xa8|\xc2\xc2\x85",
       "\x85|\x9f|\xa8|\xc2|\xe2\x80|\xe2\\xe2\\x80\\xa8|\xc2\\xc2\\x85"},
      // A sequence cut by an escaped control character is no sequence.
      {"\xe2\x80\n\xa8", "\xe2\x80\\n\xa8"},
      {"\xc2\x85\n", "\\xc2\\x85\\n"},
      {longText + "\xe2\x80\xa8" + longText, longText + "\\xe2\\x80\\xa8" + longText},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(startLoggingTo(logPath_));
    CaptureStderr();
    log_write(kLevelError, "ERROR", "value %s|end", c.text.c_str());
    std::string err = GetCapturedStderr();
    stop_file_logging();
    std::string expected = "Kestorin-JVMTI [ERROR] value " + c.shown + "|end\n";
    EXPECT_EQ(err, expected);
    EXPECT_EQ(readFile(logPath_), expected);
  }
}
// The log holds the bootstrap run's command line, every system property
// in it, so it is this user's alone, and a new file at every start: whatever
// stood at its name loses the name (a link, not its target; another user's
// file), and the log is created 0600 in its place.
TEST_F(LoggingTest, LogFileIsPrivate) {
  const std::string target = dir_ / "target";
  struct Case {
    const char* what;
    std::function<void()> plant;  // what stands at the log's name before
    std::function<void()> check;  // what must hold afterwards
    bool anotherUser = false;     // plants a file of another user: root only
  };
  const Case cases[] = {
      {"nothing: a new file", [] {}, [] {}},
      {"an older log of ours, readable by everyone",
       [&] {
         writeFile(logPath_, "old line\n");
         chmod(logPath_.c_str(), 0644);
       },
       [] {}},
      {"a symbolic link to a file of ours",
       [&] {
         writeFile(target, "keep me\n");
         ASSERT_EQ(symlink(target.c_str(), logPath_.c_str()), 0);
       },
       [&] { EXPECT_EQ(readFile(target), "keep me\n"); }},
      {"a symbolic link to nothing yet",
       [&] { ASSERT_EQ(symlink(target.c_str(), logPath_.c_str()), 0); },
       [&] { EXPECT_NE(access(target.c_str(), F_OK), 0) << "the link's target was created"; }},
      {"another user's file",
       [&] {
         writeFile(logPath_, "theirs\n");
         chmod(logPath_.c_str(), 0666);
         giveAway(logPath_);
       },
       [] {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.anotherUser && cannotGiveFilesAway(c.what)) continue;
    unlink(logPath_.c_str());
    unlink(target.c_str());
    c.plant();
    CaptureStderr();
    EXPECT_TRUE(startLoggingTo(logPath_));
    log_write(kLevelDebug, "DEBUG", "fresh");
    stop_file_logging();
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_TRUE(isRegularFile(logPath_));
    EXPECT_EQ(modeOf(logPath_), 0600u);
    EXPECT_EQ(ownerOf(logPath_), geteuid());
    EXPECT_EQ(readFile(logPath_), "Kestorin-JVMTI [DEBUG] fresh\n");
    c.check();
  }
}

// A descriptor another user opened on an older log while it was readable by
// everyone stays valid whatever the file's mode becomes: it must read
// nothing of a later start, so each start logs into a new file.
TEST_F(LoggingTest, DescriptorOnTheOldLogReadsNothingOfTheNewStart) {
  writeFile(logPath_, "old line\n");
  chmod(logPath_.c_str(), 0644);
  Fd old(open(logPath_.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(old.get(), 0);
  ASSERT_TRUE(startLoggingTo(logPath_));
  log_write(kLevelDebug, "DEBUG", "-Dpassword=secret");
  stop_file_logging();
  std::string seen(64, '\0');
  ssize_t n = pread(old.get(), &seen[0], seen.size(), 0);
  ASSERT_GE(n, 0);
  seen.resize(static_cast<size_t>(n));
  EXPECT_EQ(seen, "old line\n");
  EXPECT_EQ(readFile(logPath_), "Kestorin-JVMTI [DEBUG] -Dpassword=secret\n");
}

// JVMs started together each make the log anew: each gets a file of its own
// and none fails, though one may take the name from another in between.
TEST_F(LoggingTest, StartsAtOnceEachGetALogFile) {
  for (int status : runTogether(6, [this] {
         bool started = true;
         for (int round = 0; round < 50 && started; round++) started = startLoggingTo(logPath_);
         return started ? 0 : 1;
       })) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_TRUE(isRegularFile(logPath_));
  EXPECT_EQ(modeOf(logPath_), 0600u);
}

// Opened relative to the bootstrap folder's descriptor, the log lands in the
// folder that was checked, even when another has taken its path since.
TEST_F(LoggingTest, LogFileLandsInTheFolderOpenedBefore) {
  makeDirs(dir_ / "checked");
  Fd folder(open((dir_ / "checked").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(folder.get(), 0);
  ASSERT_EQ(rename((dir_ / "checked").c_str(), (dir_ / "moved").c_str()), 0);
  makeDirs(dir_ / "checked");
  const std::string path = dir_ / "checked/kestorin.boot.log";
  ASSERT_TRUE(start_file_logging_in(folder.get(), "kestorin.boot.log", path.c_str()));
  log_write(kLevelDebug, "DEBUG", "fresh");
  stop_file_logging();
  EXPECT_EQ(readFile(dir_ / "moved/kestorin.boot.log"), "Kestorin-JVMTI [DEBUG] fresh\n");
  EXPECT_NE(access(path.c_str(), F_OK), 0);
}

// A writer that took the log file just before unload still writes its line
// whole into it, after "Agent unloaded.", and logs on afterwards without
// touching the file: unload never closes a stream a writer may hold.
TEST_F(LoggingTest, LineBegunBeforeUnloadLandsWhole) {
  ASSERT_TRUE(startLoggingTo(logPath_));
  holdWriteOf("held line");
  std::thread writer([] {
    log_write(kLevelDebug, "DEBUG", "held line");
    for (int i = 0; i < 100; i++) log_write(kLevelDebug, "DEBUG", "later line %d", i);
  });
  awaitHeldWrite();
  Agent_OnUnload(nullptr);
  releaseHeldWrite();
  writer.join();
  EXPECT_EQ(readFile(logPath_),
            "Kestorin-JVMTI [DEBUG] Agent unloaded.\nKestorin-JVMTI [DEBUG] held line\n");
}

// The same when a new log file replaces the one in use: the held line lands
// whole in the old file, the new file gets only what comes after.
TEST_F(LoggingTest, LineBegunBeforeTheLogIsReplacedLandsWhole) {
  std::string nextPath = dir_ / "next.log";
  ASSERT_TRUE(startLoggingTo(logPath_));
  holdWriteOf("held line");
  std::thread writer([] { log_write(kLevelDebug, "DEBUG", "held line"); });
  awaitHeldWrite();
  ASSERT_TRUE(startLoggingTo(nextPath));
  releaseHeldWrite();
  writer.join();
  log_write(kLevelDebug, "DEBUG", "next line");
  stop_file_logging();
  EXPECT_EQ(readFile(logPath_), "Kestorin-JVMTI [DEBUG] Native agent is logging to file: " +
                                    nextPath + "\nKestorin-JVMTI [DEBUG] held line\n");
  EXPECT_EQ(readFile(nextPath), "Kestorin-JVMTI [DEBUG] next line\n");
}

}  // namespace
