#include "lifecycle/agent_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "fake/fake_jni.h"
#include "fake/fake_jvmti.h"
#include "lifecycle/logging.h"
#include "support/regex.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

const std::string kAdvice = "\n" + literal(kAdviceLine);

struct JvmtiErrorCase {
  jvmtiError error;
  const char* what;
  const char* expectedLine;
};

TEST(CheckJvmtiError, NoErrorWritesNothing) {
  FakeJvmti jvmti;
  CaptureStderr();
  check_jvmti_error(jvmti.env(), JVMTI_ERROR_NONE, "anything");
  EXPECT_EQ(GetCapturedStderr(), "");
}

TEST(CheckJvmtiError, ErrorsEndTheProcessWithNameAndWhatText) {
  const JvmtiErrorCase cases[] = {
      {JVMTI_ERROR_OUT_OF_MEMORY, "Cannot allocate memory",
       "ERROR: JVMTI: 110(JVMTI_ERROR_OUT_OF_MEMORY): Cannot allocate memory"},
      {JVMTI_ERROR_WRONG_PHASE, nullptr, "ERROR: JVMTI: 112(JVMTI_ERROR_WRONG_PHASE): "},
      {JVMTI_ERROR_INVALID_MONITOR, "odd", "ERROR: JVMTI: 50(Unknown): odd"},
  };
  for (const JvmtiErrorCase& c : cases) {
    SCOPED_TRACE(c.expectedLine);
    FakeJvmti jvmti;
    EXPECT_EXIT(check_jvmti_error(jvmti.env(), c.error, c.what), testing::ExitedWithCode(3),
                "^" + literal("Kestorin-JVMTI [FATAL] " + std::string(c.expectedLine)) + "\n\n" +
                    kAdvice + "$");
  }
}

TEST(Allocate, ZeroSizeGivesNullQuietlyAndNullDeallocateIsFine) {
  FakeJvmti jvmti;
  CaptureStderr();
  EXPECT_EQ(allocate(jvmti.env(), 0), nullptr);
  deallocate(jvmti.env(), nullptr);
  EXPECT_EQ(GetCapturedStderr(), "");
}

TEST(Allocate, RoundTripReleasesTheBuffer) {
  FakeJvmti jvmti;
  void* buffer = allocate(jvmti.env(), 16);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(jvmti.liveAllocations(), 1u);
  deallocate(jvmti.env(), buffer);
  EXPECT_EQ(jvmti.liveAllocations(), 0u);
}

TEST(Allocate, FailuresAreFatalWithTheirWhatTexts) {
  FakeJvmti jvmti;
  EXPECT_EXIT(allocate(jvmti.env(), -1), testing::ExitedWithCode(3),
              literal("103(JVMTI_ERROR_ILLEGAL_ARGUMENT): Cannot allocate memory"));
  jvmti.failWith("Allocate", JVMTI_ERROR_OUT_OF_MEMORY);
  EXPECT_EXIT(allocate(jvmti.env(), 8), testing::ExitedWithCode(3),
              literal("110(JVMTI_ERROR_OUT_OF_MEMORY): Cannot allocate memory"));
  jvmti.failWith("Deallocate", JVMTI_ERROR_ILLEGAL_ARGUMENT);
  EXPECT_EXIT(deallocate(jvmti.env(), &jvmti), testing::ExitedWithCode(3),
              literal("Cannot deallocate memory") + "\n\n" + kAdvice + "$");
}

TEST(LogThrowable, PrintsAndClearsOnlyAPendingException) {
  FakeJni jni;
  logThrowable(jni.env());
  EXPECT_TRUE(jni.described().empty());
  EXPECT_FALSE(checkForThrowable(jni.env()));

  jni.throwNew("java/lang/IllegalStateException", "boom");
  EXPECT_TRUE(checkForThrowable(jni.env()));
  logThrowable(jni.env());
  EXPECT_FALSE(checkForThrowable(jni.env()));
  EXPECT_EQ(jni.described(), std::vector<std::string>{"java/lang/IllegalStateException: boom"});
}

TEST(Texts, ConcatAndDupMakeOwnedCopies) {
  struct Case {
    const char* first;
    const char* second;
    const char* joined;
  };
  const Case cases[] = {{"", "", ""}, {"/home/u/", "kestorin.boot.log", "/home/u/kestorin.boot.log"},
                        {"a", "", "a"}, {"", "b", "b"}};
  for (const Case& c : cases) {
    char* joined = kvqa_concat(c.first, c.second);
    EXPECT_STREQ(joined, c.joined);
    char* copy = kvqa_dup(joined);
    EXPECT_STREQ(copy, c.joined);
    EXPECT_NE(copy, joined);
    free(copy);
    free(joined);
  }
}

}  // namespace
