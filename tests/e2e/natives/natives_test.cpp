// The four instrumentation natives called from Java in real JVMs: listing
// classes, the native method prefix, retransformation and redefinition with
// their exceptions, reloading from inside transform, and reloading on
// several threads while others load classes. Every run is under
// -Xcheck:jni and -Xverify:all (the harness fails on any JNI warning).
#include <regex>

#include "e2e_paths.h"
#include "natives_paths.h"
#include "scenario.h"

namespace e2e {
namespace {

using Lines = std::vector<std::string>;

constexpr const char kTarget[] = "natives/app/Target";
constexpr const char kOther[] = "natives/app/Other";
constexpr const char kLoaded[] = "natives/app/Loaded";

// Runs one scenario of natives.app.Scenarios with the scenarios' own Java side.
JvmResult runScenario(Scenario& s, const std::string& name) {
  s.copyFile(natives::paths::kJavaSide, "agent/kestorin.jar");
  JvmRun run;
  run.classPath = natives::paths::kApp;
  run.mainClass = "natives.app.Scenarios";
  run.appArgs = {name};
  run.jvmArgs = {std::string("-Dnatives.body=") + natives::paths::kBodyVariant,
                 std::string("-Dnatives.method=") + natives::paths::kMethodVariant,
                 std::string("-Dnatives.field=") + natives::paths::kFieldVariant,
                 std::string("-Dnatives.library=") + natives::paths::kPrefixLibrary};
  return s.run(run);
}

// The natives' own log lines, in order.
Lines nativeLogLines(const Scenario& s) {
  Lines lines;
  for (const std::string& line : s.logLines()) {
    if (line.find("ClassesImpl: ") != std::string::npos) lines.push_back(line);
  }
  return lines;
}

size_t countCalls(const TransformRecord& record, const std::string& name, const std::string& kind) {
  size_t n = 0;
  for (const TransformCall& call : record.calls) n += call.name == name && call.kind == kind;
  return n;
}

std::string debug(const std::string& message) {
  return agentLine("DEBUG", message);
}

class Natives : public OnEachJdk {};

TEST_P(Natives, AllLoadedClassesAfterStartHoldTheAppsClasses) {
  Scenario s(GetParam());
  JvmResult r = runScenario(s, "loaded");
  ASSERT_TRUE(r.exitedWith(0)) << r.summary();
  EXPECT_EQ(r.outLines(), (Lines{"value=1", "type=[Ljava.lang.Class;", "many=true", "nulls=0",
                                 "scenarios=true", "target=true", "object=true", "intArray=true",
                                 "int=false", "notYetLoaded=false", "again=true"}));
  EXPECT_EQ(r.err, "");
}

TEST_P(Natives, NativeMethodPrefixIsSetExceptTheTamselDefault) {
  Scenario s(GetParam());
  JvmResult r = runScenario(s, "prefix");
  ASSERT_TRUE(r.exitedWith(0)) << r.summary();
  const std::string unresolved = "java.lang.UnsatisfiedLinkError";
  EXPECT_EQ(r.outLines(),
            (Lines{"unset=" + unresolved, "nullPrefix=returned", "tamsel=" + unresolved,
                   "wrapped=42", "other=7", "replaced=" + unresolved, "bound=42"}));
  // Newer JDKs warn on standard error about System.load; nothing else may be there.
  EXPECT_EQ(r.agentErrLines(), Lines{});
  EXPECT_EQ(r.err.find("Exception"), std::string::npos) << r.err;
  EXPECT_EQ(nativeLogLines(s), Lines{});
}

TEST_P(Natives, RetransformationPassesTheClassThroughTransformOnceAndDefinesTheResult) {
  Scenario s(GetParam());
  JvmResult r = runScenario(s, "retransform");
  ASSERT_TRUE(r.exitedWith(0)) << r.summary();
  // Identity (null or the same bytes) keeps the class; new bytes change it;
  // the next retransformation starts again from the class's original bytes.
  EXPECT_EQ(r.outLines(),
            (Lines{"before=1", "identity=none", "identityValue=1", "identitySeen=1", "copy=none",
                   "copyValue=1", "copySeen=1", "changed=none", "changedValue=2", "changedSeen=1",
                   "restored=none", "restoredValue=1", "restoredSeen=1", "wrongCalls=0"}));
  EXPECT_EQ(r.err, "");
  TransformRecord record = s.transformRecord();
  EXPECT_EQ(countCalls(record, kTarget, "load"), 1u);
  EXPECT_EQ(countCalls(record, kTarget, "redefine"), 4u);
  EXPECT_EQ(nativeLogLines(s), Lines{});
}

// First loads go through the environment that cannot retransform, and
// JVMTI hands a retransformation-capable environment what the incapable ones
// made of the class at its load: a class transform rewrote as it loaded
// comes back to transform, on a retransformation, with that rewrite in it.
TEST_P(Natives, RetransformationGivesTransformTheClassAsItsFirstLoadRewroteIt) {
  Scenario s(GetParam());
  JvmResult r = runScenario(s, "retransform-after-load-rewrite");
  ASSERT_TRUE(r.exitedWith(0)) << r.summary();
  EXPECT_EQ(r.outLines(), (Lines{"loadedValue=2", "retransform=none", "retransformGot=the rewrite",
                                 "retransformedValue=2", "wrongCalls=0"}));
  EXPECT_EQ(r.err, "");
}

TEST_P(Natives, RetransformationErrorsBecomeTheirExceptions) {
  Scenario s(GetParam());
  JvmResult r = runScenario(s, "retransform-errors");
  ASSERT_TRUE(r.exitedWith(0)) << r.summary();
  const std::string unmodifiable =
      "java.lang.instrument.UnmodifiableClassException: Unmodifiable class";
  EXPECT_EQ(r.outLines(),
            (Lines{"before=1",
                   "methodAdded=java.lang.UnsupportedOperationException: "
                   "JVMTI_ERROR_UNSUPPORTED_REDEFINITION_METHOD_ADDED",
                   "methodAddedValue=1", "methodAddedSeen=1", "array=" + unmodifiable,
                   "primitive=" + unmodifiable, "nullArray=java.lang.NullPointerException: Error",
                   "empty=none", "nullElement=none", "nullElementSeen=0", "wrongCalls=0"}));
  EXPECT_EQ(r.err, "");

  Lines log = nativeLogLines(s);
  ASSERT_EQ(log.size(), 7u) << testing::PrintToString(log);
  EXPECT_EQ(log[0],
            debug("retransformClassesImpl: JVMTI_ERROR_UNSUPPORTED_REDEFINITION_METHOD_ADDED"));
  EXPECT_EQ(log[1], debug("retransformClassesImpl: JVMTI_ERROR_UNMODIFIABLE_CLASS"));
  EXPECT_EQ(log[2], debug("retransformClassesImpl: JVMTI_ERROR_UNMODIFIABLE_CLASS"));
  EXPECT_TRUE(std::regex_match(
      log[3],
      std::regex(R"(Kestorin-JVMTI \[DEBUG\] retransformClassesImpl: jvmti == 0x[0-9a-f]+, )"
                 R"(classes == \(nil\))")))
      << log[3];
  EXPECT_EQ(log[4], debug("retransformClassesImpl: numClasses == 0"));
  EXPECT_EQ(log[5], debug("retransformClassesImpl: classArray entry is NULL"));
  EXPECT_EQ(log[6], debug("retransformClassesImpl: JVMTI_ERROR_NULL_POINTER"));
}

TEST_P(Natives, RedefinitionDefinesTheBytesAfterTransformAndThrowsOnlyForItsTwoErrors) {
  Scenario s(GetParam());
  JvmResult r = runScenario(s, "redefine");
  ASSERT_TRUE(r.exitedWith(0)) << r.summary();
  EXPECT_EQ(r.outLines(),
            (Lines{"before=1", "newBytes=none", "newBytesValue=2", "newBytesSeen=1", "hooked=none",
                   "hookedValue=2", "restored=none", "restoredValue=1",
                   "malformed=java.lang.ClassFormatError: Error",
                   "emptyBytes=java.lang.ClassFormatError: Error",
                   // Unsupported changes pass silently and leave the class as it was.
                   "addsField=none", "addsMethod=none",
                   "unmodifiable=java.lang.instrument.UnmodifiableClassException: Error", "value=1",
                   "nullArray=none", "empty=none", "nullElement=java.lang.NullPointerException",
                   "wrongCalls=0"}));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(nativeLogLines(s), Lines{});
}

TEST_P(Natives, RedefinitionFromInsideTransformStaysOutOfTransform) {
  Scenario s(GetParam());
  JvmResult r = runScenario(s, "nested");
  ASSERT_TRUE(r.exitedWith(0)) << r.summary();
  EXPECT_EQ(r.outLines(), (Lines{"otherBefore=1", "outer=none", "nested=none", "targetSeen=1",
                                 "otherSeen=0", "otherAfter=2", "wrongCalls=0"}));
  EXPECT_EQ(r.err, "");
  TransformRecord record = s.transformRecord();
  EXPECT_EQ(countCalls(record, kTarget, "redefine"), 1u);
  EXPECT_EQ(countCalls(record, kOther, "redefine"), 0u);
}

TEST_P(Natives, ManyClassesInOneCallEachPassTransformOnce) {
  Scenario s(GetParam());
  JvmResult r = runScenario(s, "many");
  ASSERT_TRUE(r.exitedWith(0)) << r.summary();
  EXPECT_EQ(r.outLines(), (Lines{"retransform=none", "retransformSeen=60", "redefine=none",
                                 "redefineSeen=60", "wrongCalls=0"}));
  EXPECT_EQ(r.err, "");
  TransformRecord record = s.transformRecord();
  EXPECT_EQ(countCalls(record, kLoaded, "load"), 60u);
  EXPECT_EQ(countCalls(record, kLoaded, "redefine"), 120u);
}

TEST_P(Natives, TwoThreadsRetransformWhileTwoLoadEachEventHandledOnce) {
  Scenario s(GetParam());
  JvmResult r = runScenario(s, "concurrent");
  ASSERT_TRUE(r.exitedWith(0)) << r.summary();
  EXPECT_EQ(r.outLines(), (Lines{"target=1", "other=1", "failures=0", "targetSeen=40",
                                 "otherSeen=40", "wrongCalls=0", "target=1", "other=1"}));
  EXPECT_EQ(r.err, "");
  TransformRecord record = s.transformRecord();
  EXPECT_EQ(countCalls(record, kTarget, "load"), 1u);
  EXPECT_EQ(countCalls(record, kTarget, "redefine"), 40u);
  EXPECT_EQ(countCalls(record, kOther, "load"), 1u);
  EXPECT_EQ(countCalls(record, kOther, "redefine"), 40u);
  EXPECT_EQ(countCalls(record, kLoaded, "load"), 80u);
  EXPECT_EQ(countCalls(record, kLoaded, "redefine"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Jdks, Natives, ::testing::ValuesIn(allJdks()), jdkName);

}  // namespace
}  // namespace e2e
