// The VM options file's text: quoting, splitting as the JVM reads it, and
// which options stay on the command line. Pure functions of the core, the
// same on every platform; the file itself is tested in argfile_test.cpp.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bootstrap/argfile.h"
#include "bootstrap/exec.h"

namespace {

using Strings = std::vector<std::string>;

std::string quoted(const char* option) {
  char* text = quoteForOptionsFile(option);
  std::string result(text);
  free(text);
  return result;
}

// What splitOptionsText makes of `text`, and whether it accepted it.
Strings split(const std::string& text, bool* accepted = nullptr) {
  TextList options;
  bool ok = splitOptionsText(text.data(), text.size(), &options);
  if (accepted != nullptr) *accepted = ok;
  return Strings(options.items(), options.items() + options.count());
}

// Options a VM options file must bring through byte for byte.
const Strings kAwkwardOptions = {
    "plain",
    "",
    "-Dk=two words",
    "-Dk=it's",
    "-Dk='",
    "-Dk=''",
    "'leading and trailing'",
    "-Dk=say \"hi\"",
    "-Dk=both ' and \" quotes\nand a line end",
    "-Dk=\"'\"'\"'",
    "-Dk=back\\slash\\",
    "-Dk=\\n is two characters",
    "#not a comment",
    "@not-a-file",
    "-Dk=tab\there",
    "-Dk=carriage\rreturn",
    "-Dk=form\ffeed and \vvertical",
    "-Dk=non-ASCII \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80 \xa0 \x85",
    "-Dk=bytes \xff\xfe as they are",
    "-Dk=\x01\x1b\x7f",
    "-Dk=$HOME `id` $(id) * ?",
};

// Single-quoted runs, each single quote a double-quoted run of its own, and
// one line end after the option.
TEST(OptionsFileQuoting, Table) {
  struct Case {
    const char* option;
    const char* expected;
  };
  const Case cases[] = {
      {"plain", "'plain'\n"},
      {"", "''\n"},
      {"two words", "'two words'\n"},
      {"-Dk=it's", "'-Dk=it'\"'\"'s'\n"},
      {"'", "\"'\"\n"},
      {"''x''", "\"''\"'x'\"''\"\n"},
      {"say \"hi\"", "'say \"hi\"'\n"},
      {"a'\"\nb", "'a'\"'\"'\"\nb'\n"},
      {"back\\slash\\", "'back\\slash\\'\n"},
      {"#@ \t\r\f", "'#@ \t\r\f'\n"},
      {"\xc3\xa9\xff", "'\xc3\xa9\xff'\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(quoted(c.option), c.expected) << c.option;
}

// HotSpot's reading of a VM options file: white space outside quotes
// separates, a quoted run is literal to its matching quote and joins what
// stands beside it, no escapes, a NUL ends its option, an unmatched quote
// refuses the file.
TEST(OptionsFileQuoting, SplitTable) {
  struct Case {
    std::string text;
    Strings expected;
    bool accepted;
  };
  const Case cases[] = {
      {"", {}, true},
      {" \t\n\r\f\v", {}, true},
      {"-Da=1 -Db=2\n-Dc=3", {"-Da=1", "-Db=2", "-Dc=3"}, true},
      {"-Dk='a b'c\"d e\"", {"-Dk=a bcd e"}, true},
      {"'a\"b' \"c'd\"", {"a\"b", "c'd"}, true},
      {"'line\nend'", {"line\nend"}, true},
      {"a\\ b", {"a\\", "b"}, true},
      {"''", {""}, true},
      {std::string("'a\0b' c", 7), {"a", "c"}, true},
      {"ok 'unmatched", {"ok"}, false},
      {"\"unmatched'", {}, false},
  };
  for (const Case& c : cases) {
    bool accepted = false;
    EXPECT_EQ(split(c.text, &accepted), c.expected) << c.text;
    EXPECT_EQ(accepted, c.accepted) << c.text;
  }
}

// Every option, written one after another as the run's file holds them,
// comes back as exactly the options written.
TEST(OptionsFileQuoting, EveryOptionComesBackByteForByte) {
  std::string file;
  for (const std::string& option : kAwkwardOptions) file += quoted(option.c_str());
  bool accepted = false;
  EXPECT_EQ(split(file, &accepted), kAwkwardOptions);
  EXPECT_TRUE(accepted);
}

TEST(OptionsFileQuoting, JvmVersionTable) {
  struct Case {
    const char* version;
    bool readsOptionsFiles;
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
    EXPECT_EQ(jvmReadsOptionsFiles(c.version), c.readsOptionsFiles)
        << (c.version == nullptr ? "(null)" : c.version);
  }
}

// What the launcher acts on, or the JVM refuses in a VM options file, stays
// on the command line; every other option the run gets goes into the file.
TEST(OptionsFileQuoting, WhatStaysOnTheCommandLine) {
  struct Case {
    const char* option;
    bool stays;
  };
  const Case cases[] = {
      {"-Xss2m", true},
      {"-XX:NativeMemoryTracking=summary", true},
      {"-XshowSettings:properties", true},
      {"-Xdiag", true},
      {"-Xdock:name=x", true},
      {"-XstartOnFirstThread", true},
      {"-splash:x.png", true},
      {"-Xshareclasses:none", true},
      {"-XX:VMOptionsFile=/x", true},
      {"-Dk=v", false},
      {"-Dvorna.log=trace", false},
      {"-javaagent:/a.jar=x", false},
      {"-agentpath:/lib.so=x", false},
      {"-Xint", false},
      {"-Xcheck:jni", false},
      {"-Xbootclasspath/a:/x", false},
      {"-XX:+UseSerialGC", false},
      {"-XX:Flags=/x", false},
      {"--add-opens=java.base/java.lang=ALL-UNNAMED", false},
      {"-Xmx1g", false},
  };
  for (const Case& c : cases) EXPECT_EQ(staysOnCommandLine(c.option), c.stays) << c.option;
}

}  // namespace
