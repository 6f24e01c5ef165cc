/*
 * Helpers with which a test runs a JVM on a disturbed file system and then examines what is on
 * disk. readJar opens a zip archive and decompresses its entries up to the first failure, snapshot
 * turns a folder tree into a map that can be compared with a later one, and waitFor polls a
 * condition. readOnlyWrapper returns the front part of a command line, to which the caller appends
 * the real command; a probe run once per process decides whether it can be offered. mirrorJdk
 * builds a JDK tree out of new folders, copied launchers and links.
 */
#include "fault_scenario.h"

#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <thread>

#include "e2e_paths.h"
#include "tamsel_paths.h"

namespace fs = std::filesystem;

namespace e2e::faults {

const Strings& expectedBootstrapEntries() {
  static const Strings entries = {"META-INF/tamsel-test.txt", "e2e/app/Greeting.class"};
  return entries;
}

JvmRun GreetingScenario::jvm(const Strings& extra) const {
  Strings options = {std::string("-Dkestorin.test.tamsel.entries=e2e/app/Greeting=") +
                     tamsel_paths::kReplacementClasses + "/e2e/app/Greeting.class"};
  // The caller's options come after the replacement option, so they add to it and do not displace
  // it.
  options.insert(options.end(), extra.begin(), extra.end());
  return TamselScenario::jvm(options);
}

JarContents readJar(const std::string& path) {
  JarContents contents;
  int error = 0;
  // Consistency checks on: the central directory must agree with the entries.
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (archive == nullptr) {
    // zip_open reports only an integer code, so a zip_error_t is built from it to get a text. The
    // text belongs to that struct and must be copied into contents.error before zip_error_fini
    // frees it.
    zip_error_t described;
    zip_error_init_with_code(&described, error);
    contents.error = std::string("cannot open: ") + zip_error_strerror(&described);
    zip_error_fini(&described);
    return contents;
  }
  zip_int64_t count = zip_get_num_entries(archive, 0);
  // The loop ends at the first error. An entry that opens but fails while being read is still
  // added to the list, so the last name may be that of the broken entry.
  for (zip_int64_t i = 0; i < count && contents.error.empty(); i++) {
    const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    if (name == nullptr || file == nullptr) {
      contents.error = "cannot open entry " + std::to_string(i);
      break;
    }
    char buffer[4096];
    zip_int64_t n;
    // libzip reports a checksum mismatch as a read error at the end.
    while ((n = zip_fread(file, buffer, sizeof(buffer))) > 0) {
    }
    if (n < 0) contents.error = std::string("cannot read ") + name;
    zip_fclose(file);
    contents.entries.push_back(name);
  }
  // Closes the archive without trying to write anything back, which suits a read-only check.
  zip_discard(archive);
  return contents;
}

std::map<std::string, std::string> snapshot(const std::string& folder, const Strings& except) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    std::string name = entry.path().lexically_relative(folder).string();
    // Only the exact relative name is left out. With "a" in except, the folder "a" is missing from
    // the map but "a/b" is still there, because the iteration goes down into it all the same.
    if (std::find(except.begin(), except.end(), name) != except.end()) continue;
    // Whatever is not a regular file gets a fixed marker, so an empty folder that appears or
    // vanishes also changes the map.
    files[name] = entry.is_regular_file() ? readFile(entry.path().string()) : "(folder)";
  }
  return files;
}

bool waitFor(const std::function<bool()>& condition, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so even a limit of zero tests it once, and a
  // condition that turns true during the last sleep still counts.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

namespace {

constexpr const char kUnshare[] = "/usr/bin/unshare";

// sh -c SCRIPT sh FOLDER... -- COMMAND...: mounts each folder read-only onto
// itself, then runs the command.
Strings wrapperFor(const Strings& folders) {
  // The "sh" after the script becomes $0, so the folders start at $1. For folders /a and /b the
  // loop mounts /a, then /b, stops at "--", drops it and replaces the shell with the command,
  // whose exit status is then what the caller sees. A failed mount exits with 1 before the command
  // starts, so it can't run with a folder still writable.
  Strings wrapper = {kUnshare,
                     "--mount",
                     "/bin/sh",
                     "-c",
                     "while [ \"$1\" != -- ]; do mount --bind -o ro \"$1\" \"$1\" || exit 1; "
                     "shift; done; shift; exec \"$@\"",
                     "sh"};
  wrapper.insert(wrapper.end(), folders.begin(), folders.end());
  wrapper.push_back("--");
  return wrapper;
}

}  // namespace

std::optional<Strings> readOnlyWrapper(const Strings& folders, std::string* why) {
  // Tried once per process on a folder of its own: a write must fail there.
  static const std::optional<std::string> refusal = []() -> std::optional<std::string> {
    if (access(kUnshare, X_OK) != 0) return std::string("no ") + kUnshare;
    std::string pattern = ::testing::TempDir() + "kestorin-ro-probe-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so it needs a writable, null-terminated buffer.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) return std::string("cannot make a probe folder");
    std::string probe = buffer.data();
    ProcessSpec spec;
    spec.argv = wrapperFor({probe});
    spec.argv.insert(spec.argv.end(), {"/usr/bin/touch", probe + "/written"});
    spec.env = {"PATH=/usr/bin:/bin"};
    spec.stdoutPath = probe + ".out";
    spec.stderrPath = probe + ".err";
    spec.timeout = std::chrono::seconds(30);
    ProcessResult result = runProcess(spec);
    std::string err = readFile(spec.stderrPath);
    bool written = fs::exists(probe + "/written");
    std::error_code ignored;
    fs::remove_all(probe, ignored);
    fs::remove(spec.stdoutPath, ignored);
    fs::remove(spec.stderrPath, ignored);
    // touch fails, and says why, only when the mount took effect.
    if (!written && err.find("Read-only file system") != std::string::npos) return std::nullopt;
    return "no read-only bind mount in a mount namespace of its own here (" + result.describe() +
           "): " + err;
  }();
  if (refusal) {
    *why = *refusal;
    return std::nullopt;
  }
  return wrapperFor(folders);
}

std::string mirrorJdk(const Jdk& jdk, const std::string& target) {
  // As the JVM sees it, and where that lies on this machine.
  fs::path home = fs::path(canonicalIn(jdk, jdk.java)).parent_path().parent_path();
  fs::path hostHome = hostPath(jdk, home.string());
  // Wherever they are in the tree (JDK 8 keeps them under jre/lib/ARCH/):
  // the launchers, the real one of an emulated JDK, and the libraries they
  // find beside their own real path.
  const Strings copied = {"java", "java.emulated", "libjli.so", "libjvm.so"};
  fs::create_directories(target);
  // A folder is visited before its contents, so the parent of each copy or link already exists in
  // the target. Linked folders are not entered; they become a single link. Copying and linking
  // throw when the name is already taken, so the target must not hold an earlier mirror.
  for (auto it = fs::recursive_directory_iterator(hostHome);
       it != fs::recursive_directory_iterator(); ++it) {
    fs::path relative = it->path().lexically_relative(hostHome);
    fs::path to = fs::path(target) / relative;
    if (it->is_directory() && !it->is_symlink()) {
      fs::create_directory(to);
    } else if (it->is_regular_file() && !it->is_symlink() &&
               std::count(copied.begin(), copied.end(), relative.filename().string()) > 0) {
      fs::copy_file(it->path(), to);
    } else {
      fs::create_symlink(home / relative, to);
    }
  }
  return javaHomeOf(jdk, (fs::path(target) / "bin/java").string()) + "/bin/java";
}

}  // namespace e2e::faults
