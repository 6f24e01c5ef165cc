#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "fake/fake_jni.h"
#include "fake/fake_jvmti.h"
#include "lifecycle/agent_state.h"
#include "lifecycle/onLoad.h"
#include "support/regex.h"
#include "support/test_support.h"
#include "transform/MinimalInstrumentationNativeMethods.h"

namespace {

using Lines = std::vector<std::string>;

// How the C library prints a null pointer with %p: glibc "(nil)", musl "0".
std::string nullPointerText() {
  char text[32];
  snprintf(text, sizeof(text), "%p", static_cast<void*>(nullptr));
  return text;
}

// The result is a regex pattern, not plain text: it goes through literal() so that characters such
// as the brackets around DEBUG stand for themselves. Lines that contain an address are built by
// hand in the cases, from literal parts and a hexadecimal pattern.
std::string debugLine(const std::string& message) {
  return literal("Kestorin-JVMTI [DEBUG] " + message);
}

// Each line must match its pattern (ECMAScript regex).
void expectLinesMatch(const Lines& actual, const Lines& patterns) {
  // A fatal check, because the loop indexes both lists with the same counter. It leaves only this
  // helper; the calling test goes on with its remaining checks.
  ASSERT_EQ(actual.size(), patterns.size()) << testing::PrintToString(actual);
  for (size_t i = 0; i < patterns.size(); i++) {
    // The whole line has to match, so extra text before or after the expected message fails too.
    EXPECT_TRUE(std::regex_match(actual[i], std::regex(patterns[i])))
        << actual[i] << "\n does not match " << patterns[i];
  }
}

// Where an exception stands after a call: its class and message, or none.
struct Outcome {
  std::string exceptionClass;  // empty: nothing pending
  std::string message;
};

// One JVM for one case: both fakes and the agent's log.
struct World {
  FakeJvmti jvmti;
  FakeJni jni;
  LogCapture log;

  // The exception pending on this thread, if any.
  Outcome pending() const { return {jni.pendingClass(), jni.pendingMessage()}; }

  // Nothing taken by the call is left behind: no JVMTI buffer, no pinned
  // array or string, and no JNI call was made while an exception was
  // pending (what -Xcheck:jni reports).
  void expectClean() const {
    EXPECT_EQ(jvmti.liveAllocations(), 0u) << "JVMTI buffer left allocated";
    EXPECT_EQ(jni.pinnedArrays(), 0u) << "byte array left pinned";
    EXPECT_EQ(jni.pinnedStrings(), 0u) << "string chars left pinned";
    EXPECT_TRUE(jni.violations().empty()) << testing::PrintToString(jni.violations());
  }
};

// An empty Outcome, written {} in the cases, asserts that nothing is pending. The exception is
// only read here, not cleared, so a test that makes further JNI calls must clear it first.
void expectOutcome(const World& w, const Outcome& expected) {
  Outcome actual = w.pending();
  EXPECT_EQ(actual.exceptionClass, expected.exceptionClass);
  EXPECT_EQ(actual.message, expected.message);
}

// java/lang/instrument/ClassDefinition objects whose two accessors answer
// from a table and can be told to throw for one definition.
class Definitions {
 public:
  enum class Accessor { None, DefinitionClass, DefinitionClassFile };

  // `withClass` false leaves ClassDefinition undefined; `missing` leaves one
  // accessor out.
  explicit Definitions(FakeJni& jni, bool withClass = true, Accessor missing = Accessor::None)
      : jni_(jni) {
    // Returning here leaves klass_ null, and a lookup of ClassDefinition by the code under test
    // then fails. Definitions can still be added, as instances of a substitute class.
    if (!withClass) return;
    klass_ = jni.defineClass(kClassDefinitionClass);
    if (missing != Accessor::DefinitionClass) {
      // The handlers stored in the fake capture this object's address. It must therefore stay in
      // place and alive for as long as the fake may call them, and must not be copied or moved
      // after construction.
      jni.defineMethod(klass_, kGetDefinitionClassName, kGetDefinitionClassSignature,
                       [this](FakeJni& fake, jobject self, const std::vector<jobject>&) {
                         return answer(fake, self, Accessor::DefinitionClass);
                       });
    }
    if (missing != Accessor::DefinitionClassFile) {
      jni.defineMethod(klass_, kGetDefinitionClassFileName, kGetDefinitionClassFileSignature,
                       [this](FakeJni& fake, jobject self, const std::vector<jobject>&) {
                         return answer(fake, self, Accessor::DefinitionClassFile);
                       });
    }
  }

  // A definition of the class `name` with the class file `bytes`, whose
  // accessor `throwing` throws IllegalStateException "accessor <name>".
  // `withClassFile` false makes getDefinitionClassFile answer null (a
  // definition made without the constructor's checks).
  jobject add(const std::string& name, const std::string& bytes, Accessor throwing = Accessor::None,
              bool withClassFile = true) {
    jclass defined = jni_.defineClass(name);
    jobject definition = jni_.newInstance(klass_ != nullptr ? klass_ : jni_.defineClass("x/Def"));
    entries_[definition] =
        Entry{name, defined, withClassFile ? jni_.byteArray(bytes) : nullptr, throwing};
    return definition;
  }

 private:
  struct Entry {
    std::string name;
    jclass klass;
    jbyteArray bytes;
    Accessor throwing;
  };

  jobject answer(FakeJni& fake, jobject self, Accessor accessor) {
    // An object that was not made by add() has no entry, and at() then throws a C++ exception
    // rather than answering with a made-up value.
    const Entry& entry = entries_.at(self);
    // Accessor::None never matches, since the handlers ask only for the two real accessors. An
    // entry with None therefore always answers normally.
    if (entry.throwing == accessor) {
      // As with a real Java call that throws, the exception stays pending and the null result
      // means nothing by itself; the caller has to check for the exception before it uses the
      // value.
      fake.throwNew("java/lang/IllegalStateException", "accessor " + entry.name);
      return nullptr;
    }
    // The casts give both branches one common type, as a class handle and a byte array handle have
    // no implicit conversion to each other.
    return accessor == Accessor::DefinitionClass ? static_cast<jobject>(entry.klass)
                                                 : static_cast<jobject>(entry.bytes);
  }

  FakeJni& jni_;
  jclass klass_ = nullptr;
  std::map<jobject, Entry> entries_;
};

// ---- throwException

TEST(ThrowException, ThrowsTheNamedClassOrLeavesTheLookupFailure) {
  struct Case {
    const char* className;
    Outcome expected;
  };
  // In the second case the class cannot be found, so the failure of the lookup itself stays
  // pending, with the requested name as its message. The text passed to throwException is then not
  // used.
  const Case cases[] = {
      {kOutOfMemoryError, {kOutOfMemoryError, "Error"}},
      {"java/lang/NoSuchClass", {"java/lang/NoClassDefFoundError", "java/lang/NoSuchClass"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.className);
    World w;
    throwException(w.jni.env(), c.className, kErrorMessage);
    expectOutcome(w, c.expected);
  }
}

// ---- allocationSize

TEST(AllocationSize, FitsAJintOrGivesNothing) {
  struct Case {
    jint count;
    size_t elementSize;
    std::optional<jint> expected;
  };
  // The limit is the largest jint, 2147483647. For 8-byte elements, 268435455 of them need
  // 2147483640 bytes and fit, while one more needs 2147483648 and gives nothing. A negative count
  // is refused as well, but zero is a valid size and not a failure.
  const Case cases[] = {
      {0, 8, 0},
      {3, 24, 72},
      {INT_MAX / 8, 8, (INT_MAX / 8) * 8},
      {INT_MAX / 8 + 1, 8, std::nullopt},  // would wrap around to a small buffer
      {INT_MAX, 24, std::nullopt},
      {-1, 8, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " x " + std::to_string(c.elementSize));
    EXPECT_EQ(allocationSize(c.count, c.elementSize), c.expected);
  }
}

// ---- getAllLoadedClassesImpl

TEST(GetAllLoadedClasses, BeforeVmStartIsNullWithoutAnyCall) {
  World w;
  EXPECT_EQ(getAllLoadedClasses(nullptr, w.jni.env()), nullptr);
  EXPECT_EQ(w.jvmti.calls(), std::vector<std::string>{});
  // The null environment has to be noticed before the element class is looked up, so the early
  // return costs no JNI lookup.
  EXPECT_EQ(w.jni.callCount("FindClass"), 0);
  w.expectClean();
}

TEST(GetAllLoadedClasses, CopiesEveryClassAndPrintsAndClearsJniFailures) {
  struct Case {
    const char* what;
    const char* failingJni;  // null: none
    bool arrayMade;
    bool elementsStored;
    std::vector<std::string> described;
  };
  const std::string oom = std::string(kOutOfMemoryError) + ": ";
  // The failing stores show that each exception is printed and cleared before the next element:
  // three classes give three described lines, and the array is still returned with null elements.
  // Only a failure to create the array makes the result null.
  const Case cases[] = {
      {"all goes well", nullptr, true, true, {}},
      {"no array", "NewObjectArray", false, false, {oom + "object array"}},
      {"every store fails",
       "SetObjectArrayElement",
       true,
       false,
       {"java/lang/ArrayStoreException: 0", "java/lang/ArrayStoreException: 1",
        "java/lang/ArrayStoreException: 2"}},
      // The reservation only keeps -Xcheck:jni quiet; the copy goes on.
      {"no room reserved for the references",
       "EnsureLocalCapacity",
       true,
       true,
       {oom + "local capacity"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    World w;
    std::vector<jclass> loaded = {w.jni.defineClass("app/A"), w.jni.defineClass("app/B"),
                                  w.jni.defineClass("[I")};
    w.jvmti.setLoadedClasses(loaded);
    // The failure is armed after the classes are defined, so that it strikes the call under test
    // and not the preparation.
    if (c.failingJni != nullptr) w.jni.failWith(c.failingJni);

    jobjectArray array = getAllLoadedClasses(w.jvmti.env(), w.jni.env());

    ASSERT_EQ(array != nullptr, c.arrayMade);
    if (array != nullptr) {
      EXPECT_EQ(FakeJni::textOf(array), kJavaLangClass) << "element class";
      std::vector<jobject> expected(loaded.size(), nullptr);
      // When the stores fail, the expected list keeps its nulls but also its length, since the
      // array is sized before anything is stored.
      if (c.elementsStored) expected.assign(loaded.begin(), loaded.end());
      EXPECT_EQ(reinterpret_cast<FakeObject*>(array)->elements, expected);
    }
    EXPECT_EQ(w.jni.described(), c.described);
    // The failures above were printed and cleared, so the Java caller sees no exception in any of
    // these cases.
    expectOutcome(w, {});
    w.expectClean();
  }
}

// ---- setNativeMethodPrefixImpl

TEST(SetNativeMethodPrefix, SetsThePrefixUnlessAbsentOrTheTamselDefault) {
  struct Case {
    const char* what;
    bool hasEnv;
    const char* prefix;  // null: a null string
    bool charsFail;
    const char* expectedPrefix;  // null: SetNativeMethodPrefix is not called
    Outcome expected;
  };
  // The default is compared as a whole text: "_qz$jni$" is skipped, while the same text with an x
  // after it is set. An empty text is not treated as absent and reaches the VM. Without chars the
  // exception raised by JNI is left for the Java caller.
  const Case cases[] = {
      {"another prefix", true, "wrapped$", false, "wrapped$", {}},
      {"an empty text", true, "", false, "", {}},
      {"the Tamsel default", true, "_qz$jni$", false, nullptr, {}},
      {"the default with more after it", true, "_qz$jni$x", false, "_qz$jni$x", {}},
      {"no main environment yet", false, "wrapped$", false, nullptr, {}},
      {"a null prefix", true, nullptr, false, nullptr, {}},
      {"no chars from the VM", true, "wrapped$", true, nullptr, {kOutOfMemoryError, "chars"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    World w;
    jstring prefix = c.prefix == nullptr ? nullptr : w.jni.string(c.prefix);
    if (c.charsFail) w.jni.failWith("GetStringUTFChars");

    setNativeMethodPrefix(c.hasEnv ? w.jvmti.env() : nullptr, w.jni.env(), prefix);

    EXPECT_EQ(w.jvmti.callCount("SetNativeMethodPrefix"), c.expectedPrefix == nullptr ? 0 : 1);
    if (c.expectedPrefix != nullptr) {
      EXPECT_EQ(w.jvmti.nativeMethodPrefix(), c.expectedPrefix);
    }
    // The default prefix counts as a read too, because its text has to be fetched before it can be
    // compared. Without an environment or a string, nothing is fetched, and so nothing needs
    // releasing.
    EXPECT_EQ(w.jni.callCount("GetStringUTFChars"), c.hasEnv && c.prefix != nullptr ? 1 : 0);
    expectOutcome(w, c.expected);
    EXPECT_EQ(w.log.lines(), Lines{});
    w.expectClean();
  }
}

// ---- retransformClassesImpl

// The JVMTI errors themselves: ReloadErrors below.
TEST(RetransformClasses, OutcomesExceptionsAndDebugLines) {
  using Arrange = std::function<void(World&)>;
  struct Case {
    const char* what;
    Arrange arrange;  // may be null
    bool nullArray;
    bool hasEnv;
    std::vector<const char*> elements;  // class names; null: a null element
    bool retransformCalled;
    Outcome expected;
    Lines log;  // patterns
  };
  const std::vector<const char*> abc = {"app/A", "app/B", "app/C"};
  const Case cases[] = {
      {"success", nullptr, false, true, abc, true, {}, {}},
      {"null array",
       nullptr,
       true,
       true,
       {},
       false,
       {kNullPointerException, "Error"},
       {literal("Kestorin-JVMTI [DEBUG] retransformClassesImpl: jvmti == ") +
        "(0x)?[0-9a-fA-F]+, classes == " + literal(nullPointerText())}},
      {"no retransform environment",
       nullptr,
       false,
       false,
       abc,
       false,
       {kNullPointerException, "Error"},
       {literal("Kestorin-JVMTI [DEBUG] retransformClassesImpl: jvmti == " + nullPointerText() +
                ", classes == ") +
        "(0x)?[0-9a-fA-F]+"}},
      {"empty array",
       nullptr,
       false,
       true,
       {},
       false,
       {},
       {debugLine("retransformClassesImpl: numClasses == 0")}},
      {"no class list buffer",
       [](World& w) { w.jvmti.failWith("Allocate", JVMTI_ERROR_NONE); },
       false,
       true,
       abc,
       false,
       {kOutOfMemoryError, "Error"},
       {debugLine("retransformClassesImpl: Failed allocating classArray")}},
      {"reading an element raises",
       [](World& w) { w.jni.failElementAt(1); },
       false,
       true,
       abc,
       false,
       {"java/lang/ArrayIndexOutOfBoundsException", "1"},
       {}},
      {"a null element",
       nullptr,
       false,
       true,
       {"app/A", nullptr, "app/C"},
       false,
       {kNullPointerException, "Error"},
       {debugLine("retransformClassesImpl: classArray entry is NULL"),
        debugLine("retransformClassesImpl: JVMTI_ERROR_NULL_POINTER")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    World w;
    std::vector<jobject> elements;
    std::vector<jclass> classes;
    for (const char* name : c.elements) {
      jclass klass = name == nullptr ? nullptr : w.jni.defineClass(name);
      elements.push_back(klass);
      classes.push_back(klass);
    }
    jobjectArray array = c.nullArray ? nullptr : w.jni.objectArray(kJavaLangClass, elements);
    if (c.arrange) c.arrange(w);

    retransformClasses(c.hasEnv ? w.jvmti.env() : nullptr, w.jni.env(), array);

    expectOutcome(w, c.expected);
    EXPECT_EQ(w.jvmti.callCount("RetransformClasses"), c.retransformCalled ? 1 : 0);
    if (c.retransformCalled) {
      EXPECT_EQ(w.jvmti.retransformed(), classes);
    }
    expectLinesMatch(w.log.lines(), c.log);
    w.expectClean();
  }
}

// ---- redefineClassesImpl

// The JVMTI errors themselves: ReloadErrors below.
TEST(RedefineClasses, OutcomesExceptionsAndDebugLines) {
  using Accessor = Definitions::Accessor;
  using Arrange = std::function<void(World&)>;
  struct Case {
    const char* what;
    Arrange arrange = nullptr;
    bool nullArray = false;
    bool hasEnv = true;
    int count = 3;     // definitions of app/D0, app/D1, ...
    int throwAt = -1;  // the definition whose accessor throws
    Accessor throwing = Accessor::None;
    int nullAt = -1;                    // the element that is null
    int noClassFileAt = -1;             // the definition without a class file
    bool withClass = true;              // ClassDefinition can be found
    Accessor missing = Accessor::None;  // an accessor that cannot be found
    int pinned = 0;                     // class files pinned (and to be released)
    bool redefineCalled = false;
    Outcome expected = {};
    Lines log = {};  // patterns
  };
  auto stopped = [](const char* what, int pinned, Outcome expected, Lines log = {}) {
    Case c{what};
    c.pinned = pinned;
    c.expected = std::move(expected);
    c.log = std::move(log);
    return c;
  };
  auto accessorThrows = [&](const char* what, int at, Accessor accessor) {
    Case c = stopped(what, at,
                     {"java/lang/IllegalStateException", "accessor app/D" + std::to_string(at)});
    c.throwAt = at;
    c.throwing = accessor;
    return c;
  };
  const std::string oom = kOutOfMemoryError;
  const std::string nullPointerLine = debugLine("redefineClassesImpl: JVMTI_ERROR_NULL_POINTER");
  std::vector<Case> cases = {
      [&] {
        Case c{"success"};
        c.pinned = 3;
        c.redefineCalled = true;
        return c;
      }(),
      accessorThrows("getDefinitionClass throws at the first", 0, Accessor::DefinitionClass),
      accessorThrows("getDefinitionClassFile throws in the middle", 1,
                     Accessor::DefinitionClassFile),
      accessorThrows("getDefinitionClass throws at the last", 2, Accessor::DefinitionClass),
      [&] {
        Case c = stopped("reading the last element raises", 2,
                         {"java/lang/ArrayIndexOutOfBoundsException", "2"});
        c.arrange = [](World& w) { w.jni.failElementAt(2); };
        return c;
      }(),
      [&] {
        Case c = stopped("pinning a class file fails", 0, {oom, "elements"});
        c.arrange = [](World& w) { w.jni.failWith("GetByteArrayElements"); };
        return c;
      }(),
      [&] {
        Case c = stopped("no definition records", 0, {oom, "Error"},
                         {debugLine("redefineClassesImpl: Failed allocating classDefs")});
        c.arrange = [](World& w) { w.jvmti.failCall("Allocate", 1, JVMTI_ERROR_NONE); };
        return c;
      }(),
      [&] {
        Case c = stopped("no class file list", 0, {oom, "Error"},
                         {debugLine("redefineClassesImpl: Failed allocating classDefs")});
        c.arrange = [](World& w) { w.jvmti.failCall("Allocate", 2, JVMTI_ERROR_NONE); };
        return c;
      }(),
      [&] {
        Case c = stopped("ClassDefinition not found", 0,
                         {"java/lang/NoClassDefFoundError", kClassDefinitionClass});
        c.withClass = false;
        return c;
      }(),
      [&] {
        Case c = stopped("getDefinitionClass not found", 0,
                         {"java/lang/NoSuchMethodError", kGetDefinitionClassName});
        c.missing = Accessor::DefinitionClass;
        return c;
      }(),
      [&] {
        Case c = stopped("getDefinitionClassFile not found", 0,
                         {"java/lang/NoSuchMethodError", kGetDefinitionClassFileName});
        c.missing = Accessor::DefinitionClassFile;
        return c;
      }(),
      [&] {
        Case c = stopped("null array", 0, {kNullPointerException, "Error"},
                         {literal("Kestorin-JVMTI [DEBUG] redefineClassesImpl: jvmti == ") +
                          "(0x)?[0-9a-fA-F]+, definitions == " + literal(nullPointerText())});
        c.nullArray = true;
        return c;
      }(),
      [&] {
        Case c = stopped("no retransform environment", 0, {kNullPointerException, "Error"},
                         {literal("Kestorin-JVMTI [DEBUG] redefineClassesImpl: jvmti == " +
                                  nullPointerText() + ", definitions == ") +
                          "(0x)?[0-9a-fA-F]+"});
        c.hasEnv = false;
        return c;
      }(),
      [&] {
        Case c =
            stopped("empty array", 0, {}, {debugLine("redefineClassesImpl: numDefinitions == 0")});
        c.count = 0;
        return c;
      }(),
      [&] {
        Case c = stopped(
            "a null element in the middle", 1, {kNullPointerException, "Error"},
            {debugLine("redefineClassesImpl: classDefinitions entry is NULL"), nullPointerLine});
        c.nullAt = 1;
        return c;
      }(),
      [&] {
        Case c = stopped(
            "a null element first", 0, {kNullPointerException, "Error"},
            {debugLine("redefineClassesImpl: classDefinitions entry is NULL"), nullPointerLine});
        c.nullAt = 0;
        return c;
      }(),
      [&] {
        Case c = stopped(
            "a definition without a class file", 2, {kNullPointerException, "Error"},
            {debugLine("redefineClassesImpl: ClassDefinition without a class or class file"),
             nullPointerLine});
        c.noClassFileAt = 2;
        return c;
      }(),
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    World w;
    Definitions definitions(w.jni, c.withClass, c.missing);
    std::vector<jobject> elements;
    std::vector<jclass> classes;
    std::vector<std::string> classFiles;
    for (int i = 0; i < c.count; i++) {
      std::string name = "app/D" + std::to_string(i);
      std::string bytes = "\xCA\xFE\xBA\xBE class file " + std::to_string(i);
      jobject definition = definitions.add(
          name, bytes, i == c.throwAt ? c.throwing : Accessor::None, i != c.noClassFileAt);
      elements.push_back(i == c.nullAt ? nullptr : definition);
      classes.push_back(w.jni.defineClass(name));
      classFiles.push_back(bytes);
    }
    jobjectArray array = c.nullArray ? nullptr : w.jni.objectArray(kClassDefinitionClass, elements);
    if (c.arrange) c.arrange(w);

    redefineClasses(c.hasEnv ? w.jvmti.env() : nullptr, w.jni.env(), array);

    expectOutcome(w, c.expected);
    EXPECT_EQ(w.jvmti.callCount("RedefineClasses"), c.redefineCalled ? 1 : 0);
    if (c.redefineCalled) {
      EXPECT_EQ(w.jvmti.redefinedBytes(), classFiles);
      EXPECT_EQ(w.jvmti.retransformed(), classes) << "the classes redefined";
    }
    // Each class file pinned is released once, also when the loop stopped.
    EXPECT_EQ(w.jni.callCount("ReleaseByteArrayElements"), c.pinned);
    if (c.nullArray || !c.hasEnv) {
      EXPECT_EQ(w.jni.callCount("FindClass"), 1) << "only the exception's class is looked up";
    }
    expectLinesMatch(w.log.lines(), c.log);
    w.expectClean();
  }
}

// ---- the JVMTI errors of both reloading natives

// Every error RetransformClasses or RedefineClasses may answer, through
// both natives: the exception class is the one the JDK's java.lang.instrument
// throws for it, the message the error's name but for the kept ones.
TEST(ReloadErrors, EveryCodeThrowsItsClassFromBothNatives) {
  struct Case {
    const char* name;  // the log's and most messages' text
    const char* exceptionClass;
    const char* retransformMessage;  // null: `name`
    const char* redefineMessage;     // null: `name`
    jvmtiError error;
    bool nameFails = false;  // GetErrorName answers an error
  };
  const std::string uoe = kUnsupportedOperationException;
  const char* internal = kInternalError;
  const Case cases[] = {
      {"JVMTI_ERROR_INVALID_CLASS", internal, nullptr, nullptr, JVMTI_ERROR_INVALID_CLASS},
      {"JVMTI_ERROR_INVALID_CLASS_FORMAT", kClassFormatError, nullptr, "Error",
       JVMTI_ERROR_INVALID_CLASS_FORMAT},
      {"JVMTI_ERROR_CIRCULAR_CLASS_DEFINITION", kClassCircularityError, nullptr, nullptr,
       JVMTI_ERROR_CIRCULAR_CLASS_DEFINITION},
      {"JVMTI_ERROR_FAILS_VERIFICATION", kVerifyError, nullptr, nullptr,
       JVMTI_ERROR_FAILS_VERIFICATION},
      {"JVMTI_ERROR_UNSUPPORTED_REDEFINITION_METHOD_ADDED", uoe.c_str(), nullptr, nullptr,
       JVMTI_ERROR_UNSUPPORTED_REDEFINITION_METHOD_ADDED},
      {"JVMTI_ERROR_UNSUPPORTED_REDEFINITION_SCHEMA_CHANGED", uoe.c_str(), nullptr, nullptr,
       JVMTI_ERROR_UNSUPPORTED_REDEFINITION_SCHEMA_CHANGED},
      {"JVMTI_ERROR_INVALID_TYPESTATE", internal, nullptr, nullptr, JVMTI_ERROR_INVALID_TYPESTATE},
      {"JVMTI_ERROR_UNSUPPORTED_REDEFINITION_HIERARCHY_CHANGED", uoe.c_str(), nullptr, nullptr,
       JVMTI_ERROR_UNSUPPORTED_REDEFINITION_HIERARCHY_CHANGED},
      {"JVMTI_ERROR_UNSUPPORTED_REDEFINITION_METHOD_DELETED", uoe.c_str(), nullptr, nullptr,
       JVMTI_ERROR_UNSUPPORTED_REDEFINITION_METHOD_DELETED},
      {"JVMTI_ERROR_UNSUPPORTED_VERSION", uoe.c_str(), nullptr, nullptr,
       JVMTI_ERROR_UNSUPPORTED_VERSION},
      {"JVMTI_ERROR_NAMES_DONT_MATCH", kNoClassDefFoundError, nullptr, nullptr,
       JVMTI_ERROR_NAMES_DONT_MATCH},
      {"JVMTI_ERROR_UNSUPPORTED_REDEFINITION_CLASS_MODIFIERS_CHANGED", uoe.c_str(), nullptr,
       nullptr, JVMTI_ERROR_UNSUPPORTED_REDEFINITION_CLASS_MODIFIERS_CHANGED},
      {"JVMTI_ERROR_UNSUPPORTED_REDEFINITION_METHOD_MODIFIERS_CHANGED", uoe.c_str(), nullptr,
       nullptr, JVMTI_ERROR_UNSUPPORTED_REDEFINITION_METHOD_MODIFIERS_CHANGED},
      {"JVMTI_ERROR_UNSUPPORTED_REDEFINITION_CLASS_ATTRIBUTE_CHANGED", uoe.c_str(), nullptr,
       nullptr, JVMTI_ERROR_UNSUPPORTED_REDEFINITION_CLASS_ATTRIBUTE_CHANGED},
      {"JVMTI_ERROR_UNMODIFIABLE_CLASS", kUnmodifiableClassException, "Unmodifiable class", "Error",
       JVMTI_ERROR_UNMODIFIABLE_CLASS},
      {"JVMTI_ERROR_MUST_POSSESS_CAPABILITY", internal, nullptr, nullptr,
       JVMTI_ERROR_MUST_POSSESS_CAPABILITY},
      {"JVMTI_ERROR_NULL_POINTER", kNullPointerException, "Error", "Error",
       JVMTI_ERROR_NULL_POINTER},
      {"JVMTI_ERROR_ILLEGAL_ARGUMENT", kIllegalArgumentException, nullptr, nullptr,
       JVMTI_ERROR_ILLEGAL_ARGUMENT},
      {"JVMTI_ERROR_CLASS_LOADER_UNSUPPORTED", uoe.c_str(), nullptr, nullptr,
       JVMTI_ERROR_CLASS_LOADER_UNSUPPORTED},
      {"JVMTI_ERROR_OUT_OF_MEMORY", kOutOfMemoryError, nullptr, nullptr, JVMTI_ERROR_OUT_OF_MEMORY},
      {"JVMTI_ERROR_WRONG_PHASE", internal, nullptr, nullptr, JVMTI_ERROR_WRONG_PHASE},
      {"JVMTI_ERROR_INTERNAL", internal, nullptr, nullptr, JVMTI_ERROR_INTERNAL},
      // Within the enumeration's range, past its last name.
      {"Unknown JVMTI error 120", internal, nullptr, nullptr, static_cast<jvmtiError>(120)},
      // A known code whose name cannot be had: the code still shows.
      {"Unknown JVMTI error 62", kVerifyError, nullptr, nullptr, JVMTI_ERROR_FAILS_VERIFICATION,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.nameFails ? ", GetErrorName fails" : ""));
    for (bool retransform : {true, false}) {
      SCOPED_TRACE(retransform ? "retransformClassesImpl" : "redefineClassesImpl");
      World w;
      Definitions definitions(w.jni);
      jobjectArray array =
          retransform ? w.jni.objectArray(kJavaLangClass,
                                          {w.jni.defineClass("app/A"), w.jni.defineClass("app/B")})
                      : w.jni.objectArray(kClassDefinitionClass,
                                          {definitions.add("app/A", "\xCA\xFE\xBA\xBE A"),
                                           definitions.add("app/B", "\xCA\xFE\xBA\xBE B")});
      w.jvmti.setRedefineResult(c.error);
      if (c.nameFails) w.jvmti.failWith("GetErrorName", JVMTI_ERROR_ILLEGAL_ARGUMENT);

      if (retransform) {
        retransformClasses(w.jvmti.env(), w.jni.env(), array);
      } else {
        redefineClasses(w.jvmti.env(), w.jni.env(), array);
      }

      const char* message = retransform ? c.retransformMessage : c.redefineMessage;
      expectOutcome(w, {c.exceptionClass, message == nullptr ? c.name : message});
      EXPECT_EQ(w.jvmti.callCount(retransform ? "RetransformClasses" : "RedefineClasses"), 1);
      EXPECT_EQ(w.jvmti.callCount("GetErrorName"), 1);
      EXPECT_EQ(
          w.log.lines(),
          Lines{std::string("Kestorin-JVMTI [DEBUG] ") +
                (retransform ? "retransformClassesImpl: " : "redefineClassesImpl: ") + c.name});
      // The error's name was given back, and both class files unpinned.
      w.expectClean();
      if (!retransform) {
        EXPECT_EQ(w.jni.callCount("ReleaseByteArrayElements"), 2);
      }
    }
  }
}

// ---- the exports

TEST(NativeExports, TakeTheirEnvironmentFromTheAgent) {
  World main;  // its JNI and log serve every call
  // A second JVMTI fake, so that an export which takes the wrong environment shows up in the call
  // counts of the other one.
  FakeJvmti retransform;
  Definitions definitions(main.jni);
  jobjectArray classes = main.jni.objectArray(kJavaLangClass, {main.jni.defineClass("app/A")});
  jobjectArray redefinitions =
      main.jni.objectArray(kClassDefinitionClass, {definitions.add("app/A", "\xCA\xFE\xBA\xBE")});
  JNIEnv* jni = main.jni.env();

  // Before the agent holds any environment.
  resetAgentForTest();
  EXPECT_EQ(
      Java_com_tovalinex_reload_jvmti_MinimalInstrumentation_getAllLoadedClassesImpl(jni, nullptr),
      nullptr);
  Java_com_tovalinex_reload_jvmti_MinimalInstrumentation_retransformClassesImpl(jni, nullptr,
                                                                                classes);
  expectOutcome(main, {kNullPointerException, "Error"});
  // The next calls must start with nothing pending, because JNI calls made during a pending
  // exception are recorded as violations and would fail the final check.
  main.jni.clearPending();

  // Class listing and the prefix belong to the first environment, retransformation and
  // redefinition to the second.
  agent.mainEnv.store(main.jvmti.env(), std::memory_order_release);
  agent.retransformEnv.store(retransform.env(), std::memory_order_release);
  EXPECT_NE(
      Java_com_tovalinex_reload_jvmti_MinimalInstrumentation_getAllLoadedClassesImpl(jni, nullptr),
      nullptr);
  Java_com_tovalinex_reload_jvmti_MinimalInstrumentation_setNativeMethodPrefixImpl(
      jni, nullptr, main.jni.string("wrapped$"));
  Java_com_tovalinex_reload_jvmti_MinimalInstrumentation_retransformClassesImpl(jni, nullptr,
                                                                                classes);
  Java_com_tovalinex_reload_jvmti_MinimalInstrumentation_redefineClassesImpl(jni, nullptr,
                                                                             redefinitions);
  // The agent must not keep pointers to the fakes, which are local to this test. The checks so far
  // are all non-fatal, so this line is reached even after a failure.
  resetAgentForTest();

  // One call and not two: the listing attempted before the environment was stored returned null
  // without asking the VM.
  EXPECT_EQ(main.jvmti.callCount("GetLoadedClasses"), 1);
  EXPECT_EQ(main.jvmti.nativeMethodPrefix(), "wrapped$");
  EXPECT_EQ(retransform.callCount("RetransformClasses"), 1);
  EXPECT_EQ(retransform.callCount("RedefineClasses"), 1);
  EXPECT_EQ(main.jvmti.callCount("RetransformClasses") + main.jvmti.callCount("RedefineClasses"),
            0);
  expectOutcome(main, {});
  main.expectClean();
  // The clean-up check of the World covers only its own JVMTI fake, so the buffers taken from the
  // second one are counted separately.
  EXPECT_EQ(retransform.liveAllocations(), 0u);
}

}  // namespace
