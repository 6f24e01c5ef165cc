/*
 * Checks what handleClassFileLoad does with class load events, with fake JNI and JVMTI
 * environments in place of a VM. The fixture defines a Java transform method whose body is a C++
 * lambda: it records the arguments in calls_ and then lets behaviour_ choose the result. A test
 * sets behaviour_, posts events through load and compares the returned class file and the recorded
 * calls with what it expects. TearDown then checks that the markers on both environments are
 * cleared, no JVMTI buffer is left and no exception is pending.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake/fake_jni.h"
#include "fake/fake_jvmti.h"
#include "lifecycle/agent_state.h"
#include "lifecycle/vmInit.h"
#include "transform/classFileLoadHook.h"

namespace {

// The space after \xBE also ends the hex escape. With no zero byte inside, the string keeps its
// full 13 bytes.
const std::string kClassFile = "\xCA\xFE\xBA\xBE original";

struct TransformCall {
  std::string name;
  // True when transform received a non-null class argument, which load passes only for a
  // redefinition.
  bool redefining;
  std::string bytes;
};

// What transform does with a call; returns the Java result.
using Behaviour = std::function<jobject(FakeJni& jni, const TransformCall& call)>;

// gtest builds a new fixture for each test, so a test may change state_ or inject failures without
// undoing them. The thread-local markers are the exception: they must be null again before
// TearDown.
class HookTest : public testing::Test {
 protected:
  void SetUp() override {
    jclass klass = jni_.defineClass(kInstrumentationClass);
    transform_ = jni_.defineMethod(
        klass, kTransformMethodName, kTransformMethodSignature,
        [this](FakeJni& jni, jobject, const std::vector<jobject>& args) -> jobject {
          // Arguments 1, 2 and 4 are the class name, the class being redefined and the class file
          // bytes. Name and bytes are copied into strings, so the record outlives the Java call.
          TransformCall call{FakeJni::textOf(args[1]), args[2] != nullptr,
                             FakeJni::bytesOf(args[4])};
          {
            // The lock covers only the push. behaviour_ may call load, which can enter this lambda
            // again on the same thread, and holding a std::mutex across that would deadlock.
            std::lock_guard<std::mutex> lock(mutex_);
            calls_.push_back(call);
          }
          return behaviour_ ? behaviour_(jni, call) : nullptr;
        });
    // Only the retransform environment is stored in the state; main_ reaches the handler just as
    // the environment of an event.
    state_.retransformEnv.store(retransform_.env());
    state_.transformMethod.store(transform_);
    state_.instrumentation.store(jni_.newInstance(klass));
    redefined_ = jni_.defineClass("app/Redefined");
  }

  void TearDown() override {
    EXPECT_EQ(main_.threadLocal(), nullptr) << "marker left set";
    EXPECT_EQ(retransform_.threadLocal(), nullptr) << "marker left set";
    EXPECT_EQ(main_.liveAllocations(), 0u) << "JVMTI buffer leaked";
    EXPECT_EQ(retransform_.liveAllocations(), 0u) << "JVMTI buffer leaked";
    EXPECT_FALSE(jni_.pending());
    // The message is evaluated only when the check fails, so element 0 is not read from an empty
    // list.
    EXPECT_TRUE(jni_.violations().empty()) << jni_.violations()[0];
  }

  // One event as the VM would post it; returns the new class file (or
  // "<none>") and releases it as the VM would.
  std::string load(FakeJvmti& env, const char* name, bool redefining = false) {
    jint newLength = 0;
    unsigned char* newData = nullptr;
    handleClassFileLoad(state_, env.env(), jni_.env(), redefining ? redefined_ : nullptr, nullptr,
                        name, nullptr, static_cast<jint>(kClassFile.size()),
                        reinterpret_cast<const unsigned char*>(kClassFile.data()), &newLength,
                        &newData);
    // Without new data the length must still be 0; a changed length yields a string that matches
    // no expected result.
    if (newData == nullptr) return newLength == 0 ? "<none>" : "<bad length>";
    EXPECT_TRUE(env.isLive(newData)) << "new class file must come from the event's environment";
    // Copied by length, as class bytes may contain zeros, and before the buffer is released.
    std::string result(reinterpret_cast<char*>(newData), static_cast<size_t>(newLength));
    env.vmDeallocate(newData);
    return result;
  }

  FakeJvmti main_;
  FakeJvmti retransform_;
  FakeJni jni_;
  AgentState state_{};
  jmethodID transform_ = nullptr;
  jclass redefined_ = nullptr;
  Behaviour behaviour_;
  std::mutex mutex_;
  std::vector<TransformCall> calls_;
};

TEST_F(HookTest, EachEventIsHandledOnExactlyOneEnvironment) {
  behaviour_ = [](FakeJni& jni, const TransformCall&) { return jni.byteArray("new"); };
  struct Case {
    bool onRetransformEnv;
    bool redefining;
    bool handled;
  };
  // An event is handled when both flags agree: the main environment takes first loads, the
  // retransform environment takes redefinitions. The VM posts to both, so a class would otherwise
  // be transformed twice or not at all.
  const Case cases[] = {
      {false, false, true}, {true, false, false}, {true, true, true}, {false, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.onRetransformEnv ? "retransform env" : "main env") +
                 (c.redefining ? ", redefinition" : ", first load"));
    calls_.clear();
    std::string result = load(c.onRetransformEnv ? retransform_ : main_, "app/A", c.redefining);
    EXPECT_EQ(result, c.handled ? "new" : "<none>");
    ASSERT_EQ(calls_.size(), c.handled ? 1u : 0u);
    if (c.handled) {
      EXPECT_EQ(calls_[0].name, "app/A");
      EXPECT_EQ(calls_[0].redefining, c.redefining);
      EXPECT_EQ(calls_[0].bytes, kClassFile);
    }
  }
}

TEST_F(HookTest, TransformResults) {
  struct Case {
    const char* what;
    Behaviour behaviour;
    std::string expected;
    std::vector<std::string> described;
  };
  const Case cases[] = {
      {"null keeps the class",
       [](FakeJni&, const TransformCall&) { return nullptr; },
       "<none>",
       {}},
      {"bytes replace it",
       [](FakeJni& jni, const TransformCall&) { return jni.byteArray("\xCA\xFE replaced"); },
       "\xCA\xFE replaced",
       {}},
      {"the same bytes still replace it",
       [](FakeJni& jni, const TransformCall& call) { return jni.byteArray(call.bytes); },
       kClassFile,
       {}},
      {"an empty array means no replacement",
       [](FakeJni& jni, const TransformCall&) { return jni.byteArray(""); },
       "<none>",
       {}},
      {"an exception is printed and the load goes on",
       [](FakeJni& jni, const TransformCall&) -> jobject {
         jni.throwNew("java/lang/RuntimeException", "transform failed");
         return nullptr;
       },
       "<none>",
       {"java/lang/RuntimeException: transform failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    behaviour_ = c.behaviour;
    // described() accumulates over the cases, so only the entries added after this count belong to
    // the current one.
    size_t describedBefore = jni_.described().size();
    EXPECT_EQ(load(main_, "app/A"), c.expected);
    std::vector<std::string> described = jni_.described();
    EXPECT_EQ(std::vector<std::string>(described.begin() + describedBefore, described.end()),
              c.described);
  }
}

TEST_F(HookTest, NothingReachesJavaUntilItIsReady) {
  struct Case {
    bool hasObject;
    bool hasMethod;
  };
  // Saved first, because the loop overwrites the stored object.
  jobject instance = state_.instrumentation.load();
  for (const Case& c : {Case{false, false}, Case{true, false}, Case{false, true}}) {
    state_.instrumentation.store(c.hasObject ? instance : nullptr);
    state_.transformMethod.store(c.hasMethod ? transform_ : nullptr);
    EXPECT_EQ(load(main_, "app/A"), "<none>");
  }
  EXPECT_TRUE(calls_.empty());
  // The handler must give up before it even looks at the marker.
  EXPECT_EQ(main_.callCount("GetThreadLocalStorage"), 0);
}

TEST_F(HookTest, ClassesWithoutNameAreIgnored) {
  EXPECT_EQ(load(main_, nullptr), "<none>");
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(main_.calls().empty());
}

TEST_F(HookTest, MarkedThreadDoesNotReenterTransformOnTheSameEnvironment) {
  main_.setThreadLocal(reentrancyMarker());
  EXPECT_EQ(load(main_, "app/A"), "<none>");
  EXPECT_TRUE(calls_.empty());
  // Set by hand above, so it has to be cleared by hand, or TearDown would report it as left
  // behind.
  main_.setThreadLocal(nullptr);
}

TEST_F(HookTest, NestedLoadFromInsideTransform) {
  // transform of app/Outer loads app/Inner on the same thread: Inner skips
  // transform on this environment, Outer's result still applies. A load on
  // the other environment (a retransformation inside) is handled.
  std::vector<std::string> nestedResults;
  behaviour_ = [&](FakeJni& jni, const TransformCall& call) -> jobject {
    if (call.name == "app/Outer") {
      EXPECT_EQ(main_.threadLocal(), reentrancyMarker()) << "marker set while inside transform";
      nestedResults.push_back(load(main_, "app/Inner"));
      // The marker set on main_ does not block this load, since each environment keeps its own
      // thread-local storage.
      nestedResults.push_back(load(retransform_, "app/Other", true));
      return jni.byteArray("outer-new");
    }
    return jni.byteArray("nested-new");
  };
  EXPECT_EQ(load(main_, "app/Outer"), "outer-new");
  EXPECT_EQ(nestedResults, (std::vector<std::string>{"<none>", "nested-new"}));
  // Outer comes first although it finishes last, because a call is recorded before its behaviour
  // runs.
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[0].name, "app/Outer");
  EXPECT_EQ(calls_[1].name, "app/Other");
}

// A failure to read or set the marker must not cost the transformation: the class is still
// replaced, by exactly one call.
TEST_F(HookTest, WrongPhaseOnThreadLocalStorageIsTolerated) {
  main_.failWith("GetThreadLocalStorage", JVMTI_ERROR_WRONG_PHASE);
  main_.failWith("SetThreadLocalStorage", JVMTI_ERROR_WRONG_PHASE);
  behaviour_ = [](FakeJni& jni, const TransformCall&) { return jni.byteArray("new"); };
  EXPECT_EQ(load(main_, "app/A"), "new");
  EXPECT_EQ(calls_.size(), 1u);
}

TEST_F(HookTest, MissingByteArraySkipsTransformAndClearsTheMarker) {
  jni_.failWith("NewByteArray");
  EXPECT_EQ(load(main_, "app/A"), "<none>");
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(jni_.described(), std::vector<std::string>{"java/lang/OutOfMemoryError: byte array"});
}

TEST_F(HookTest, MissingNameStringStillCallsTransform) {
  jni_.failWith("NewStringUTF");
  behaviour_ = [](FakeJni& jni, const TransformCall&) { return jni.byteArray("new"); };
  EXPECT_EQ(load(main_, "app/A"), "new");
  ASSERT_EQ(calls_.size(), 1u);
  // The name argument is null here and is recorded as an empty string.
  EXPECT_EQ(calls_[0].name, "");
}

TEST_F(HookTest, ConcurrentLoadsAreEachTransformedOnce) {
  behaviour_ = [](FakeJni& jni, const TransformCall& call) {
    // The result carries the class name, so app/C2_7 must come back as app/C2_7! and a mix-up
    // between threads shows.
    return jni.byteArray(call.name + "!");
  };
  constexpr int kThreads = 4;
  constexpr int kClasses = 200;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kClasses; i++) {
        std::string name = "app/C" + std::to_string(t) + "_" + std::to_string(i);
        // Of the 200 classes per thread, i = 0, 3, ..., 198 are redefinitions (67) and the other
        // 133 are first loads.
        bool redefining = i % 3 == 0;
        if (load(redefining ? retransform_ : main_, name.c_str(), redefining) != name + "!")
          wrong++;
        // The event the other environment also gets is ignored there.
        if (load(redefining ? main_ : retransform_, name.c_str(), redefining) != "<none>") wrong++;
        // Checked on the worker itself: JVMTI thread-local storage is per thread, and TearDown
        // does not run on this one.
        if (main_.threadLocal() != nullptr || retransform_.threadLocal() != nullptr) wrong++;
      }
    });
  }
  // After the joins calls_ has no more writers, so it can be read without the lock.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  std::map<std::string, int> seen;
  for (const TransformCall& call : calls_) seen[call.name]++;
  // 4 threads with 200 distinct names each give 800 entries; a lost call lowers this number, a
  // repeated one raises a count below.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kClasses));
  for (const auto& entry : seen) EXPECT_EQ(entry.second, 1) << entry.first;
}

}  // namespace
