#include "lifecycle/onLoad.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "bootstrap/jarinfo.h"
#include "fake/fake_jvmti.h"
#include "lifecycle/agent_state.h"
#include "lifecycle/build_id.h"
#include "lifecycle/logging.h"
#include "lifecycle/vmInit.h"
#include "support/companion_jars.h"
#include "support/regex.h"
#include "support/test_support.h"
#include "transform/classFileLoadHook.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

class LoadSequenceTest : public testing::Test {
 protected:
  void SetUp() override {
    resetAgentForTest();
    // This property decides where the load writes kestorin.boot.log, so it must be set before
    // load() runs; the log tests read the file from this folder.
    main_.setProperty("vorna.bootcache.dir", bootFolder_.path());
    // The order matters: the environment added first becomes the agent's main one, the second the
    // one for retransformation.
    vm_.addEnv(&main_);
    vm_.addEnv(&retransform_);
  }
  // After a load the global agent still points at retransform_'s environment, which dies with the
  // fixture. The reset therefore has to happen here, while the members are alive.
  void TearDown() override { resetAgentForTest(); }
  jint load(const char* options = nullptr) {
    return agentOnLoad(vm_.vm(), options, {&findPlainJar, &bootstrapJarComesWithTheRecord});
  }

  TempDir bootFolder_;
  FakeJavaVM vm_;
  FakeJvmti main_;
  FakeJvmti retransform_;
};

TEST_F(LoadSequenceTest, SetsUpBothEnvironments) {
  ASSERT_EQ(load(), JNI_OK);

  jvmtiCapabilities mainCaps = main_.capabilities();
  // Zeroed first, so that the memcmp over the whole struct also fails on any capability bit that
  // was requested but is not listed here.
  jvmtiCapabilities expectedMain{};
  expectedMain.can_set_native_method_prefix = 1;
  EXPECT_EQ(memcmp(&mainCaps, &expectedMain, sizeof(mainCaps)), 0) << "only the prefix capability";
  jvmtiCapabilities retransformCaps = retransform_.capabilities();
  jvmtiCapabilities expectedRetransform{};
  expectedRetransform.can_redefine_classes = 1;
  expectedRetransform.can_set_native_method_prefix = 1;
  expectedRetransform.can_retransform_classes = 1;
  EXPECT_EQ(memcmp(&retransformCaps, &expectedRetransform, sizeof(retransformCaps)), 0);

  jvmtiEventCallbacks mainCallbacks = main_.callbacks();
  EXPECT_EQ(mainCallbacks.VMInit, &callback_VMInit);
  EXPECT_EQ(mainCallbacks.ClassFileLoadHook, &callback_ClassFileLoadHook);
  jvmtiEventCallbacks retransformCallbacks = retransform_.callbacks();
  // VM start must be handled once, so only the main environment has a callback for it, while both
  // have the class file hook.
  EXPECT_EQ(retransformCallbacks.VMInit, nullptr);
  EXPECT_EQ(retransformCallbacks.ClassFileLoadHook, &callback_ClassFileLoadHook);
  EXPECT_EQ(main_.enabledEvents(),
            (std::vector<jvmtiEvent>{JVMTI_EVENT_VM_INIT, JVMTI_EVENT_CLASS_FILE_LOAD_HOOK}));
  EXPECT_EQ(retransform_.enabledEvents(),
            std::vector<jvmtiEvent>{JVMTI_EVENT_CLASS_FILE_LOAD_HOOK});

  EXPECT_EQ(main_.bootstrapSearch(), std::vector<std::string>{kPlainCompanionJarPath});
  EXPECT_EQ(main_.nativeMethodPrefix(), "") << "no prefix for a plain jar";
  EXPECT_FALSE(main_.hasProperty("sun.boot.class.path"));

  EXPECT_EQ(agent.retransformEnv.load(), retransform_.env());
  // Compared by address: the agent keeps the finder's record itself, not a copy.
  EXPECT_EQ(agent.jarInfo.load(), &plainJar);
  EXPECT_EQ(agent.mainEnv.load(), nullptr) << "set only at VM start";
  EXPECT_EQ(agent.instrumentation.load(), nullptr);
}

TEST_F(LoadSequenceTest, OrderRules) {
  ASSERT_EQ(load(), JNI_OK);
  std::vector<std::string> calls = main_.calls();
  // A name that was never called gives calls.size(), which is below no other position, so the
  // check cannot pass when the search path call is missing.
  auto position = [&](const std::string& name) {
    return std::find(calls.begin(), calls.end(), name) - calls.begin();
  };
  EXPECT_LT(position("AddToBootstrapClassLoaderSearch"), position("SetEventNotificationMode"));
  EXPECT_LT(main_.lastCallSequence(), retransform_.firstCallSequence())
      << "the main environment is fully set up before the second is used";
  // Whatever the load obtained from the main environment's allocator has been given back by the
  // time it returns.
  EXPECT_EQ(main_.liveAllocations(), 0u);
}

TEST_F(LoadSequenceTest, LogFileRecordsTheLoad) {
  ASSERT_EQ(load(), JNI_OK);
  stop_file_logging();
  std::string log = readFile(bootFolder_ / "kestorin.boot.log");
  // Compares the whole file. The load had no options, so debug lines reach the file even when
  // standard error does not show them.
  EXPECT_EQ(log,
            "Kestorin-JVMTI [DEBUG] Initializing agent... " + std::string(kestorin_build_id) +
                "\nKestorin-JVMTI [DEBUG] Added /opt/tool/kestorin.jar to bootstrap "
                "ClassLoader search\nKestorin-JVMTI [DEBUG] Agent initialization completed.\n");
}

TEST_F(LoadSequenceTest, BuildIdentifierHasTheVersionAndUtcTime) {
  // std::regex: GoogleTest's own is the simple one on Windows.
  EXPECT_TRUE(std::regex_match(
      kestorin_build_id, std::regex(literal(KESTORIN_PROJECT_VERSION) +
                                    "-[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z")))
      << kestorin_build_id;
}

TEST_F(LoadSequenceTest, OnlyTheExactDebugOptionRaisesStandardError) {
  struct Case {
    const char* options;
    bool debug;
  };
  // The comparison is case-sensitive, trims nothing and accepts no longer word; a null pointer,
  // meaning no options at all, must be handled as well.
  const Case cases[] = {{"debug", true},   {"Debug", false}, {"debugx", false},
                        {" debug", false}, {"", false},      {nullptr, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options == nullptr ? "<null>" : c.options);
    // A repeated load would return early, so each round clears the agent and registers the two
    // environments again, in the same order as SetUp.
    TearDown();
    vm_.reset();
    vm_.addEnv(&main_);
    vm_.addEnv(&retransform_);
    CaptureStderr();
    load(c.options);
    std::string err = GetCapturedStderr();
    // Checks both directions: the line must appear for "debug" and must be absent for the five
    // other values.
    EXPECT_EQ(err.find("[DEBUG] Initializing agent... ") != std::string::npos, c.debug) << err;
  }
}

TEST_F(LoadSequenceTest, SecondLoadOnlyLogs) {
  ASSERT_EQ(load("debug"), JNI_OK);
  // Counts taken after the first load. If they are unchanged after the second, it neither asked
  // the VM for an environment nor called the main one.
  int getEnvCalls = vm_.getEnvCalls();
  size_t mainCalls = main_.calls().size();
  CaptureStderr();
  EXPECT_EQ(load("debug"), JNI_OK);
  EXPECT_EQ(GetCapturedStderr(), "Kestorin-JVMTI [DEBUG] Multiple Kestorin agents found!\n");
  EXPECT_EQ(vm_.getEnvCalls(), getEnvCalls);
  EXPECT_EQ(main_.calls().size(), mainCalls);
  stop_file_logging();
  std::string log = readFile(bootFolder_ / "kestorin.boot.log");
  EXPECT_NE(log.find("Multiple Kestorin agents found!"), std::string::npos)
      << "the second load writes into the first load's file";
}

TEST(AgentUnload, LogsAndClosesTheFile) {
  TempDir dir;
  std::string path = dir / "kestorin.boot.log";
  ASSERT_TRUE(startLoggingTo(path));
  Agent_OnUnload(nullptr);
  // Written after the file was closed, so the exact comparison below fails if this line still
  // reaches it.
  log_write(kLevelDebug, "DEBUG", "after unload");
  EXPECT_EQ(readFile(path), "Kestorin-JVMTI [DEBUG] Agent unloaded.\n");
}

}  // namespace
