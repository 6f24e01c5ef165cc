#include "lifecycle/agent_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fake/fake_jni.h"
#include "fake/fake_jvmti.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

TEST(CheckJvmtiError, NoErrorWritesNothing) {
  FakeJvmti jvmti;
  CaptureStderr();
  check_jvmti_error(jvmti.env(), JVMTI_ERROR_NONE, "anything");
  EXPECT_EQ(GetCapturedStderr(), "");
}

TEST(Allocate, ZeroSizeGivesNullQuietlyAndNullDeallocateIsFine) {
  FakeJvmti jvmti;
  CaptureStderr();
  // One capture spans both calls, so a message from either the zero-size request or the null
  // release fails the test.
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

TEST(LogThrowable, PrintsAndClearsOnlyAPendingException) {
  FakeJni jni;
  // With nothing pending this must describe nothing; an entry recorded here would also break the
  // exact one-element comparison at the end.
  logThrowable(jni.env());
  EXPECT_TRUE(jni.described().empty());
  EXPECT_FALSE(checkForThrowable(jni.env()));

  jni.throwNew("java/lang/IllegalStateException", "boom");
  // The check only queries: the exception has to stay pending for `logThrowable` to describe and
  // then clear it.
  EXPECT_TRUE(checkForThrowable(jni.env()));
  logThrowable(jni.env());
  EXPECT_FALSE(checkForThrowable(jni.env()));
  EXPECT_EQ(jni.described(), std::vector<std::string>{"java/lang/IllegalStateException: boom"});
}

// The description is taken without a JNI call made while an exception is
// pending (the fake records those, as -Xcheck:jni warns of them), and the
// exception is pending afterwards just as before, for its handling to stay
// as it was; describing that fails for want of memory leaves out the part.
TEST(DescribePendingException, NamesClassAndMessageAndLeavesTheExceptionPending) {
  struct Case {
    const char* className;  // null: none pending
    const char* message;
    const char* failing;   // a JNI function that fails while describing
    const char* expected;  // null: no description
  };
  const Case cases[] = {
      {nullptr, "", nullptr, nullptr},
      {"java/lang/NoClassDefFoundError", "java/lang/instrument/Instrumentation", nullptr,
       "java.lang.NoClassDefFoundError: java/lang/instrument/Instrumentation"},
      {"java/lang/IllegalStateException", "", nullptr, "java.lang.IllegalStateException"},
      // A class the JVM does not otherwise know.
      {"com/example/Odd$Error", "odd", nullptr, "com.example.Odd$Error: odd"},
      {"java/lang/NoClassDefFoundError", "x", "GetStringUTFChars", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.className == nullptr ? "none pending" : c.className);
    FakeJni jni;
    if (c.className != nullptr) jni.throwNew(c.className, c.message);
    if (c.failing != nullptr) jni.failWith(c.failing);
    HeapPtr<char> text(describePendingException(jni.env()));
    if (c.expected == nullptr) {
      EXPECT_EQ(text.get(), nullptr);
    } else {
      ASSERT_NE(text.get(), nullptr);
      EXPECT_STREQ(text.get(), c.expected);
    }
    EXPECT_EQ(jni.violations(), std::vector<std::string>{});
    EXPECT_EQ(jni.pending(), c.className != nullptr);
    if (c.className != nullptr) {
      EXPECT_EQ(jni.pendingClass(), c.className);
      EXPECT_EQ(jni.pendingMessage(), c.message);
    }
    EXPECT_TRUE(jni.described().empty()) << "nothing printed";
    EXPECT_EQ(jni.pinnedStrings(), 0u);
  }
}

TEST(Texts, ConcatAndDupMakeOwnedCopies) {
  struct Case {
    const char* first;
    const char* second;
    const char* joined;
  };
  const Case cases[] = {{"", "", ""},
                        {"/home/u/", "kestorin.boot.log", "/home/u/kestorin.boot.log"},
                        {"a", "", "a"},
                        {"", "b", "b"}};
  for (const Case& c : cases) {
    char* joined = kvqa_concat(c.first, c.second);
    EXPECT_STREQ(joined, c.joined);
    char* copy = kvqa_dup(joined);
    EXPECT_STREQ(copy, c.joined);
    // Distinct pointers prove a real copy; a shared one would be freed twice below.
    EXPECT_NE(copy, joined);
    free(copy);
    free(joined);
  }
}

// Each surrogate takes three bytes, so a four-byte character grows to six: F0 9F 98 80 becomes ED
// A0 BD (D83D) and ED B8 80 (DE00). Malformed sequences come through byte for byte.
TEST(Texts, ModifiedUtf8WritesCharactersOutsideTheBmpAsSurrogatePairs) {
  struct Case {
    const char* label;
    std::string text;
    std::string converted;
  };
  // U+1F600 is D83D DE00 in UTF-16; U+10FFFF is DBFF DFFF.
  const Case cases[] = {
      {"ASCII", "/opt/kestorin/lib", "/opt/kestorin/lib"},
      {"two and three bytes stay", "/tmp/K\xc3\xbcrbis \xe2\x98\x83",
       "/tmp/K\xc3\xbcrbis \xe2\x98\x83"},
      {"four bytes",
       "a\xf0\x9f\x98\x80"
       "b",
       "a\xed\xa0\xbd\xed\xb8\x80"
       "b"},
      {"two in a row, the last one at the end", "\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf",
       "\xed\xa0\xbd\xed\xb8\x80\xed\xaf\xbf\xed\xbf\xbf"},
      {"cut short at the end", "x\xf0\x9f\x98", "x\xf0\x9f\x98"},
      {"cut short before ASCII", "\xf0\x9f/x", "\xf0\x9f/x"},
      {"overlong", "\xf0\x8f\xbf\xbf", "\xf0\x8f\xbf\xbf"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\xf4\x90\x80\x80"},
      {"Latin-1 bytes", "caf\xe9", "caf\xe9"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    char* converted = kvqa_modified_utf8(c.text.c_str());
    EXPECT_EQ(std::string(converted), c.converted);
    free(converted);
  }
}

}  // namespace
