#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "scenario.h"
#include "tamsel/tamsel_scenario.h"

namespace e2e::faults {

using Strings = std::vector<std::string>;

// The entries of every bootstrap jar these scenarios generate.
const Strings& expectedBootstrapEntries();

// A Tamsel scenario whose bootstrap runs write a bootstrap jar that replaces
// e2e.app.Greeting, so "greeting=replaced" shows that a JVM used it.
class GreetingScenario : public TamselScenario {
 public:
  using TamselScenario::TamselScenario;
  JvmRun jvm(const Strings& extra = {}) const;
};

// The entries of the zip archive at `path` as an independent reader finds
// them, each read to its end (checksums checked); `error` says why the file
// is no complete archive.
struct JarContents {
  std::string error;
  Strings entries;
};
JarContents readJar(const std::string& path);

// Every file under `folder` (relative name to bytes), the names in `except`
// left out.
std::map<std::string, std::string> snapshot(const std::string& folder, const Strings& except = {});

// Waits until `condition` holds, checking every 20 ms; false after `limit`.
bool waitFor(const std::function<bool()>& condition, std::chrono::seconds limit);

// A command that starts the JVM in a mount namespace of its own, with each
// of `folders` bind-mounted read-only onto itself: as root, permission bits
// stop no write. Nothing when this machine does not allow it; `why` says why.
std::optional<Strings> readOnlyWrapper(const Strings& folders, std::string* why);

// Builds a JDK at `target` that runs from there: its folders made anew, its
// files links to `jdk`'s, except the launchers, libjli and libjvm, which are
// copied because the launcher and the JVM find their home through realpath
// of those. The links name the files as `jdk`'s JVMs see them, so a JDK of
// another userland runs from a copy in a test folder too. Returns the
// launcher of the copy's java.home (under jre/ for JDK 8).
std::string mirrorJdk(const Jdk& jdk, const std::string& target);

}  // namespace e2e::faults
