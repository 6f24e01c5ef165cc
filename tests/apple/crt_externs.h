#pragma once

// Stand-in for macOS's <crt_externs.h>, for the syntax check of the macOS
// code paths on Linux: the C runtime's argument count, argument vector and
// environment, as the macOS SDK declares them.

#ifdef __cplusplus
extern "C" {
#endif

int* _NSGetArgc(void);
char*** _NSGetArgv(void);
char*** _NSGetEnviron(void);
char** _NSGetProgname(void);

#ifdef __cplusplus
}
#endif
