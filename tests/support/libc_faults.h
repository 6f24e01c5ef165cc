#pragma once

// Failures of C library calls, for the fatal paths that only a failing C
// library reaches. The unit test binary is linked with -Wl,--wrap for each
// function below, so every call the agent's code makes goes through a
// wrapper that passes it on unless the test switched it to fail. Switches
// are meant for a death test's child: set right before the call under test,
// never reset.

#include <string>

// dladdr finds no object; with `answerWithoutName`, it answers but gives no
// file name.
void failDladdr(bool answerWithoutName);

// The next malloc gives null (ENOMEM); later ones work again.
void failNextMalloc();

// access of exactly `path` fails with EACCES once it has succeeded
// `successes` times.
void failAccessAfter(const std::string& path, int successes);

// getpwuid finds no user.
void failGetpwuid();
