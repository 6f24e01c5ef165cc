/*
 * Tests how a Tamsel jar's bootstrap jar is put in front of the boot class path. One fixture calls
 * putBootstrapJarFirst alone, the other runs agentOnLoad with a finder that returns a ready
 * record. Both take one of two paths: if the VM already publishes sun.boot.class.path, the
 * property is rewritten; otherwise the class load hook serves classes from the jar. Agent state is
 * shared by the whole process, so each fixture resets it before and after a test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bootstrap/jarinfo.h"
#include "fake/fake_jvmti.h"
#include "lifecycle/compat.h"
#include "lifecycle/onLoad.h"
#include "support/companion_jars.h"
#include "support/test_support.h"
#include "transform/boot_cp_emu.h"
#include "transform/classFileLoadHook.h"

namespace {

class BootClassPathStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetAgentForTest();
    writeZip(jar_, {{"com/x/Hit.class", "from the bootstrap jar"}});
  }
  void TearDown() override { resetAgentForTest(); }

  // Whether emulation now replaces a class that the bootstrap jar has.
  bool emulating() {
    jint length = 0;
    unsigned char* data = nullptr;
    // A null class and a null loader stand for a first load by the bootstrap loader.
    bcp_emu_ClassFileLoadHook(fake_.env(), nullptr, nullptr, nullptr, "com/x/Hit", nullptr, &length,
                              &data);
    if (data == nullptr) return false;
    // A replacement buffer passes to the VM, so the fixture frees it in the VM's place.
    fake_.vmDeallocate(data);
    return true;
  }

  TempDir dir_;
  // Built from dir_, so it must be declared after it: members are initialised in declaration
  // order.
  std::string jar_ = dir_ / "kestorin-bootstrap-k.jar";
  FakeJvmti fake_;
};

TEST_F(BootClassPathStepTest, PublishedPropertyGetsTheJarInFront) {
  struct Case {
    const char* old;
    std::string expected;
  };
  // The old value is kept as it stands behind one separator, so an empty one yields the jar path
  // followed by the separator alone.
  const Case cases[] = {
      {"/jre/lib/rt.jar:/jre/lib/x.jar",
       jar_ + kPathListSeparator + "/jre/lib/rt.jar:/jre/lib/x.jar"},
      {"", jar_ + kPathListSeparator},
  };
  for (const Case& c : cases) {
    fake_.setProperty("sun.boot.class.path", c.old);
    // A new capture in each round, so that the exact comparison sees the two lines of this call
    // only.
    LogCapture log;
    putBootstrapJarFirst(fake_.env(), jar_.c_str());
    EXPECT_EQ(fake_.property("sun.boot.class.path"), c.expected);
    EXPECT_FALSE(emulating());
    std::vector<std::string> lines = linesOf(log.text());
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Kestorin-JVMTI [DEBUG] Patching sun.boot.class.path ...",
                         "Kestorin-JVMTI [DEBUG] Prepended " + jar_ + " to sun.boot.class.path"}));
  }
  EXPECT_EQ(fake_.liveAllocations(), 0u) << "the old value goes back";
}

TEST_F(BootClassPathStepTest, UnpublishedPropertyTurnsOnEmulation) {
  LogCapture log;
  putBootstrapJarFirst(fake_.env(), jar_.c_str());
  EXPECT_TRUE(emulating());
  EXPECT_EQ(fake_.callCount("SetSystemProperty"), 0);
  EXPECT_NE(log.text().find("[DEBUG] sun.boot.class.path not available yet, turning on boot class "
                            "path emulation\n"),
            std::string::npos);
}

// The whole load sequence for a Tamsel jar whose bootstrap jar is ready.
char tamselJarPath[] = "/opt/tool/kestorin.jar";
char tamselName[] = "Tamsel";
char emptyValue[] = "";
// Shared by the tests; SetUp points its bootstrapJarPath at the current fixture's jar_, whose text
// dies with that fixture.
JarInfo tamselJar = {tamselJarPath, tamselJarPath, nullptr, emptyValue,
                     emptyValue,    tamselName,    nullptr};
JarInfo* findTamselJar(jvmtiEnv*, const char*) {
  return &tamselJar;
}

class TamselLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetAgentForTest();
    writeZip(jar_, {{"com/x/Hit.class", "from the bootstrap jar"}});
    tamselJar.bootstrapJarPath = const_cast<char*>(jar_.c_str());
    main_.setProperty("vorna.bootcache.dir", dir_ / "bootcache");
    vm_.addEnv(&main_);
    vm_.addEnv(&retransform_);
  }
  void TearDown() override { resetAgentForTest(); }
  // Position of the first call of `function` on the main environment.
  long positionOf(const std::string& function) {
    // Gives -1 for a function that was not called.
    std::vector<std::string> calls = main_.calls();
    auto found = std::find(calls.begin(), calls.end(), function);
    return found == calls.end() ? -1 : found - calls.begin();
  }

  TempDir dir_;
  std::string jar_ = dir_ / "kestorin-bootstrap-k.jar";
  FakeJavaVM vm_;
  FakeJvmti main_;
  FakeJvmti retransform_;
};

TEST_F(TamselLoadTest, PatchesBeforeEventsAndSetsThePrefix) {
  main_.setProperty("sun.boot.class.path", "/rt.jar");
  ASSERT_EQ(agentOnLoad(vm_.vm(), nullptr, {&findTamselJar, &bootstrapJarComesWithTheRecord}),
            JNI_OK);
  EXPECT_EQ(main_.property("sun.boot.class.path"), jar_ + kPathListSeparator + "/rt.jar");
  EXPECT_EQ(main_.nativeMethodPrefix(), "_qz$jni$");
  long patched = positionOf("SetSystemProperty");
  // Without this check a missing call, at -1, would pass the comparison below as earlier than the
  // events.
  ASSERT_GE(patched, 0);
  EXPECT_LT(patched, positionOf("SetEventNotificationMode"));
  // Sequence numbers are compared across the two environments: the main one must still be called
  // after the first use of the other.
  EXPECT_LT(retransform_.firstCallSequence(), main_.lastCallSequence())
      << "the prefix is set after the retransform environment";
}

TEST_F(TamselLoadTest, EmulatesWhenThePropertyIsNotPublishedYet) {
  ASSERT_EQ(agentOnLoad(vm_.vm(), nullptr, {&findTamselJar, &bootstrapJarComesWithTheRecord}),
            JNI_OK);
  EXPECT_FALSE(main_.hasProperty("sun.boot.class.path"));
  EXPECT_EQ(main_.nativeMethodPrefix(), "_qz$jni$");
  // A first load on the main environment, before VM start: emulated only.
  jint length = 0;
  unsigned char* data = nullptr;
  // The VM offers the three bytes "abc"; the hook must answer with the jar's 22 bytes instead.
  callback_ClassFileLoadHook(main_.env(), nullptr, nullptr, nullptr, "com/x/Hit", nullptr, 3,
                             reinterpret_cast<const unsigned char*>("abc"), &length, &data);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), length), "from the bootstrap jar");
  main_.vmDeallocate(data);
}

TEST_F(TamselLoadTest, PlainJarLeavesPropertyAndPrefixAlone) {
  ASSERT_EQ(agentOnLoad(vm_.vm(), nullptr, {&findPlainJar, &bootstrapJarComesWithTheRecord}),
            JNI_OK);
  EXPECT_EQ(main_.nativeMethodPrefix(), "");
  // The empty prefix alone would not rule out a call that set an empty one, so the calls are
  // counted too.
  EXPECT_EQ(main_.callCount("SetNativeMethodPrefix"), 0);
  EXPECT_EQ(main_.callCount("SetSystemProperty"), 0);
}

}  // namespace
