// The agent's log: thresholds, escaping, whole lines, a log file that
// cannot be opened, threads through unload; the same on every platform (the
// log file's POSIX rules: logging_nix_test.cpp).
#include "lifecycle/logging.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "lifecycle/onLoad.h"
#include "logging_fixture.h"
#include "support/test_support.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

TEST_F(LoggingTest, OpeningLineReachesStandardErrorOnlyWithDebug) {
  log_stderr(kLevelDebug);
  CaptureStderr();
  ASSERT_TRUE(startLoggingTo(logPath_));
  std::string err = GetCapturedStderr();
  EXPECT_EQ(err, "Kestorin-JVMTI [DEBUG] Native agent is logging to file: " + logPath_ + "\n");
  stop_file_logging();
  EXPECT_EQ(readFile(logPath_), "");
}

TEST_F(LoggingTest, FormatEndingInNewlineLeavesAnEmptyLine) {
  ASSERT_TRUE(startLoggingTo(logPath_));
  CaptureStderr();
  log_write(kLevelError, "ERROR", "ERROR: JVMTI: %d(%s): %s\n", 110, "X", "what");
  std::string err = GetCapturedStderr();
  stop_file_logging();
  std::string expected = "Kestorin-JVMTI [ERROR] ERROR: JVMTI: 110(X): what\n\n";
  EXPECT_EQ(err, expected);
  EXPECT_EQ(readFile(logPath_), expected);
}

// A message that ends in a UTF-8 lead byte cannot join the line end, or
// the next line's first bytes, into a separator: it stays as it is.
TEST_F(LoggingTest, ALeadByteAtTheEndOfAMessageStays) {
  CaptureStderr();
  log_write(kLevelError, "ERROR", "cut \xe2\x80");
  log_write(kLevelError, "ERROR", "cut \xc2");
  EXPECT_EQ(GetCapturedStderr(),
            "Kestorin-JVMTI [ERROR] cut \xe2\x80\nKestorin-JVMTI [ERROR] cut \xc2\n");
}

TEST_F(LoggingTest, LongLinesAreWrittenWhole) {
  ASSERT_TRUE(startLoggingTo(logPath_));
  std::string longText(5000, 'x');
  CaptureStderr();
  log_write(kLevelError, "ERROR", "%s|end", longText.c_str());
  std::string err = GetCapturedStderr();
  EXPECT_EQ(err, "Kestorin-JVMTI [ERROR] " + longText + "|end\n");
}

TEST_F(LoggingTest, ExistingLogIsTruncated) {
  writeFile(logPath_, "old content\n");
  ASSERT_TRUE(startLoggingTo(logPath_));
  log_write(kLevelDebug, "DEBUG", "fresh");
  stop_file_logging();
  EXPECT_EQ(readFile(logPath_), "Kestorin-JVMTI [DEBUG] fresh\n");
}

TEST_F(LoggingTest, UnopenableLogIsReportedAndLoggingGoesOn) {
  makeDirs(logPath_);  // a folder where the file should be
  CaptureStderr();
  EXPECT_FALSE(startLoggingTo(logPath_));
  log_write(kLevelError, "ERROR", "still here");
  std::string err = GetCapturedStderr();
  EXPECT_EQ(err, "Kestorin-JVMTI [ERROR] Unable to start logging to file " + logPath_ +
                     "\nKestorin-JVMTI [ERROR] still here\n");
}

// Threads logging without pause while the log file is started, replaced and
// unloaded again and again: nothing crashes, and every file holds whole lines
// only, each thread's in their order.
TEST_F(LoggingTest, ThreadsLoggingThroughUnloadAndRestartWriteWholeLines) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20;
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  writers.reserve(kThreads);
  for (int t = 0; t < kThreads; t++) {
    writers.emplace_back([t, &done] {
      for (long i = 0; !done.load(); i++)
        log_write(kLevelDebug, "DEBUG", "thread %d line %ld", t, i);
    });
  }
  std::vector<std::string> paths;
  for (int round = 0; round < kRounds; round++) {
    paths.push_back(dir_ / ("round" + std::to_string(round) + ".log"));
    ASSERT_TRUE(startLoggingTo(paths.back()));
    if (round % 2 == 1) {
      // Replaced without a stop in between.
      paths.push_back(dir_ / ("round" + std::to_string(round) + "b.log"));
      ASSERT_TRUE(startLoggingTo(paths.back()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    Agent_OnUnload(nullptr);
  }
  done = true;
  for (std::thread& writer : writers) writer.join();

  const std::regex line(
      "Kestorin-JVMTI \\[DEBUG\\] (thread ([0-9]) line ([0-9]+)|Agent unloaded\\.|"
      "Native agent is logging to file: .*)");
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    long last[kThreads];
    for (long& l : last) l = -1;
    for (const std::string& text : linesOf(readFile(path))) {
      std::smatch match;
      ASSERT_TRUE(std::regex_match(text, match, line)) << text;
      if (!match[2].matched) continue;
      int thread = std::stoi(match[2]);
      long number = std::stol(match[3]);
      EXPECT_GT(number, last[thread]) << text;
      last[thread] = number;
    }
  }
}

}  // namespace
