// The JNI machine-dependent types of 32- and 64-bit Windows, for the JDK's
// jni.h and jvmti.h (which come from any installed JDK: only this file
// differs between platforms). Windows is LLP64: `long` is 32 bits there on
// every architecture, so the 32-bit jint is a long, as the JVMs built for
// Windows declare it, and the 64-bit jlong is the compiler's __int64. The
// JVM calls natives and agent entry points with the standard calling
// convention; on x86-64 and arm64 there is only one, and __stdcall changes
// nothing.
#ifndef _JAVASOFT_JNI_MD_H_
#define _JAVASOFT_JNI_MD_H_

#define JNIEXPORT __declspec(dllexport)
#define JNIIMPORT __declspec(dllimport)
#define JNICALL __stdcall

typedef long jint;
typedef __int64 jlong;
typedef signed char jbyte;

#endif  // _JAVASOFT_JNI_MD_H_
