#pragma once

// The four native methods of the Java side's MinimalInstrumentation class,
// bound by their JNI names (there is no RegisterNatives). Each export only
// reads its JNI arguments and the JVMTI environment it needs from `agent`,
// then calls the plain function below that takes everything explicitly.

#include <jni.h>
#include <jvmti.h>

#include <optional>

// Java names the natives use, in JNI form.
constexpr const char kJavaLangClass[] = "java/lang/Class";
constexpr const char kClassDefinitionClass[] = "java/lang/instrument/ClassDefinition";
constexpr const char kGetDefinitionClassName[] = "getDefinitionClass";
constexpr const char kGetDefinitionClassSignature[] = "()Ljava/lang/Class;";
constexpr const char kGetDefinitionClassFileName[] = "getDefinitionClassFile";
constexpr const char kGetDefinitionClassFileSignature[] = "()[B";

constexpr const char kNullPointerException[] = "java/lang/NullPointerException";
constexpr const char kOutOfMemoryError[] = "java/lang/OutOfMemoryError";
constexpr const char kUnsupportedOperationException[] = "java/lang/UnsupportedOperationException";
constexpr const char kUnmodifiableClassException[] =
    "java/lang/instrument/UnmodifiableClassException";
constexpr const char kClassFormatError[] = "java/lang/ClassFormatError";
constexpr const char kIllegalArgumentException[] = "java/lang/IllegalArgumentException";
constexpr const char kClassCircularityError[] = "java/lang/ClassCircularityError";
constexpr const char kVerifyError[] = "java/lang/VerifyError";
constexpr const char kNoClassDefFoundError[] = "java/lang/NoClassDefFoundError";
constexpr const char kInternalError[] = "java/lang/InternalError";

// The message of nearly every exception the natives throw.
constexpr const char kErrorMessage[] = "Error";
constexpr const char kUnmodifiableClassMessage[] = "Unmodifiable class";

// Finds `className` (internal form, e.g. "java/lang/OutOfMemoryError") and
// throws a new instance with `message`. When the class cannot be found, the
// NoClassDefFoundError of that lookup is what stays pending instead.
void throwException(JNIEnv* jni, const char* className, const char* message);

// Every class the VM has loaded, as a new Class[]; null while `jvmti` is null
// (before VM start) or when the array cannot be made. A failing
// GetLoadedClasses ends the process; a Java exception along the way is
// printed and cleared, so none is pending on return.
jobjectArray getAllLoadedClasses(jvmtiEnv* jvmti, JNIEnv* jni);

// Sets `prefix` as the native method prefix of `jvmti`, replacing its earlier
// one. Does nothing while `jvmti` is null, for a null prefix and for
// "_qz$jni$" (the agent sets that one itself for Tamsel jars). A failing
// SetNativeMethodPrefix ends the process.
void setNativeMethodPrefix(jvmtiEnv* jvmti, JNIEnv* jni, jstring prefix);

// RetransformClasses of every class in `classes` on `jvmti` (the retransform
// environment). Throws NullPointerException "Error" for a null array,
// environment or element and OutOfMemoryError "Error" when the class list
// cannot be had; an exception from reading an element stays pending; an
// empty array does nothing. Every JVMTI error is thrown as the reloading
// natives' shared table says (the class the JDK's java.lang.instrument
// throws, with the error's name; InternalError for an error the table does
// not list) and logged at DEBUG with its name. Every buffer is released
// before returning.
void retransformClasses(jvmtiEnv* jvmti, JNIEnv* jni, jobjectArray classes);

// RedefineClasses of the ClassDefinition[] `definitions` on `jvmti` (the
// retransform environment). Throws NullPointerException "Error" for a null
// array, environment or element (or a definition without a class or class
// file) and OutOfMemoryError "Error" when a buffer cannot be had; an
// exception from the ClassDefinition lookups or accessors stays pending; an
// empty array does nothing. Every JVMTI error is thrown as the shared table
// says, with this native's kept messages (UnmodifiableClassException and
// ClassFormatError say "Error"), and logged at DEBUG. Every pinned class
// file and buffer is released before returning.
void redefineClasses(jvmtiEnv* jvmti, JNIEnv* jni, jobjectArray definitions);

// The byte size of `count` elements of `elementSize` bytes when it fits the
// jint that JVMTI Allocate is asked for through `allocate`; nothing when it
// does not (a Java array long enough for that is treated as out of memory).
std::optional<jint> allocationSize(jint count, size_t elementSize);

extern "C" {
// The receiver is a jclass for static and a jobject for instance methods;
// it is never used, so either declaration binds.
JNIEXPORT jobjectArray JNICALL
Java_com_tovalinex_reload_jvmti_MinimalInstrumentation_getAllLoadedClassesImpl(JNIEnv* jni,
                                                                               jobject receiver);
JNIEXPORT void JNICALL
Java_com_tovalinex_reload_jvmti_MinimalInstrumentation_setNativeMethodPrefixImpl(JNIEnv* jni,
                                                                                 jobject receiver,
                                                                                 jstring prefix);
JNIEXPORT void JNICALL
Java_com_tovalinex_reload_jvmti_MinimalInstrumentation_retransformClassesImpl(JNIEnv* jni,
                                                                              jobject receiver,
                                                                              jobjectArray classes);
JNIEXPORT void JNICALL Java_com_tovalinex_reload_jvmti_MinimalInstrumentation_redefineClassesImpl(
    JNIEnv* jni, jobject receiver, jobjectArray definitions);
}
