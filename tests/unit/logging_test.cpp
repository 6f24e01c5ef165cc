#include "lifecycle/logging.h"

#include <gtest/gtest.h>

#include <string>

#include "support/regex.h"
#include "support/test_support.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

class LoggingTest : public testing::Test {
 protected:
  void TearDown() override {
    stop_file_logging();
    log_stderr(kLevelError);
  }
  TempDir dir_;
  std::string logPath_ = dir_ / "kestorin.boot.log";
};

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
    ASSERT_TRUE(start_file_logging(logPath_.c_str()));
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

TEST_F(LoggingTest, OpeningLineReachesStandardErrorOnlyWithDebug) {
  log_stderr(kLevelDebug);
  CaptureStderr();
  ASSERT_TRUE(start_file_logging(logPath_.c_str()));
  std::string err = GetCapturedStderr();
  EXPECT_EQ(err, "Kestorin-JVMTI [DEBUG] Native agent is logging to file: " + logPath_ + "\n");
  stop_file_logging();
  EXPECT_EQ(readFile(logPath_), "");
}

TEST_F(LoggingTest, FormatEndingInNewlineLeavesAnEmptyLine) {
  ASSERT_TRUE(start_file_logging(logPath_.c_str()));
  CaptureStderr();
  log_write(kLevelError, "ERROR", "ERROR: JVMTI: %d(%s): %s\n", 110, "X", "what");
  std::string err = GetCapturedStderr();
  stop_file_logging();
  std::string expected = "Kestorin-JVMTI [ERROR] ERROR: JVMTI: 110(X): what\n\n";
  EXPECT_EQ(err, expected);
  EXPECT_EQ(readFile(logPath_), expected);
}

TEST_F(LoggingTest, LongLinesAreWrittenWhole) {
  ASSERT_TRUE(start_file_logging(logPath_.c_str()));
  std::string longText(5000, 'x');
  CaptureStderr();
  log_write(kLevelError, "ERROR", "%s|end", longText.c_str());
  std::string err = GetCapturedStderr();
  EXPECT_EQ(err, "Kestorin-JVMTI [ERROR] " + longText + "|end\n");
}

TEST_F(LoggingTest, ExistingLogIsTruncated) {
  writeFile(logPath_, "old content\n");
  ASSERT_TRUE(start_file_logging(logPath_.c_str()));
  log_write(kLevelDebug, "DEBUG", "fresh");
  stop_file_logging();
  EXPECT_EQ(readFile(logPath_), "Kestorin-JVMTI [DEBUG] fresh\n");
}

TEST_F(LoggingTest, UnopenableLogIsReportedAndLoggingGoesOn) {
  makeDirs(logPath_);  // a folder where the file should be
  CaptureStderr();
  EXPECT_FALSE(start_file_logging(logPath_.c_str()));
  log_write(kLevelError, "ERROR", "still here");
  std::string err = GetCapturedStderr();
  EXPECT_EQ(err, "Kestorin-JVMTI [ERROR] Unable to start logging to file " + logPath_ +
                     "\nKestorin-JVMTI [ERROR] still here\n");
}

TEST(FatalErrorKill, AdviceLineOnlyWithFlag) {
  EXPECT_EXIT(fatal_error_kill(1), testing::ExitedWithCode(3), "^\n" + literal(kAdviceLine) + "$");
  EXPECT_EXIT(fatal_error_kill(0), testing::ExitedWithCode(3), "^$");
}

}  // namespace
