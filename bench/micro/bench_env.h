#pragma once

#include <jvmti.h>

#include <string>

// A jvmtiEnv with only Allocate and Deallocate, backed by malloc and free.
// The class file load hook's hit path hands its copy to the VM through
// Allocate; the test fake logs and locks on every call, which would measure
// the fake rather than the hook, above all from two threads.
jvmtiEnv* mallocJvmti();

// A private folder under $TMPDIR (or /tmp), made on first use and removed
// with everything in it when the process ends.
const std::string& benchFolder();
