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

// Class names in the JVM's internal form, with slashes, as the transform record holds them. The
// main class below is given with dots because the java launcher is what reads it.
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
                 std::string("-Dnatives.nest=") + natives::paths::kNestVariant,
                 std::string("-Dnatives.sealed=") + natives::paths::kSealedVariant,
                 std::string("-Dnatives.record=") + natives::paths::kRecord,
                 std::string("-Dnatives.recordChanged=") + natives::paths::kRecordVariant,
                 std::string("-Dnatives.library=") + natives::paths::kPrefixLibrary};
  return s.run(run);
}

// The natives' own log lines, in order.
Lines nativeLogLines(const Scenario& s) {
  Lines lines;
  for (const std::string& line : s.logLines()) {
    // Matches on the end of the function name, so "retransformClassesImpl: ..." is kept while
    // start-up lines such as "callback_VMInit" are dropped. Tests that expect an empty list
    // therefore say nothing about the rest of the log.
    if (line.find("ClassesImpl: ") != std::string::npos) lines.push_back(line);
  }
  return lines;
}

size_t countCalls(const TransformRecord& record, const std::string& name, const std::string& kind) {
  size_t n = 0;
  // The comparison yields 0 or 1, which is added to n. Name and kind must both match, so a class's
  // first load and its later reloads are counted apart.
  for (const TransformCall& call : record.calls) n += call.name == name && call.kind == kind;
  return n;
}

std::string debug(const std::string& message) {
  return agentLine("DEBUG", message);
}

const std::string kUnsupported = "java.lang.UnsupportedOperationException";

// A change the VM refuses, tried through both reloading natives by the
// scenarios (Scenarios.refusals, in this order) on JDKs from `sinceJdk`.
struct Refusal {
  const char* key;
  int sinceJdk;
  const char* error;  // the JVMTI error's name
  std::string exceptionClass;
  const char* redefineMessage;  // null: the error's name
};

const Refusal kRefusals[] = {
    {"addsField", 8, "JVMTI_ERROR_UNSUPPORTED_REDEFINITION_SCHEMA_CHANGED", kUnsupported, nullptr},
    {"truncated", 8, "JVMTI_ERROR_INVALID_CLASS_FORMAT", "java.lang.ClassFormatError", "Error"},
    {"otherName", 8, "JVMTI_ERROR_NAMES_DONT_MATCH", "java.lang.NoClassDefFoundError", nullptr},
    {"nestMembers", 11, "JVMTI_ERROR_UNSUPPORTED_REDEFINITION_CLASS_ATTRIBUTE_CHANGED",
     kUnsupported, nullptr},
    {"record", 16, "JVMTI_ERROR_UNSUPPORTED_REDEFINITION_CLASS_ATTRIBUTE_CHANGED", kUnsupported,
     nullptr},
    {"permittedSubclasses", 17, "JVMTI_ERROR_UNSUPPORTED_REDEFINITION_CLASS_ATTRIBUTE_CHANGED",
     kUnsupported, nullptr},
};

// The output and log lines of the refusals on `jdk` through one native:
// each throws its exception, logs its error, and leaves the class as it was.
void appendRefusals(const Jdk& jdk, bool redefine, Lines& out, Lines& log) {
  int feature = featureVersion(jdk);
  for (const Refusal& refusal : kRefusals) {
    if (feature < refusal.sinceJdk) continue;
    const char* message =
        redefine && refusal.redefineMessage != nullptr ? refusal.redefineMessage : refusal.error;
    out.push_back(std::string(refusal.key) + "=" + refusal.exceptionClass + ": " + message);
    out.push_back(std::string(refusal.key) + "Value=1");
    log.push_back(agentLine(
        "DEBUG", std::string(redefine ? "redefineClassesImpl: " : "retransformClassesImpl: ") +
                     refusal.error));
  }
}

// Log lines that name a null pointer, as the C library prints one.
std::regex nullArrayLine(const std::string& native, const std::string& argument) {
  return std::regex(R"(Kestorin-JVMTI \[DEBUG\] )" + native + R"(: jvmti == 0x[0-9a-f]+, )" +
                    argument + R"( == \(nil\))");
}

class Natives : public OnEachJdk {};

TEST_P(Natives, AllLoadedClassesAfterStartHoldTheAppsClasses) {
  Scenario s(GetParam());
  JvmResult r = runScenario(s, "loaded");
  ASSERT_TRUE(r.exitedWith(0)) << r.summary();
  // The whole output is compared, so order and count of the lines matter too. The "false" entries
  // are as important as the "true" ones: the list must not contain the primitive int or a class
  // that has not been loaded yet.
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
  // An UnsatisfiedLinkError is the visible sign that no prefix took effect for a method. "tamsel"
  // ends the same way as "unset", whereas "wrapped" and "bound" reach the native code and return
  // 42. A null prefix must simply return.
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
  // One pass for each of the four steps: identity, copy, changed and restored. The record files a
  // retransformation under "redefine", so the single "load" above stays the class's first
  // definition.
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
  Lines out = {
      "before=1",
      "methodAdded=" + kUnsupported + ": JVMTI_ERROR_UNSUPPORTED_REDEFINITION_METHOD_ADDED",
      "methodAddedValue=1", "methodAddedSeen=1"};
  Lines log = {debug("retransformClassesImpl: JVMTI_ERROR_UNSUPPORTED_REDEFINITION_METHOD_ADDED")};
  appendRefusals(GetParam(), false, out, log);
  out.insert(out.end(), {"array=" + unmodifiable, "primitive=" + unmodifiable,
                         "nullArray=java.lang.NullPointerException: Error", "empty=none",
                         "nullElement=java.lang.NullPointerException: Error", "nullElementSeen=0",
                         "wrongCalls=0"});
  EXPECT_EQ(r.outLines(), out);
  EXPECT_EQ(r.err, "");

  Lines actual = nativeLogLines(s);
  ASSERT_EQ(actual.size(), log.size() + 6) << testing::PrintToString(actual);
  EXPECT_EQ(Lines(actual.begin(), actual.begin() + static_cast<long>(log.size())), log);
  auto rest = actual.begin() + static_cast<long>(log.size());
  EXPECT_EQ(rest[0], debug("retransformClassesImpl: JVMTI_ERROR_UNMODIFIABLE_CLASS"));
  EXPECT_EQ(rest[1], debug("retransformClassesImpl: JVMTI_ERROR_UNMODIFIABLE_CLASS"));
  EXPECT_TRUE(std::regex_match(rest[2], nullArrayLine("retransformClassesImpl", "classes")))
      << rest[2];
  EXPECT_EQ(rest[3], debug("retransformClassesImpl: numClasses == 0"));
  EXPECT_EQ(rest[4], debug("retransformClassesImpl: classArray entry is NULL"));
  EXPECT_EQ(rest[5], debug("retransformClassesImpl: JVMTI_ERROR_NULL_POINTER"));
}

TEST_P(Natives, RedefinitionDefinesTheBytesAfterTransformAndThrowsForEveryRefusal) {
  Scenario s(GetParam());
  JvmResult r = runScenario(s, "redefine");
  ASSERT_TRUE(r.exitedWith(0)) << r.summary();
  const std::string npe = "java.lang.NullPointerException: Error";
  Lines out = {"before=1",
               "newBytes=none",
               "newBytesValue=2",
               "newBytesSeen=1",
               "hooked=none",
               "hookedValue=2",
               "restored=none",
               "restoredValue=1",
               "emptyBytes=java.lang.ClassFormatError: Error",
               "addsMethod=" + kUnsupported + ": JVMTI_ERROR_UNSUPPORTED_REDEFINITION_METHOD_ADDED",
               "addsMethodValue=1"};
  Lines log = {debug("redefineClassesImpl: JVMTI_ERROR_INVALID_CLASS_FORMAT"),
               debug("redefineClassesImpl: JVMTI_ERROR_UNSUPPORTED_REDEFINITION_METHOD_ADDED")};
  appendRefusals(GetParam(), true, out, log);
  out.insert(out.end(), {"unmodifiable=java.lang.instrument.UnmodifiableClassException: Error",
                         "value=1", "nullArray=" + npe, "empty=none", "nullElement=" + npe,
                         "nullLater=" + npe, "nullLaterValue=1", "wrongCalls=0"});
  EXPECT_EQ(r.outLines(), out);
  EXPECT_EQ(r.err, "");

  Lines actual = nativeLogLines(s);
  ASSERT_EQ(actual.size(), log.size() + 7) << testing::PrintToString(actual);
  EXPECT_EQ(Lines(actual.begin(), actual.begin() + static_cast<long>(log.size())), log);
  auto rest = actual.begin() + static_cast<long>(log.size());
  EXPECT_EQ(rest[0], debug("redefineClassesImpl: JVMTI_ERROR_UNMODIFIABLE_CLASS"));
  EXPECT_TRUE(std::regex_match(rest[1], nullArrayLine("redefineClassesImpl", "definitions")))
      << rest[1];
  EXPECT_EQ(rest[2], debug("redefineClassesImpl: numDefinitions == 0"));
  for (int i : {3, 5}) {
    EXPECT_EQ(rest[i], debug("redefineClassesImpl: classDefinitions entry is NULL"));
    EXPECT_EQ(rest[i + 1], debug("redefineClassesImpl: JVMTI_ERROR_NULL_POINTER"));
  }
}

TEST_P(Natives, RedefinitionFromInsideTransformStaysOutOfTransform) {
  Scenario s(GetParam());
  JvmResult r = runScenario(s, "nested");
  ASSERT_TRUE(r.exitedWith(0)) << r.summary();
  // otherSeen=0 together with otherAfter=2 is the point: the nested redefinition took effect, yet
  // its class was not handed to transform again. The outer class is still seen once.
  EXPECT_EQ(r.outLines(), (Lines{"otherBefore=1", "outer=none", "nested=none", "targetSeen=1",
                                 "otherSeen=0", "otherAfter=2", "wrongCalls=0"}));
  EXPECT_EQ(r.err, "");
  TransformRecord record = s.transformRecord();
  EXPECT_EQ(countCalls(record, kTarget, "redefine"), 1u);
  // The harness's own record must agree with the count the Java side printed, so a call that the
  // scenario failed to notice would show up here.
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
  // A class loader defines a given name at most once, so sixty loads under one name stand for
  // sixty separate classes. Each is then retransformed once and redefined once, which gives 60 +
  // 60 = 120 reloads.
  EXPECT_EQ(countCalls(record, kLoaded, "load"), 60u);
  EXPECT_EQ(countCalls(record, kLoaded, "redefine"), 120u);
}

// Exact totals are what expose a race: an event lost between threads makes a count too low, and
// one handled twice makes it too high. Both classes print 1 at the start and at the end, so the
// reloads must leave their behaviour unchanged.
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
  // Loads that run alongside the retransformations must be recorded as loads. An event attributed
  // to the wrong thread's reload could appear here and be missing from the 80 above.
  EXPECT_EQ(countCalls(record, kLoaded, "redefine"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Jdks, Natives, ::testing::ValuesIn(allJdks()), jdkName);

}  // namespace
}  // namespace e2e
