// The 32-bit agent on a file system whose inode numbers do not fit 32 bits
// (XFS with inode64, NFS, overlayfs with xino). Runs with eoverflow_shim
// preloaded, which makes every file call without large-file support fail
// with EOVERFLOW; the agent's core, linked here as in the library, must
// still find the companion jar beside and above its library, tell folders
// from files, make folders, read its own command line and read the jar's
// manifest. Prints one line per check and exits with 1 when any failed (3
// when the jar cannot be opened: the agent's own fatal stop).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bootstrap/bootcache_nix.h"
#include "bootstrap/fileutils_nix.h"
#include "bootstrap/jarinfo.h"
#include "largefile/non_large_file_calls.h"

namespace {

constexpr const char kPremainClass[] = "com.example.largefile.Premain";

int failures = 0;

void check(bool ok, const std::string& what) {
  printf("%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
  if (!ok) failures++;
}

uint32_t crc32Of(const std::string& data) {
  uint32_t crc = 0xffffffffu;
  for (unsigned char byte : data) {
    crc ^= byte;
    for (int bit = 0; bit < 8; bit++) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void put16(std::string& out, uint32_t value) {
  out += static_cast<char>(value & 0xff);
  out += static_cast<char>((value >> 8) & 0xff);
}

void put32(std::string& out, uint32_t value) {
  put16(out, value & 0xffff);
  put16(out, value >> 16);
}

// A zip archive holding `content`, stored, as its one entry `name`. Written
// here rather than with a zip library: those make the calls the shim refuses.
std::string storedZip(const std::string& name, const std::string& content) {
  uint32_t crc = crc32Of(content);
  uint32_t size = static_cast<uint32_t>(content.size());
  uint32_t nameLength = static_cast<uint32_t>(name.size());
  std::string zip;
  put32(zip, 0x04034b50);  // local header
  for (uint32_t field : {10u, 0u, 0u, 0u, 0x21u}) put16(zip, field);
  put32(zip, crc);
  put32(zip, size);
  put32(zip, size);
  put16(zip, nameLength);
  put16(zip, 0);
  zip += name + content;
  uint32_t central = static_cast<uint32_t>(zip.size());
  put32(zip, 0x02014b50);  // central directory record
  for (uint32_t field : {20u, 10u, 0u, 0u, 0u, 0x21u}) put16(zip, field);
  put32(zip, crc);
  put32(zip, size);
  put32(zip, size);
  for (uint32_t field : {nameLength, 0u, 0u, 0u, 0u}) put16(zip, field);
  put32(zip, 0);
  put32(zip, 0);
  zip += name;
  uint32_t centralSize = static_cast<uint32_t>(zip.size()) - central;
  put32(zip, 0x06054b50);  // end of central directory
  for (uint32_t field : {0u, 0u, 1u, 1u}) put16(zip, field);
  put32(zip, centralSize);
  put32(zip, central);
  put16(zip, 0);
  return zip;
}

bool writeWhole(const std::string& path, const std::string& bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  return close(fd) == 0 && ok;
}

// The folder the test works in; removed at exit, the agent's fatal stop
// included.
std::string folder;

void removeFolder() {
  unlink((folder + "/kestorin.jar").c_str());
  for (const char* dir : {"/made/a/b", "/made/a", "/made", "/lib", ""}) {
    rmdir((folder + dir).c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/kestorin-largefile-XXXXXX";
  if (mkdtemp(&pattern[0]) == nullptr) {
    perror("mkdtemp");
    return 2;
  }
  folder = pattern;
  atexit(removeFolder);
  std::string lib = folder + "/lib";
  std::string jar = folder + "/kestorin.jar";
  std::string manifest =
      "Manifest-Version: 1.0\r\nPremain-Class: " + std::string(kPremainClass) + "\r\n\r\n";
  std::string zip = storedZip(kManifestEntryName, manifest);
  if (mkdir(lib.c_str(), 0755) != 0 || !writeWhole(jar, zip)) {
    perror("setting up the test folder");
    return 2;
  }

  // Without this the test would prove nothing: the shim must refuse the
  // calls that code built without large-file support makes.
  check(plainStatError(jar.c_str()) == EOVERFLOW, "the shim refuses stat");
  check(plainLstatError(folder.c_str()) == EOVERFLOW, "the shim refuses lstat");
  check(plainOpenError(jar.c_str()) == EOVERFLOW, "the shim refuses open");
  check(plainFopenError(jar.c_str()) == EOVERFLOW, "the shim refuses fopen");
  int fd = open(jar.c_str(), O_RDONLY | O_CLOEXEC);
  check(fd >= 0, "open (large-file) of the jar");
  if (fd >= 0) {
    check(plainFstatError(fd) == EOVERFLOW, "the shim refuses fstat");
    struct stat info;
    check(fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
              info.st_size == static_cast<off_t>(zip.size()),
          "fstat (large-file) gives the jar's type and size");
    close(fd);
  }

  check(fileExists(jar.c_str()) == 1 && fileExists(folder.c_str()) == 0,
        "fileExists tells the jar from a folder");
  check(isDir(folder.c_str()) == 1 && isDir(lib.c_str()) == 1 && isDir(jar.c_str()) == 0,
        "isDir tells folders from the jar");
  check(isDirWritable(folder.c_str()) == 1, "isDirWritable accepts the folder");
  std::string made = folder + "/made/a/b";
  check(mkSubDirs(made.c_str()) == 1 && isDir(made.c_str()) == 1, "mkSubDirs makes nested folders");

  for (const std::string& library : {folder + "/libkestorin32.so", lib + "/libkestorin32.so"}) {
    char* found = findCompanionJar(library.c_str());
    check(found != nullptr && jar == found, "findCompanionJar for " + library);
    free(found);
  }

  int count = 0;
  char** arguments = nullptr;
  bool same = getCommandLineArguments(&count, &arguments) == 0 && count == argc;
  for (int i = 0; same && i < argc; i++) same = strcmp(arguments[i], argv[i]) == 0;
  check(same, "getCommandLineArguments reads this process's command line");

  // Last: a jar that cannot be opened ends the process (status 3) here.
  printf("reading the manifest of %s\n", jar.c_str());
  fflush(stdout);
  JarInfo* info = getJarInfoFor((folder + "/libkestorin32.so").c_str(), nullptr);
  check(strcmp(info->premainClass, kPremainClass) == 0, "getJarInfoFor reads Premain-Class");

  return failures == 0 ? 0 : 1;
}
