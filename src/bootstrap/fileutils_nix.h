#pragma once

// New heap copy of the agent library's own path, as the dynamic loader
// reports it (relative when loaded through a relative path); null when the
// loader cannot name the object holding Agent_OnLoad.
char* getPathToLoadedLibrary();

// POSIX dirname of `path`. May shorten `path` in place and may return a
// pointer into it or into static storage: hand it a private copy and never
// free the result.
char* getDirName(char* path);

// 1 when `path` can be stat'ed (symbolic links followed) and is not a
// directory; any other file type counts. Else 0.
int fileExists(const char* path);
