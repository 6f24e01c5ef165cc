#pragma once

// Whether this tree links the independent references the tests compare the
// agent with: libzip (ReferenceZip) and OpenSSL (referenceMd5Hex). The
// x86-64 musl tree builds neither for its target (building them there would
// cost the CI more than these comparisons add beside the glibc trees', see
// cmake/test_libraries.cmake) and is compiled with
// KESTORIN_TEST_NO_REFERENCE_LIBRARIES. A test that compares with one of
// them begins with SKIP_WITHOUT_REFERENCE_LIBRARIES(); reaching a reference
// without them aborts the test program.

#include <gtest/gtest.h>

#ifdef KESTORIN_TEST_NO_REFERENCE_LIBRARIES
#define SKIP_WITHOUT_REFERENCE_LIBRARIES()                                                \
  GTEST_SKIP() << "compares with libzip or OpenSSL, which are not built for this target " \
                  "(the glibc trees run it)"
#else
#define SKIP_WITHOUT_REFERENCE_LIBRARIES() static_cast<void>(0)
#endif
