/*
 * Drives the step that hands control to the Java agent once the VM is up: it sets two system
 * properties, creates the instrumentation object, calls its premain and stores the object, the
 * transform method and the main environment in the agent state. Each test first calls build() to
 * define the fake Java classes, then handOff(), and then looks at what the fakes recorded. The
 * state is the fixture's own AgentState rather than the global one, so only the log level has to
 * be restored afterwards.
 */
#include "lifecycle/vmInit.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "bootstrap/jarinfo.h"
#include "fake/fake_jni.h"
#include "fake/fake_jvmti.h"
#include "lifecycle/agent_state.h"
#include "lifecycle/logging.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

char jarPath[] = "/opt/tool/kestorin.jar";
char libraryPath[] = "/opt/tool/lib/libkestorin64.so";
char premainClass[] = "com.example.Premain";
char empty[] = "";

// A JVM with a Java side whose parts each test can leave out or break.
class VmInitTest : public testing::Test {
 protected:
  // The defaults describe a complete Java side that works, so build({}) is the normal case and a
  // test names only the part it breaks.
  struct JavaSide {
    bool hasClass = true;
    bool hasConstructor = true;
    bool constructorThrows = false;
    bool hasPremain = true;
    bool hasTransform = true;
    bool premainThrows = false;
  };

  void build(const JavaSide& side) {
    jclass system = jni_.defineClass("java/lang/System");
    // Stands in for System.setProperty and records each pair in properties_; the null result is
    // Java's answer for a key that had no earlier value.
    jni_.defineStaticMethod(system, kSetPropertyName, kSetPropertySignature,
                            [this](FakeJni&, jobject, const std::vector<jobject>& args) {
                              properties_[FakeJni::textOf(args[0])] = FakeJni::textOf(args[1]);
                              return nullptr;
                            });
    if (!side.hasClass) return;
    jclass klass = jni_.defineClass(kInstrumentationClass);
    if (side.hasConstructor) {
      // The lambdas copy side: the argument of build() is usually a temporary that is gone when
      // handOff() finally calls them.
      jni_.defineMethod(klass, kConstructorName, kConstructorSignature,
                        [side](FakeJni& jni, jobject, const std::vector<jobject>&) {
                          if (side.constructorThrows)
                            jni.throwNew("java/lang/RuntimeException", "ctor");
                          return nullptr;
                        });
    }
    if (side.hasPremain) {
      jni_.defineMethod(klass, kPremainMethodName, kPremainMethodSignature,
                        [this, side](FakeJni& jni, jobject, const std::vector<jobject>& args) {
                          premainArgs_ = args;
                          // A snapshot from inside premain. Checking it instead of properties_
                          // proves that the properties were set before the call, not merely at
                          // some time.
                          propertiesAtPremain_ = properties_;
                          premainCalls_++;
                          // Throws only after recording, so a failing premain still counts as
                          // called.
                          if (side.premainThrows)
                            jni.throwNew("java/lang/IllegalStateException", "premain");
                          return nullptr;
                        });
    }
    if (side.hasTransform) {
      // The returned id is kept so that a test can check that exactly this method ends up in the
      // state.
      transform_ =
          jni_.defineMethod(klass, kTransformMethodName, kTransformMethodSignature, nullptr);
    }
  }

  void TearDown() override {
    // The level is shared by the whole process; without this, the debug level of one test would
    // carry over into the next.
    log_stderr(kLevelError);
    // Makes every test also fail on a broken JNI rule that the fake noticed. The message reads the
    // first element only when the check fails, so the list is not empty then.
    EXPECT_TRUE(jni_.violations().empty()) << jni_.violations()[0];
  }

  void handOff() { handOffToJavaSide(jvmti_.env(), jni_.env(), info_, state_); }

  FakeJni jni_;
  FakeJvmti jvmti_;
  AgentState state_{};
  JarInfo info_ = {jarPath, libraryPath, nullptr, premainClass, empty, empty, "opts"};
  std::map<std::string, std::string> properties_;
  std::map<std::string, std::string> propertiesAtPremain_;
  std::vector<jobject> premainArgs_;
  int premainCalls_ = 0;
  jmethodID transform_ = nullptr;
};

// JNI reads modified UTF-8: a path's four-byte character must reach Java as
// a surrogate pair, or Java sees other characters and a shorter text.
TEST_F(VmInitTest, TextsOutsideTheBmpReachJavaAsSurrogatePairs) {
  char jar[] = "/opt/\xf0\x9f\x98\x80/kestorin.jar";
  char library[] = "/opt/\xf0\x9f\x98\x80/lib/libkestorin64.so";
  char options[] = "name=\xf0\x9f\x98\x80";
  // These fields now point at local arrays, which is fine because handOff() runs before the test
  // returns.
  info_.jarPath = jar;
  info_.libraryPath = library;
  info_.options = options;
  build({});
  handOff();
  // Worked through: F0 9F 98 80 is U+1F600. Less 0x10000 that is 0xF600, whose upper ten bits 0x3D
  // give D83D and lower ten bits 0x200 give DE00. Each half is then encoded in three bytes, ED A0
  // BD and ED B8 80, so four bytes become six.
  const std::string pair = "\xed\xa0\xbd\xed\xb8\x80";
  ASSERT_EQ(premainArgs_.size(), 3u);
  EXPECT_EQ(FakeJni::textOf(premainArgs_[1]), "name=" + pair);
  EXPECT_EQ(FakeJni::textOf(premainArgs_[2]), "/opt/" + pair + "/kestorin.jar");
  EXPECT_EQ(propertiesAtPremain_["vorna.native.jar"], "/opt/" + pair + "/kestorin.jar");
  EXPECT_EQ(propertiesAtPremain_["vorna.native.image"], "/opt/" + pair + "/lib/libkestorin64.so");
}

TEST_F(VmInitTest, HandsOffToTheJavaSide) {
  build({});
  log_stderr(kLevelDebug);
  CaptureStderr();
  handOff();
  std::string err = GetCapturedStderr();

  EXPECT_EQ(premainCalls_, 1);
  ASSERT_EQ(premainArgs_.size(), 3u);
  EXPECT_EQ(FakeJni::textOf(premainArgs_[0]), premainClass);
  EXPECT_EQ(FakeJni::textOf(premainArgs_[1]), "opts");
  EXPECT_EQ(FakeJni::textOf(premainArgs_[2]), jarPath);
  EXPECT_EQ(propertiesAtPremain_["vorna.native.jar"], jarPath);
  EXPECT_EQ(propertiesAtPremain_["vorna.native.image"], libraryPath);

  EXPECT_EQ(state_.mainEnv.load(), jvmti_.env());
  EXPECT_EQ(state_.transformMethod.load(), transform_);
  EXPECT_NE(state_.instrumentation.load(), nullptr);
  // The object must be held by a global reference, since a local one ends when the native callback
  // returns. Exactly one also means that no other global reference was left behind.
  EXPECT_EQ(jni_.globalRefs(), 1u) << "the object is kept for good";
  EXPECT_EQ(FakeJni::classNameOf(state_.instrumentation.load()), kInstrumentationClass);
  // The full text is compared, so the order of the three messages counts and no further output is
  // allowed.
  EXPECT_EQ(err,
            "Kestorin-JVMTI [DEBUG] callback_VMInit\n"
            "Kestorin-JVMTI [DEBUG] Calling premain of Java agent.\n"
            "Kestorin-JVMTI [DEBUG] Java agent successfully initialized.\n");
}

TEST_F(VmInitTest, MissingOptionsReachPremainAsNull) {
  build({});
  info_.options = nullptr;
  handOff();
  ASSERT_EQ(premainArgs_.size(), 3u);
  // Java must see null here, not an empty string, so that it can tell missing options from empty
  // ones.
  EXPECT_EQ(premainArgs_[1], nullptr);
}

TEST_F(VmInitTest, ThrowingPremainIsPrintedAndTheAgentStaysReady) {
  build({.premainThrows = true});
  log_stderr(kLevelDebug);
  CaptureStderr();
  handOff();
  std::string err = GetCapturedStderr();
  // The success message must not follow a premain that threw.
  EXPECT_EQ(err.find("successfully initialized"), std::string::npos);
  EXPECT_EQ(jni_.described(), std::vector<std::string>{"java/lang/IllegalStateException: premain"});
  // Printing alone is not enough: the exception must also be cleared, because most JNI functions
  // must not be called while one is pending.
  EXPECT_FALSE(jni_.pending());
  // A failed premain does not undo the set-up: the object and the transform method stay published.
  EXPECT_NE(state_.instrumentation.load(), nullptr);
  EXPECT_NE(state_.transformMethod.load(), nullptr);
}

TEST_F(VmInitTest, MissingTransformIsPrintedAndLeavesTheMethodUnset) {
  build({.hasTransform = false});
  handOff();
  // The failed lookup of transform does not keep premain from running; it leaves a
  // NoSuchMethodError, which is printed, and a null method in the state.
  EXPECT_EQ(premainCalls_, 1);
  EXPECT_EQ(state_.transformMethod.load(), nullptr);
  EXPECT_EQ(jni_.described(), std::vector<std::string>{"java/lang/NoSuchMethodError: transform"});
}

}  // namespace
