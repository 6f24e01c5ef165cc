// Class loads through the Java side's transform: what it is given, what its
// result does to the class, and the per-thread guard against re-entry.
#include <filesystem>
#include <map>

#include "e2e_paths.h"
#include "scenario.h"

namespace e2e {
namespace {

using Lines = std::vector<std::string>;

// The name goes straight into the path, so it must be the internal form with slashes:
// "e2e/app/Greeting" gives kReplacementClasses + "/e2e/app/Greeting.class".
std::string replacement(const std::string& className) {
  return std::string(paths::kReplacementClasses) + "/" + className + ".class";
}

class Transform : public OnEachJdk {};

TEST_P(Transform, ReturnedBytesDefineTheClass) {
  Scenario s(GetParam());
  JvmRun run;
  // The property's value is itself a pair: the internal name of the class to replace, an equals
  // sign, and the file holding the replacement bytes.
  run.jvmArgs = {"-Dkestorin.test.replace=e2e/app/Greeting=" + replacement("e2e/app/Greeting")};
  JvmResult r = s.run(run);
  ASSERT_TRUE(r.exitedWith(0)) << r.summary();
  EXPECT_EQ(r.outLines(), Lines{"greeting=replaced"});
  EXPECT_EQ(r.err, "");

  TransformRecord record = s.transformRecord();
  // This check must stay fatal, since the result of find is dereferenced right after it.
  ASSERT_EQ(record.count("e2e/app/Greeting"), 1u);
  TransformCall call = *record.find("e2e/app/Greeting");
  // transform was handed the class file exactly as the loader read it.
  EXPECT_EQ(call.kind, "load");
  // The size comes from the application's own class file, not the replacement, so this checks the
  // input of transform. Only lengths are compared; file_size is unsigned and is cast to match the
  // signed field.
  EXPECT_EQ(call.length, static_cast<long>(std::filesystem::file_size(
                             std::string(paths::kAppClasses) + "/e2e/app/Greeting.class")));
  EXPECT_NE(call.loader.find("AppClassLoader"), std::string::npos) << call.loader;
}

struct KeepCase {
  const char* label;
  std::vector<std::string> jvmArgs;
};

TEST_P(Transform, NullEmptyArrayAndUnchangedCopyKeepTheClassAsLoaded) {
  // The cases differ only in what transform hands back. In each one the class must stay original
  // and still be recorded once, which rules out a pass merely because transform was never called.
  const KeepCase cases[] = {
      {"null", {}},
      {"empty array", {"-Dkestorin.test.empty=e2e/app/Greeting"}},
      {"copy of every class", {"-Dkestorin.test.copy=*"}},
  };
  for (const KeepCase& c : cases) {
    SCOPED_TRACE(c.label);
    // A new scenario per case keeps one run's record out of the next one's count. A fatal failure
    // leaves the whole test, so later cases do not run after it.
    Scenario s(GetParam());
    JvmRun run;
    run.jvmArgs = c.jvmArgs;
    JvmResult r = s.run(run);
    ASSERT_TRUE(r.exitedWith(0)) << r.summary();
    EXPECT_EQ(r.outLines(), Lines{"greeting=original"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(s.transformRecord().count("e2e/app/Greeting"), 1u);
  }
}

TEST_P(Transform, ExceptionIsPrintedAndTheLoadAndLaterLoadsGoOn) {
  Scenario s(GetParam());
  JvmRun run;
  run.appArgs = {"nested"};
  run.jvmArgs = {"-Dkestorin.test.throw=e2e/app/Outer"};
  JvmResult r = s.run(run);
  ASSERT_TRUE(r.exitedWith(0)) << r.summary();
  EXPECT_EQ(r.outLines(), (Lines{"outer=outer original", "nested=nested original"}));
  EXPECT_NE(r.err.find("java.lang.IllegalStateException: kestorin-test: transform failure "
                       "requested for e2e/app/Outer"),
            std::string::npos)
      << r.err;
  // The stack frame shows that a full trace was printed, not just the exception's message.
  EXPECT_NE(r.err.find("\tat com.tovalinex.reload.jvmti.MinimalInstrumentation.transform("),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.agentErrLines(), Lines{});

  // The guard was cleared on the way out: the thread's next load reaches
  // transform again.
  TransformRecord record = s.transformRecord();
  EXPECT_EQ(record.count("e2e/app/Outer"), 1u);
  EXPECT_EQ(record.count("e2e/app/Nested"), 1u);
}

TEST_P(Transform, ClassLoadedFromInsideTransformBypassesItAndTheOuterResultIsApplied) {
  Scenario s(GetParam());
  JvmRun run;
  run.appArgs = {"nested"};
  // The first property names the class whose transform triggers the load in slash form, and the
  // class to load in dotted form. Outer also gets a replacement, so its result must survive the
  // load nested inside its own call.
  run.jvmArgs = {"-Dkestorin.test.loadInside=e2e/app/Outer=e2e.app.Nested",
                 "-Dkestorin.test.replace=e2e/app/Outer=" + replacement("e2e/app/Outer")};
  JvmResult r = s.run(run);
  ASSERT_TRUE(r.exitedWith(0)) << r.summary();
  EXPECT_EQ(r.outLines(), (Lines{"outer=outer replaced", "nested=nested original"}));
  EXPECT_EQ(r.err, "");

  TransformRecord record = s.transformRecord();
  EXPECT_TRUE(contains(record.notes, "#nested|e2e/app/Outer|e2e.app.Nested|loaded"))
      << ::testing::PrintToString(record.notes);
  EXPECT_EQ(record.count("e2e/app/Outer"), 1u);
  // Zero is the sign of the guard: Nested was loaded while the same thread was still inside
  // transform for Outer. In the test above, where Nested is loaded after that call has ended, the
  // count is 1.
  EXPECT_EQ(record.count("e2e/app/Nested"), 0u);
}

TEST_P(Transform, ConcurrentLoadsAreEachTransformedOnceAndEachResultApplied) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 750;
  Scenario s(GetParam());
  JvmRun run;
  // The application gets the package in dotted form, while the makeFinal prefix below needs the
  // slash form of the same package.
  run.appArgs = {"generate", std::to_string(kThreads), std::to_string(kPerThread), "e2e.gen"};
  run.jvmArgs = {"-Dkestorin.test.makeFinal=e2e/gen/"};
  JvmResult r = s.run(run);
  ASSERT_TRUE(r.exitedWith(0)) << r.summary();
  const std::string total = std::to_string(kThreads * kPerThread);
  // Every class came out final: each one's transformed bytes were used.
  EXPECT_EQ(r.outLines(), (Lines{"defined=" + total, "final=" + total}));
  EXPECT_EQ(r.err, "");

  std::map<std::string, int> seen;
  for (const TransformCall& call : s.transformRecord().calls) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // It drops the calls recorded for classes outside the generated package.
    if (call.name.rfind("e2e/gen/", 0) != 0) continue;
    seen[call.name]++;
    EXPECT_EQ(call.loader, "e2e.app.Main$GeneratedLoader") << call.name;
  }
  Lines wrong;  // classes not seen exactly once
  // The expected names run from C0_0 to C3_749, 3000 in all. They depend on the same two constants
  // that were passed to the application.
  for (int t = 0; t < kThreads; t++) {
    for (int i = 0; i < kPerThread; i++) {
      std::string name = "e2e/gen/C" + std::to_string(t) + "_" + std::to_string(i);
      if (seen[name] != 1) wrong.push_back(name + " x" + std::to_string(seen[name]));
    }
  }
  // The lookups above insert a zero for each expected name that was missing, so the map now holds
  // at least the 3000 expected names. A missing class therefore shows up in `wrong`, while a
  // larger size here means a generated name outside the expected range.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kPerThread));
  EXPECT_EQ(wrong, Lines{});
}

INSTANTIATE_TEST_SUITE_P(Jdks, Transform, ::testing::ValuesIn(allJdks()), jdkName);

}  // namespace
}  // namespace e2e
