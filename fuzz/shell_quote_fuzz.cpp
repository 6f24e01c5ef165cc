// The shell quoting of the "Executing command:" line on arbitrary arguments
// (NUL-separated input bytes). On every input the quoted line is parsed the
// way a POSIX.1-2024 shell reads it: outside quotes it may hold only the
// blank between words and the escaped quote \', inside $'...' only the
// escapes \\, \' and three octal digits, the line must hold no control
// character (the log escapes those) and no byte of 0x80 or more (in BIG5,
// GBK, GB18030 or Shift JIS such a byte may begin a character that takes
// in the backslash or quote after it), and the words must come back byte
// for byte. On
// short inputs and one in 64 others, a real shell prints the words back:
// bash in its POSIX mode, since Debian 12's dash predates $'...', under the
// inherited locale and under one of those multibyte ones that this machine
// has (scripts/install-deps.sh makes them), by turns.
#include <locale.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bootstrap/exec.h"
#include "fuzz_support.h"
#include "support/reference_readers.h"

namespace {

// Splits a quoted line into words as a POSIX shell would, failing on any
// byte outside single quotes that is not the separating blank or an escaped
// single quote (each of which a shell could read as something else).
bool parseQuoted(const std::string& line, std::vector<std::string>* words, std::string* problem) {
  words->clear();
  std::string word;
  bool inWord = false;
  for (size_t i = 0; i < line.size(); i++) {
    char c = line[i];
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      *problem = "control character " + std::to_string(byte) + " at " + std::to_string(i);
      return false;
    }
    if (byte >= 0x80) {
      *problem = "byte " + std::to_string(byte) + " (not ASCII) at " + std::to_string(i);
      return false;
    }
    if (c == '$' && i + 1 < line.size() && line[i + 1] == '\'') {
      size_t j = i + 2;
      for (; j < line.size() && line[j] != '\''; j++) {
        if (line[j] != '\\') {
          word += line[j];
          continue;
        }
        if (j + 1 < line.size() && (line[j + 1] == '\\' || line[j + 1] == '\'')) {
          word += line[++j];
        } else if (j + 3 < line.size() && line[j + 1] >= '0' && line[j + 1] <= '3' &&
                   line[j + 2] >= '0' && line[j + 2] <= '7' && line[j + 3] >= '0' &&
                   line[j + 3] <= '7') {
          word += static_cast<char>((line[j + 1] - '0') * 64 + (line[j + 2] - '0') * 8 +
                                    (line[j + 3] - '0'));
          j += 3;
        } else {
          *problem = "escape other than \\\\, \\' or three octal digits at " + std::to_string(j);
          return false;
        }
      }
      if (j >= line.size()) {
        *problem = "unterminated $' at " + std::to_string(i);
        return false;
      }
      inWord = true;
      i = j;
    } else if (c == '\'') {
      size_t close = line.find('\'', i + 1);
      if (close == std::string::npos) {
        *problem = "unterminated quote at " + std::to_string(i);
        return false;
      }
      word.append(line, i + 1, close - i - 1);
      inWord = true;
      i = close;
    } else if (c == '\\' && i + 1 < line.size() && line[i + 1] == '\'') {
      word += '\'';
      inWord = true;
      i++;
    } else if (c == ' ') {
      if (!inWord) {
        *problem = "empty word at " + std::to_string(i);
        return false;
      }
      words->push_back(word);
      word.clear();
      inWord = false;
    } else {
      *problem = "unquoted byte " + std::to_string(static_cast<unsigned char>(c)) + " at " +
                 std::to_string(i);
      return false;
    }
  }
  if (inWord) {
    *problem = "no blank after the last word";
    return false;
  }
  return true;
}

// The locales bash reads the line under: the inherited one (""), and each
// of the multibyte ones above that this machine has.
const std::vector<std::string>& shellLocales() {
  static const std::vector<std::string> locales = [] {
    std::vector<std::string> found = {""};
    for (const char* name : {"zh_TW.BIG5", "zh_CN.GB18030", "zh_CN.GBK", "ja_JP.SJIS"}) {
      locale_t made = newlocale(LC_ALL_MASK, name, nullptr);
      if (made == nullptr) continue;
      freelocale(made);
      found.emplace_back(name);
    }
    return found;
  }();
  return locales;
}

// What a POSIX.1-2024 shell makes of the line under `locale` (its LC_ALL;
// "" for the inherited one): each word it reads, NUL-terminated. The
// environment is made before the fork, so that the child only executes.
// libFuzzer's timer signals interrupt reads and waits, so they are retried.
bool shellWords(const std::string& line, const std::string& locale, std::string* output,
                int* status) {
  std::string command = "printf '%s\\0' " + line;
  std::string setting = "LC_ALL=" + locale;
  std::vector<char*> environment;
  for (char** entry = environ; *entry != nullptr; entry++) {
    if (locale.empty() || strncmp(*entry, "LC_ALL=", 7) != 0) environment.push_back(*entry);
  }
  if (!locale.empty()) environment.push_back(&setting[0]);
  environment.push_back(nullptr);
  char bash[] = "bash";
  char posix[] = "--posix";
  char dashC[] = "-c";
  char* argv[] = {bash, posix, dashC, &command[0], nullptr};
  int ends[2];
  if (pipe(ends) != 0) return false;
  pid_t pid = fork();
  if (pid < 0) {
    close(ends[0]);
    close(ends[1]);
    return false;
  }
  if (pid == 0) {
    dup2(ends[1], STDOUT_FILENO);
    close(ends[0]);
    close(ends[1]);
    execvpe(bash, argv, environment.data());
    _exit(127);
  }
  close(ends[1]);
  output->clear();
  char chunk[4096];
  for (;;) {
    ssize_t n = read(ends[0], chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output->append(chunk, static_cast<size_t>(n));
  }
  close(ends[0]);
  while (waitpid(pid, status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return *status == 0;
}

uint32_t hashOf(const uint8_t* data, size_t size) {
  uint32_t hash = 2166136261u;
  for (size_t i = 0; i < size; i++) hash = (hash ^ data[i]) * 16777619u;
  return hash;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> arguments = referenceSplit(inputText(data, size));
  std::vector<const char*> pointers;
  pointers.reserve(arguments.size());
  for (const std::string& argument : arguments) pointers.push_back(argument.c_str());

  std::string joinedQuotes;
  std::vector<std::string> words;
  std::string problem;
  for (const std::string& argument : arguments) {
    char* quoted = quoteForShell(argument.c_str());
    FUZZ_CHECK(parseQuoted(std::string(quoted) + " ", &words, &problem), "%s in [%s]",
               problem.c_str(), quoted);
    FUZZ_CHECK(words.size() == 1 && words[0] == argument, "[%s] does not read back", quoted);
    joinedQuotes += std::string(quoted) + " ";
    free(quoted);
  }

  char* line = joinForShell(static_cast<int>(pointers.size()), pointers.data());
  FUZZ_CHECK(line != nullptr);
  std::string joined = line;
  free(line);
  FUZZ_CHECK(joined == joinedQuotes, "the line is not the quoted words, each with a blank");
  FUZZ_CHECK(parseQuoted(joined, &words, &problem), "%s in [%s]", problem.c_str(), joined.c_str());
  FUZZ_CHECK(words == arguments, "the line does not read back as its arguments");

  uint32_t hash = hashOf(data, size);
  if (!arguments.empty() && (size <= 12 || hash % 64 == 0)) {
    std::string expected;
    for (const std::string& argument : arguments) expected += argument + '\0';
    // The inherited locale, and one of the multibyte ones by turns: bash
    // takes milliseconds to start.
    const std::vector<std::string>& locales = shellLocales();
    std::vector<std::string> chosen = {locales[0]};
    if (locales.size() > 1) chosen.push_back(locales[1 + (hash / 64) % (locales.size() - 1)]);
    for (const std::string& locale : chosen) {
      std::string output;
      int status = 0;
      FUZZ_CHECK(shellWords(joined, locale, &output, &status), "the shell failed (%d) on [%s]%s%s",
                 status, joined.c_str(), locale.empty() ? "" : " under ", locale.c_str());
      FUZZ_CHECK(output == expected, "the shell read [%s] differently%s%s", joined.c_str(),
                 locale.empty() ? "" : " under ", locale.c_str());
    }
  }
  return 0;
}
