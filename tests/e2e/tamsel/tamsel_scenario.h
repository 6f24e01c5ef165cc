#pragma once

// The scenario of a Tamsel companion jar, shared by the Tamsel and the fault
// scenarios. Header-only: each of their executables compiles it with its
// generated tamsel_paths.h.

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "scenario.h"
#include "tamsel_paths.h"

namespace e2e {

// A scenario whose companion jar is the Tamsel test jar, and whose bootstrap
// runs (the child JVMs) record their command lines in "record/".
class TamselScenario : public Scenario {
 public:
  using Strings = std::vector<std::string>;

  explicit TamselScenario(const Jdk& jdk) : Scenario(jdk) {
    copyFile(tamsel_paths::kTamselJar, "agent/kestorin.jar");
    makeDir("record");
  }

  // A JVM start whose bootstrap run records itself, with `extra` options.
  JvmRun jvm(const Strings& extra = {}) const {
    JvmRun run;
    run.jvmArgs = {"-Dkestorin.test.tamsel.record=" + path("record")};
    run.jvmArgs.insert(run.jvmArgs.end(), extra.begin(), extra.end());
    return run;
  }

  // What the Tamsel premain class recorded of its JVM's property `name`
  // ("null" when unset); empty when it recorded nothing.
  std::string premainProperty(const std::string& name) const {
    const std::string prefix = name + "=";
    for (const std::string& line : premainLines()) {
      if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
    }
    return "";
  }

  // How many bootstrap runs got as far as recording themselves.
  size_t childRuns() const { return records().size(); }

  // The command line of every bootstrap run so far, oldest first, as its
  // /proc/PID/cmdline showed it to every local user.
  std::vector<Strings> childCommands() const {
    std::vector<Strings> commands;
    for (const std::filesystem::path& record : recordsInOrder()) {
      commands.push_back(splitNul(readFile(record.string())));
    }
    return commands;
  }

  // The options every bootstrap run's JVM got, oldest run first: its input
  // arguments, with those its launcher read from argument files, but
  // without the class path and the main class, which the launcher hands on
  // in other ways.
  std::vector<Strings> childOptions() const {
    std::vector<Strings> options;
    for (const std::filesystem::path& record : recordsInOrder()) {
      std::string name = record.filename().string();
      options.push_back(splitNul(
          readFile((record.parent_path() / ("jvm-" + name.substr(strlen("args-")))).string())));
    }
    return options;
  }

  // The bootstrap jars (by their file name pattern) in `folder`; none when
  // there is no such folder.
  Strings bootstrapJars(const std::string& folder) const {
    static const std::regex name("kestorin-bootstrap-[0-9a-f]{32}\\.jar");
    Strings jars;
    std::error_code missing;
    for (const auto& entry : std::filesystem::directory_iterator(folder, missing)) {
      if (std::regex_match(entry.path().filename().string(), name)) {
        jars.push_back(entry.path().string());
      }
    }
    return jars;
  }
  Strings bootstrapJars() const { return bootstrapJars(bootcache()); }

 private:
  std::vector<std::filesystem::path> recordsInOrder() const {
    std::vector<std::pair<std::filesystem::file_time_type, std::filesystem::path>> runs;
    for (const std::filesystem::path& record : records()) {
      runs.emplace_back(std::filesystem::last_write_time(record), record);
    }
    std::sort(runs.begin(), runs.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::filesystem::path> ordered;
    for (auto& run : runs) ordered.push_back(std::move(run.second));
    return ordered;
  }

  // Each bootstrap run writes its command line into a new "args-*" file.
  std::vector<std::filesystem::path> records() const {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(path("record"))) {
      if (entry.path().filename().string().rfind("args-", 0) == 0) files.push_back(entry.path());
    }
    return files;
  }
};

}  // namespace e2e
