#include "bootstrap/argfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "support/test_support.h"

namespace {

bool exists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

std::string quoted(const char* argument) {
  char* text = quoteForArgumentFile(argument);
  std::string result(text);
  free(text);
  return result;
}

// The launcher reads an argument file token by token: white space outside
// quotes separates, "#" outside quotes starts a comment to the line's end,
// a line end ends a token even inside quotes, a backslash escapes only inside
// quotes (\n, \r, \t, \f and the character itself), and a quote of the other
// kind inside quotes is an ordinary character. Each argument is one
// double-quoted token per line.
TEST(ArgumentFileQuoting, Table) {
  struct Case {
    const char* argument;
    const char* expected;
  };
  const Case cases[] = {
      {"plain", "\"plain\"\n"},
      {"", "\"\"\n"},
      {"two words", "\"two words\"\n"},
      {"-Dk=it's", "\"-Dk=it's\"\n"},
      {"say \"hi\"", "\"say \\\"hi\\\"\"\n"},
      {"back\\slash\\", "\"back\\\\slash\\\\\"\n"},
      {"#not a comment", "\"#not a comment\"\n"},
      {"-Dk=a#b", "\"-Dk=a#b\"\n"},
      {"@not-a-file", "\"@not-a-file\"\n"},
      {"line\nend", "\"line\\nend\"\n"},
      {"carriage\rreturn", "\"carriage\\rreturn\"\n"},
      {"tab\there", "\"tab\\there\"\n"},
      {"form\ffeed", "\"form\\ffeed\"\n"},
      {"\\n is two characters", "\"\\\\n is two characters\"\n"},
      {"non-ASCII \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
       "\"non-ASCII \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"\n"},
      {"bytes \xff\xfe as they are", "\"bytes \xff\xfe as they are\"\n"},
      {"\x01\x0b\x1b\x7f", "\"\x01\x0b\x1b\x7f\"\n"},
      {"$HOME `id` $(id) * ?", "\"$HOME `id` $(id) * ?\"\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(quoted(c.argument), c.expected) << c.argument;
}

TEST(ArgumentFileQuoting, LauncherVersionTable) {
  struct Case {
    const char* version;
    bool readsArgumentFiles;
  };
  const Case cases[] = {
      {"1.8", false},   {"1.7", false}, {"1.9", false},
      {"9", true},      {"10", true},   {"11", true},
      {"17", true},     {"25", true},   {"26.1", true},
      {"8", false},     {"0", false},   {"", false},
      {nullptr, false}, {"abc", false}, {"9a", false},
      {"-9", false},    {" 17", false}, {"99999999999999999999999", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(launcherReadsArgumentFiles(c.version), c.readsArgumentFiles)
        << (c.version == nullptr ? "(null)" : c.version);
  }
}

class ArgumentFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_.reset(open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(folder_.get(), 0);
  }
  TempDir dir_;
  Fd folder_;
};

// The file is written, its name is gone before any run starts, and the run
// reaches it through a descriptor it inherits: "@" and a path through that
// descriptor. It is this user's alone.
TEST_F(ArgumentFileTest, WrittenPrivateThenReachedOnlyThroughAnInheritedDescriptor) {
  const char* arguments[] = {"-Dk=a b", "-cp", "x\ny"};
  ArgumentFile file;
  ASSERT_TRUE(file.write(folder_.get(), "run.args", 3, arguments));
  EXPECT_FALSE(exists(dir_ / "run.args")) << "the name goes before the run";
  ASSERT_NE(file.launcherArgument(), nullptr);
  std::string argument = file.launcherArgument();
  const std::string prefix = "@/proc/self/fd/";
  ASSERT_EQ(argument.rfind(prefix, 0), 0u) << argument;
  int fd = std::atoi(argument.c_str() + prefix.size());
  EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "a child must inherit it";
  struct stat info;
  ASSERT_EQ(fstat(fd, &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(info.st_uid, geteuid());
  EXPECT_EQ(readFile(argument.substr(1)), "\"-Dk=a b\"\n\"-cp\"\n\"x\\ny\"\n");
}

// A link planted at the name is removed, never followed: its target keeps
// its bytes, and the file is made new.
TEST_F(ArgumentFileTest, WhateverStoodAtTheNameIsRemovedNotFollowed) {
  writeFile(dir_ / "target", "keep");
  ASSERT_EQ(symlink((dir_ / "target").c_str(), (dir_ / "run.args").c_str()), 0);
  const char* arguments[] = {"-Dk=v"};
  ArgumentFile file;
  ASSERT_TRUE(file.write(folder_.get(), "run.args", 1, arguments));
  EXPECT_EQ(readFile(dir_ / "target"), "keep");
  EXPECT_EQ(readFile(std::string(file.launcherArgument() + 1)), "\"-Dk=v\"\n");
}

TEST_F(ArgumentFileTest, FolderThatCannotBeWrittenGivesFalseAndNoArgument) {
  const char* arguments[] = {"-Dk=v"};
  ArgumentFile file;
  EXPECT_FALSE(file.write(-1, "run.args", 1, arguments));
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(file.launcherArgument(), nullptr);
}

}  // namespace
