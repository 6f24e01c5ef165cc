#pragma once

/* Each makes one 32-bit file call without large-file support and returns 0
   when it succeeded, else its errno. */

#ifdef __cplusplus
extern "C" {
#endif

int plainStatError(const char* path);
int plainLstatError(const char* path);
int plainOpenError(const char* path);
int plainFopenError(const char* path);
int plainFstatError(int fd);

#ifdef __cplusplus
}
#endif
