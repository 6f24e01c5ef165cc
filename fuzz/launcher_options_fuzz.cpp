// Arbitrary command lines (NUL-separated argument bytes, as the process's
// command-line file holds them): the split, the whole-file read, the end of
// the launcher options and the filter that picks the options a child JVM
// gets, each checked against a plain reference. The agent's own library is
// /proc/self/exe here, so an -agentpath naming it in any spelling must go.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bootstrap/bootcache.h"
#include "bootstrap/fileutils_nix.h"
#include "fuzz_support.h"
#include "support/reference_readers.h"

namespace {

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool oneOf(const std::string& text, const std::vector<std::string>& set) {
  for (const std::string& item : set) {
    if (text == item) return true;
  }
  return false;
}

size_t referenceEnd(const std::vector<std::string>& arguments) {
  static const std::vector<std::string> ending = {"-m",    "-listmods", "-version", "-fullversion",
                                                  "-help", "-?",        "-X"};
  static const std::vector<std::string> withValue = {
      "-classpath", "-cp", "-modulepath", "-mp", "-upgrademodulepath", "-addmods", "-limitmods"};
  size_t count = arguments.size();
  if (count < 2) return count;
  size_t i = 1;
  while (i < count && startsWith(arguments[i], "-")) {
    if (oneOf(arguments[i], ending) || startsWith(arguments[i], "-listmods:")) break;
    i += oneOf(arguments[i], withValue) ? 2 : 1;
  }
  return i < count ? i : count;
}

std::string resolved(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  std::string text = real == nullptr ? "" : real;
  free(real);
  return text;
}

// The option as the child gets it, or false when it is dropped.
bool referenceFilter(const std::string& option, const std::string& ownLibrary, std::string* kept) {
  static const std::vector<std::string> droppedX = {"-Xdebug",
                                                    "-Xrunjdwp",
                                                    "-Xmx",
                                                    "-Xms",
                                                    "-Xmn",
                                                    "-XX:NewSize",
                                                    "-XX:MaxPermSize",
                                                    "-XX:MaxNewSize",
                                                    "-XX:ReservedCodeCacheSize"};
  if (startsWith(option, "-Xshareclasses:")) {
    *kept = "-Xshareclasses:none";
    return true;
  }
  if (startsWith(option, "-X")) {
    for (const std::string& prefix : droppedX) {
      if (startsWith(option, prefix)) return false;
    }
    *kept = option;
    return true;
  }
  if (startsWith(option, "-agentpath")) {
    if (option.find("kestorin") != std::string::npos) return false;
    if (startsWith(option, "-agentpath:")) {
      std::string path = option.substr(strlen("-agentpath:"));
      path = path.substr(0, path.find('='));
      if (resolved(path) == ownLibrary) return false;
    }
    *kept = option;
    return true;
  }
  return false;
}

std::vector<std::string> owned(int count, char** arguments) {
  std::vector<std::string> texts(arguments, arguments + count);
  for (int i = 0; i < count; i++) free(arguments[i]);
  free(arguments);
  return texts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string ownLibrary = resolved("/proc/self/exe");
  quietAgentLog();
  std::string bytes = inputText(data, size);
  std::vector<std::string> expected = referenceSplit(bytes);

  int count = -1;
  char** arguments = nullptr;
  splitCommandLine(reinterpret_cast<const char*>(data), size, &count, &arguments);
  FUZZ_CHECK(arguments != nullptr);
  std::vector<std::string> split = owned(count, arguments);
  FUZZ_CHECK(split == expected, "split into %d texts, expected %zu", count, expected.size());

  // The same bytes read back from a file, as the agent reads its own
  // command line (in growing chunks: long inputs take several).
  std::string path = writeInputFile("cmdline", bytes);
  count = -1;
  arguments = nullptr;
  FUZZ_CHECK(readCommandLineFile(path.c_str(), &count, &arguments) == 0);
  FUZZ_CHECK(owned(count, arguments) == expected, "file read differs from the split");

  std::vector<const char*> pointers;
  for (const std::string& text : expected) pointers.push_back(text.c_str());
  int end = endOfLauncherOptions(static_cast<int>(pointers.size()), pointers.data());
  FUZZ_CHECK(end >= 0 && static_cast<size_t>(end) == referenceEnd(expected), "end %d, expected %zu",
             end, referenceEnd(expected));

  std::vector<std::string> want;
  for (size_t i = 0; i < referenceEnd(expected); i++) {
    std::string option;
    if (referenceFilter(expected[i], ownLibrary, &option)) want.push_back(option);
  }
  TextList kept;
  keepLauncherOptions(static_cast<int>(pointers.size()), pointers.data(), ownLibrary.c_str(),
                      &kept);
  std::vector<std::string> got(kept.items(), kept.items() + kept.count());
  FUZZ_CHECK(got == want, "kept %zu options, expected %zu", got.size(), want.size());
  return 0;
}
