// The VM options file as the bootstrap run gets it on POSIX: written
// private, reached only through a descriptor (the text's own rules:
// argfile_quoting_test.cpp).
#include "bootstrap/argfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "bootstrap/exec.h"
#include "support/test_support.h"

namespace {

using Strings = std::vector<std::string>;

bool exists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

// What splitOptionsText makes of `text`, and whether it accepted it.
Strings split(const std::string& text, bool* accepted = nullptr) {
  TextList options;
  bool ok = splitOptionsText(text.data(), text.size(), &options);
  if (accepted != nullptr) *accepted = ok;
  return Strings(options.items(), options.items() + options.count());
}

class OptionsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_.reset(open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(folder_.get(), 0);
  }
  // Runs `script` under /bin/sh as runShowing runs the bootstrap run, with
  // `file` passed; its standard output.
  std::string runWith(const OptionsFile& file, const std::string& script) {
    const std::string out = dir_ / "out";
    const std::string command = script + " > '" + out + "' 2>&1";
    const char* argv[] = {"/bin/sh", "-c", command.c_str()};
    PassedDescriptor passed;
    passed.fd = file.descriptor();
    passed.childFd = file.childDescriptor();
    LogCapture log;
    ExecResult result = runShowing(3, argv, 3, argv, kExecOutputBufferSize, passed);
    EXPECT_TRUE(result.started) << log.text();
    return readFile(out);
  }
  TempDir dir_;
  Fd folder_;
};

// The file is written, its name is gone before any run starts, and it is
// this user's alone. Its descriptor is close-on-exec here; the option names
// it at the number the run gets it at.
TEST_F(OptionsFileTest, WrittenPrivateThenReachedOnlyThroughADescriptor) {
  const char* options[] = {"-Dk=a b", "-Dq='\"", "-Dx=x\ny"};
  OptionsFile file;
  ASSERT_TRUE(file.write(folder_.get(), "run.args", 3, options));
  EXPECT_FALSE(exists(dir_ / "run.args")) << "the name goes before the run";
  ASSERT_GE(file.descriptor(), 0);
  EXPECT_NE(fcntl(file.descriptor(), F_GETFD) & FD_CLOEXEC, 0)
      << "no other child of this process may inherit it";
  EXPECT_NE(file.childDescriptor(), file.descriptor());
  EXPECT_GT(file.childDescriptor(), 2);
  ASSERT_NE(file.vmOption(), nullptr);
  EXPECT_EQ(std::string(file.vmOption()),
            "-XX:VMOptionsFile=/proc/self/fd/" + std::to_string(file.childDescriptor()));
  struct stat info;
  ASSERT_EQ(fstat(file.descriptor(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(info.st_uid, geteuid());
  const std::string expected = "'-Dk=a b'\n'-Dq='\"'\"'\"'\n'-Dx=x\ny'\n";
  EXPECT_EQ(readFile("/proc/self/fd/" + std::to_string(file.descriptor())), expected);
  bool accepted = false;
  EXPECT_EQ(split(expected, &accepted), Strings(options, options + 3));
}

// The run finds the file open at the number the option names, and reads it
// from its start, and not at the number it has here; a child started
// without it does not inherit it.
TEST_F(OptionsFileTest, OpenInTheRunAndInNoOtherChild) {
  const char* options[] = {"-Dk=v"};
  OptionsFile file;
  ASSERT_TRUE(file.write(folder_.get(), "run.args", 1, options));
  const std::string child = "/proc/self/fd/" + std::to_string(file.childDescriptor());
  EXPECT_EQ(runWith(file, "cat " + child), "'-Dk=v'\n");
  const std::string own = "/proc/self/fd/" + std::to_string(file.descriptor());
  EXPECT_EQ(runWith(file, "test -e " + own + " && echo inherited || echo closed"), "closed\n");
  const std::string script = "test -e " + own + " && echo inherited > '" + (dir_ / "plain") + "'";
  const char* argv[] = {"/bin/sh", "-c", script.c_str()};
  LogCapture log;
  runAndReadStdOut(3, argv, kExecOutputBufferSize);
  EXPECT_FALSE(exists(dir_ / "plain")) << "a child without it inherited the file";
  EXPECT_NE(fcntl(file.descriptor(), F_GETFD) & FD_CLOEXEC, 0);
}

// Where the file's own descriptor has the number the run would get it at,
// the run gets it at another: a duplicate onto the same number would stay
// close-on-exec on older C libraries.
TEST_F(OptionsFileTest, OwnDescriptorAtTheChildsNumberIsPassedAtAnother) {
  // Frees descriptor 3 (parked elsewhere meanwhile), so the file takes it.
  int parked = fcntl(3, F_DUPFD_CLOEXEC, 10);
  close(3);
  bool written = false;
  int own = -1;
  int childFd = -1;
  std::string read;
  {
    const char* options[] = {"-Dk=v"};
    OptionsFile file;
    written = file.write(folder_.get(), "run.args", 1, options);
    own = file.descriptor();
    childFd = file.childDescriptor();
    if (written) read = runWith(file, "cat /proc/self/fd/" + std::to_string(childFd));
  }
  if (parked >= 0) {
    dup2(parked, 3);
    close(parked);
  }
  ASSERT_TRUE(written);
  EXPECT_EQ(own, 3);
  EXPECT_EQ(childFd, 4);
  EXPECT_EQ(read, "'-Dk=v'\n");
}

// A link planted at the name is removed, never followed: its target keeps
// its bytes, and the file is made new.
TEST_F(OptionsFileTest, WhateverStoodAtTheNameIsRemovedNotFollowed) {
  writeFile(dir_ / "target", "keep");
  ASSERT_EQ(symlink((dir_ / "target").c_str(), (dir_ / "run.args").c_str()), 0);
  const char* options[] = {"-Dk=v"};
  OptionsFile file;
  ASSERT_TRUE(file.write(folder_.get(), "run.args", 1, options));
  EXPECT_EQ(readFile(dir_ / "target"), "keep");
  EXPECT_EQ(readFile("/proc/self/fd/" + std::to_string(file.descriptor())), "'-Dk=v'\n");
}

TEST_F(OptionsFileTest, FolderThatCannotBeWrittenGivesFalseAndNoOption) {
  const char* options[] = {"-Dk=v"};
  OptionsFile file;
  EXPECT_FALSE(file.write(-1, "run.args", 1, options));
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(file.vmOption(), nullptr);
  EXPECT_EQ(file.descriptor(), -1);
}

// Another VM options file is read as the JVM reads it; one that is missing,
// no regular file or holds an unmatched quote gives false.
TEST_F(OptionsFileTest, AnotherOptionsFileIsReadAsTheJvmReadsIt) {
  writeFile(dir_ / "good", "-Xint\n  -Dk='a b'\"'\"\n");
  writeFile(dir_ / "bad", "-Dk='a");
  TextList options;
  ASSERT_TRUE(readOptionsFile((dir_ / "good").c_str(), &options));
  EXPECT_EQ(Strings(options.items(), options.items() + options.count()),
            (Strings{"-Xint", "-Dk=a b'"}));
  TextList none;
  EXPECT_FALSE(readOptionsFile((dir_ / "missing").c_str(), &none));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(readOptionsFile(dir_.path().c_str(), &none));
  EXPECT_EQ(errno, EINVAL);
  EXPECT_FALSE(readOptionsFile((dir_ / "bad").c_str(), &none));
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace
