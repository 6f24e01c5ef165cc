// Arbitrary command lines (NUL-separated argument bytes, as the process's
// command-line file holds them). The split and the whole-file read are
// checked against the reference split; the end of the launcher options and
// the filter that picks the options a child JVM gets are checked by their
// properties, with the few rules no property can state (which options end
// the options or take a value, which -X options are dropped) written out
// here on their own. The agent's own library is /proc/self/exe here, so an
// -agentpath naming it in any spelling must go.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bootstrap/bootcache.h"
#include "bootstrap/fileutils_nix.h"
#include "fuzz_support.h"
#include "support/reference_readers.h"

namespace {

using Strings = std::vector<std::string>;

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool oneOf(const std::string& text, const Strings& set) {
  return std::find(set.begin(), set.end(), text) != set.end();
}

// The rules a property cannot state, as the launcher documents them.
bool endsTheOptions(const std::string& argument) {
  static const Strings ending = {"-m",    "-listmods", "-version", "-fullversion",
                                 "-help", "-?",        "-X"};
  return oneOf(argument, ending) || startsWith(argument, "-listmods:");
}

bool takesAValue(const std::string& argument) {
  static const Strings withValue = {"-classpath",         "-cp",      "-modulepath", "-mp",
                                    "-upgrademodulepath", "-addmods", "-limitmods"};
  return oneOf(argument, withValue);
}

// Heap and code cache sizes and debugging: what a child JVM must not share.
bool heapOrDebugging(const std::string& argument) {
  static const Strings prefixes = {"-Xmx",
                                   "-Xms",
                                   "-Xmn",
                                   "-XX:NewSize",
                                   "-XX:MaxNewSize",
                                   "-XX:MaxPermSize",
                                   "-XX:ReservedCodeCacheSize",
                                   "-Xdebug",
                                   "-Xrunjdwp"};
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](const std::string& prefix) { return startsWith(argument, prefix); });
}

const char kShareClasses[] = "-Xshareclasses:";
const char kShareClassesNone[] = "-Xshareclasses:none";

std::string resolved(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  std::string text = real == nullptr ? "" : real;
  free(real);
  return text;
}

// An -agentpath option that loads this agent: by its name anywhere in the
// text, or by the file its path (up to the first "=") resolves to.
bool loadsThisAgent(const std::string& argument, const std::string& ownLibrary) {
  if (argument.find("kestorin") != std::string::npos) return true;
  if (!startsWith(argument, "-agentpath:")) return false;
  std::string path = argument.substr(strlen("-agentpath:"));
  return resolved(path.substr(0, path.find('='))) == ownLibrary;
}

std::vector<const char*> pointersTo(const Strings& texts) {
  std::vector<const char*> pointers;
  for (const std::string& text : texts) pointers.push_back(text.c_str());
  return pointers;
}

size_t endOf(const Strings& arguments) {
  std::vector<const char*> pointers = pointersTo(arguments);
  int end = endOfLauncherOptions(static_cast<int>(pointers.size()), pointers.data());
  FUZZ_CHECK(end >= 0 && static_cast<size_t>(end) <= arguments.size(), "end %d of %zu", end,
             arguments.size());
  return static_cast<size_t>(end);
}

Strings keptOf(const Strings& arguments, const std::string& ownLibrary) {
  std::vector<const char*> pointers = pointersTo(arguments);
  TextList kept;
  keepLauncherOptions(static_cast<int>(pointers.size()), pointers.data(), ownLibrary.c_str(),
                      &kept);
  return Strings(kept.items(), kept.items() + kept.count());
}

// What the filter makes of one argument; false when it drops it.
bool filtered(const std::string& argument, const std::string& ownLibrary, std::string* kept) {
  char* option = filterLauncherOption(argument.c_str(), ownLibrary.c_str());
  if (option == nullptr) return false;
  *kept = option;
  free(option);
  return true;
}

Strings owned(int count, char** arguments) {
  Strings texts(arguments, arguments + count);
  for (int i = 0; i < count; i++) free(arguments[i]);
  free(arguments);
  return texts;
}

// Where the options end: every place the scan visits before the end is an
// option that does not end them, a value-taking option's value is passed
// over, and the end is the count or an argument that ends the options.
// Cutting the command line anywhere moves the end to the cut at most: the
// scan never looks beyond where it stops.
void checkEnd(const Strings& arguments) {
  size_t count = arguments.size();
  size_t end = endOf(arguments);
  if (count < 2) {
    FUZZ_CHECK(end == count, "end %zu of %zu", end, count);
    return;
  }
  FUZZ_CHECK(end >= 1, "the launcher is never an option");
  size_t at = 1;
  while (at < end) {
    const std::string& option = arguments[at];
    FUZZ_CHECK(startsWith(option, "-") && !endsTheOptions(option), "scanned past [%s] at %zu",
               option.c_str(), at);
    at += takesAValue(option) ? 2 : 1;
  }
  // A value-taking option in last place ends the options at the count.
  FUZZ_CHECK(at == end || (at == end + 1 && end == count), "end %zu, the scan reached %zu", end,
             at);
  if (end < count) {
    FUZZ_CHECK(!startsWith(arguments[end], "-") || endsTheOptions(arguments[end]),
               "[%s] at %zu does not end the options", arguments[end].c_str(), end);
  }

  // Cuts at the edges and a few places between.
  std::vector<size_t> cuts = {0, 1, 2, end, end + 1, count};
  for (size_t i = 1; i < 8; i++) cuts.push_back(count * i / 8);
  for (size_t cut : cuts) {
    if (cut > count) continue;
    Strings head(arguments.begin(), arguments.begin() + static_cast<long>(cut));
    FUZZ_CHECK(endOf(head) == std::min(cut, end), "cut at %zu: end %zu, whole line %zu", cut,
               endOf(head), end);
  }
}

// What the filter keeps of one argument, and what it drops.
void checkFilter(const std::string& argument, const std::string& ownLibrary) {
  std::string kept;
  bool isKept = filtered(argument, ownLibrary, &kept);
  bool xOption = startsWith(argument, "-X");
  bool agentPath = startsWith(argument, "-agentpath");
  if (startsWith(argument, kShareClasses)) {
    FUZZ_CHECK(isKept && kept == kShareClassesNone, "[%s] must become %s", argument.c_str(),
               kShareClassesNone);
    return;
  }
  if (!isKept) {
    // No dropped option is of a kept kind.
    FUZZ_CHECK(!xOption || heapOrDebugging(argument), "-X option [%s] dropped", argument.c_str());
    FUZZ_CHECK(!agentPath || loadsThisAgent(argument, ownLibrary), "agent [%s] dropped",
               argument.c_str());
    return;
  }
  // Kept as it is, and only of a kept kind: no -D, -cp, -javaagent, heap
  // size, debugging option or this agent.
  FUZZ_CHECK(kept == argument, "[%s] kept as [%s]", argument.c_str(), kept.c_str());
  FUZZ_CHECK(xOption || agentPath, "[%s] is no option a child gets", argument.c_str());
  FUZZ_CHECK(!xOption || !heapOrDebugging(argument), "[%s] kept", argument.c_str());
  FUZZ_CHECK(!agentPath || !loadsThisAgent(argument, ownLibrary), "[%s] loads this agent",
             argument.c_str());
  // Filtering a kept option again keeps it.
  std::string again;
  FUZZ_CHECK(filtered(kept, ownLibrary, &again) && again == kept, "[%s] not kept again",
             kept.c_str());
}

// The kept options of a whole command line: those of the filter, in order,
// for each argument before the end; so a subsequence of them but for the
// -Xshareclasses rewrite. Given back to the scan after a launcher, they are
// all kept again, except "-X" alone, which ends the options (it gets in
// only as the launcher's path or a passed-over value).
void checkKept(const Strings& arguments, const std::string& ownLibrary) {
  size_t end = endOf(arguments);
  Strings kept = keptOf(arguments, ownLibrary);
  Strings expected;
  for (size_t i = 0; i < end; i++) {
    checkFilter(arguments[i], ownLibrary);
    std::string option;
    if (filtered(arguments[i], ownLibrary, &option)) expected.push_back(option);
  }
  FUZZ_CHECK(kept == expected, "kept %zu options, the filter %zu", kept.size(), expected.size());

  size_t at = 0;
  for (const std::string& option : kept) {
    while (at < end && arguments[at] != option &&
           !(option == kShareClassesNone && startsWith(arguments[at], kShareClasses))) {
      at++;
    }
    FUZZ_CHECK(at < end, "[%s] is not among the options", option.c_str());
    at++;
  }

  Strings again = {"java"};
  Strings keptAgain;
  for (const std::string& option : kept) {
    if (option == "-X") continue;
    again.push_back(option);
    keptAgain.push_back(option);
  }
  again.push_back("Main");
  FUZZ_CHECK(keptOf(again, ownLibrary) == keptAgain, "the kept options are not kept again");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string ownLibrary = resolved("/proc/self/exe");
  quietAgentLog();
  std::string bytes = inputText(data, size);
  Strings expected = referenceSplit(bytes);

  int count = -1;
  char** arguments = nullptr;
  splitCommandLine(reinterpret_cast<const char*>(data), size, &count, &arguments);
  FUZZ_CHECK(arguments != nullptr);
  FUZZ_CHECK(owned(count, arguments) == expected, "split into %d texts, expected %zu", count,
             expected.size());

  // The same bytes read back from a file, as the agent reads its own
  // command line (in growing chunks: long inputs take several).
  std::string path = writeInputFile("cmdline", bytes);
  count = -1;
  arguments = nullptr;
  FUZZ_CHECK(readCommandLineFile(path.c_str(), &count, &arguments) == 0);
  FUZZ_CHECK(owned(count, arguments) == expected, "file read differs from the split");

  checkEnd(expected);
  checkKept(expected, ownLibrary);
  return 0;
}
