#pragma once

// The fixture of the logging tests (logging_test.cpp, logging_nix_test.cpp):
// the agent's state reset around each test, and a log file's path in a
// fresh folder.

#include <gtest/gtest.h>

#include <string>

#include "lifecycle/onLoad.h"
#include "support/test_support.h"

class LoggingTest : public testing::Test {
 protected:
  void SetUp() override { resetAgentForTest(); }
  void TearDown() override { resetAgentForTest(); }
  TempDir dir_;
  std::string logPath_ = dir_ / "kestorin.boot.log";
};
