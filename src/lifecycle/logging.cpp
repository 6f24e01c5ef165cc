#include "lifecycle/logging.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "lifecycle/agent_state.h"
#include "lifecycle/compat.h"
#include "lifecycle/files.h"
#include "lifecycle/heap.h"

namespace {

constexpr const char kLinePrefix[] = "Kestorin-JVMTI [%s] ";

// The state lives in processState (lifecycle/agent_state.h). The levels and
// the stream are written during Agent_OnLoad/Agent_OnUnload and read by every
// logging thread, hence atomics. A writer may take the stream just before it
// is swapped out and write its line afterwards: a stream, once opened, is
// therefore never closed (a stream's own lock makes the late line safe;
// fclose would free the stream under it). The load sequence opens one; a
// replaced or stopped one stays open, flushed, until the process ends.

bool onLoadSequenceThread() {
  return processState.loadSequenceRunning.load(std::memory_order_acquire) &&
         sameThread(processState.loadSequenceThread.load(std::memory_order_relaxed),
                    currentThreadIdentity());
}

bool isControl(unsigned char c) {
  return c < 0x20 || c == 0x7f;
}

// How many bytes at text[i] (of `to`) make one character that must not
// stand in a log line as it is, or 0: a control character (one byte); in
// UTF-8, a C1 control, U+0080..U+009F (C2 80..C2 9F), among them NEL, and
// the line and paragraph separators U+2028, U+2029 (E2 80 A8, E2 80 A9),
// which tools that split lines the Unicode way (Python's splitlines, log
// viewers) take as line ends. Other bytes, text that is not UTF-8 among
// them, stand as they are.
size_t escapedRun(const char* text, size_t i, size_t to) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  if (isControl(at(i))) return 1;
  if (at(i) == 0xc2 && i + 1 < to && at(i + 1) >= 0x80 && at(i + 1) <= 0x9f) return 2;
  if (at(i) == 0xe2 && i + 2 < to && at(i + 1) == 0x80 && (at(i + 2) == 0xa8 || at(i + 2) == 0xa9))
    return 3;
  return 0;
}

// How `c` is written in a log line: "\n", "\r", "\t", or "\xHH" (every
// byte of the characters escapedRun finds but for those three).
size_t escapeByte(unsigned char c, char* out) {
  static const char kHex[] = "0123456789abcdef";
  out[0] = '\\';
  switch (c) {
    case '\n':
      out[1] = 'n';
      return 2;
    case '\r':
      out[1] = 'r';
      return 2;
    case '\t':
      out[1] = 't';
      return 2;
    default:
      out[1] = 'x';
      out[2] = kHex[c >> 4];
      out[3] = kHex[c & 0xf];
      return 4;
  }
}

// Formats one whole line so that it reaches each stream in a single write:
// lines of concurrent threads may then follow each other but not mix within
// a line. Falls back to the heap for lines longer than the stack buffer.
// Every control character of the message, and every UTF-8 character that
// Unicode counts as a line break, is escaped (escapedRun), but for a line
// end that ends the format itself: the texts a line shows come from users
// and other programs (property values, a child's output), and one with a
// line end in it would otherwise write a line the agent never wrote.
class FormattedLine {
 public:
  // Argument 1 is `this`: the format is argument 3.
  KESTORIN_PRINTF(3, 0)
  FormattedLine(const char* label, const char* format, va_list args) {
    int prefix = snprintf(stack_, sizeof(stack_), kLinePrefix, label);
    if (prefix < 0) prefix = 0;
    if (static_cast<size_t>(prefix) >= sizeof(stack_)) prefix = sizeof(stack_) - 1;
    va_list copy;
    va_copy(copy, args);
    // The analyser does not follow va_copy of a list passed in.
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
    int body = vsnprintf(stack_ + prefix, sizeof(stack_) - prefix, format, copy);
    va_end(copy);
    if (body < 0) body = 0;
    size_t total = static_cast<size_t>(prefix) + static_cast<size_t>(body);
    if (total + 1 < sizeof(stack_)) {
      text_ = stack_;
    } else {
      heap_.reset(static_cast<char*>(malloc(total + 2)));
      if (heap_.get() == nullptr) {
        // Keep the truncated line rather than lose it.
        total = sizeof(stack_) - 2;
        text_ = stack_;
      } else {
        memcpy(heap_.get(), stack_, prefix);
        vsnprintf(heap_.get() + prefix, total - prefix + 1, format, args);
        text_ = heap_.get();
      }
    }
    size_t formatLength = strlen(format);
    bool endsLine = formatLength > 0 && format[formatLength - 1] == '\n' &&
                    total > static_cast<size_t>(prefix) && text_[total - 1] == '\n';
    total = escapeControls(static_cast<size_t>(prefix), total - (endsLine ? 1 : 0), total);
    text_[total] = '\n';
    text_[total + 1] = '\0';
    length_ = total + 1;
  }
  FormattedLine(const FormattedLine&) = delete;
  FormattedLine& operator=(const FormattedLine&) = delete;

  // Escapes the characters escapedRun finds in text_[from, to) and keeps
  // the bytes up to `total` after them; returns the new total. On a line
  // that has some, moves text_ to a new heap block with room for the
  // escapes and the line end; without memory the line is cut at the first.
  size_t escapeControls(size_t from, size_t to, size_t total) {
    size_t escapedBytes = 0;
    size_t first = to;
    for (size_t i = from; i < to;) {
      size_t run = escapedRun(text_, i, to);
      if (run == 0) {
        i++;
        continue;
      }
      if (escapedBytes == 0) first = i;
      escapedBytes += run;
      i += run;
    }
    if (escapedBytes == 0) return total;
    size_t escapedTotal = total + 3 * escapedBytes;
    HeapPtr<char> escaped(static_cast<char*>(malloc(escapedTotal + 2)));
    if (escaped.get() == nullptr) return first;
    char* out = escaped.get();
    memcpy(out, text_, first);
    out += first;
    for (size_t i = first; i < to;) {
      size_t run = escapedRun(text_, i, to);
      if (run == 0) {
        *out++ = text_[i++];
        continue;
      }
      for (size_t end = i + run; i < end; i++) {
        out += escapeByte(static_cast<unsigned char>(text_[i]), out);
      }
    }
    memcpy(out, text_ + to, total - to);
    out += total - to;
    heap_ = std::move(escaped);
    text_ = heap_.get();
    return static_cast<size_t>(out - text_);
  }

  void writeTo(FILE* stream) const {
    fwrite(text_, 1, length_, stream);
    fflush(stream);
  }

 private:
  char stack_[1024];
  HeapPtr<char> heap_;
  char* text_ = nullptr;
  size_t length_ = 0;
};

}  // namespace

void log_write(int level, const char* label, const char* format, ...) {
  bool toStderr = level <= processState.stderrLevel.load(std::memory_order_acquire);
  // The log file gets every line.
  FILE* file = processState.logFile.load(std::memory_order_acquire);
  if (!toStderr && file == nullptr) return;

  va_list args;
  va_start(args, format);
  FormattedLine line(label, format, args);
  va_end(args);
  if (toStderr) line.writeTo(stderr);
  if (file != nullptr) line.writeTo(file);
}

void log_stderr(int level) {
  processState.stderrLevel.store(level, std::memory_order_release);
}

bool start_file_logging_in(NativeHandle folder, const char* name, const char* path) {
  LOG_DEBUG("Native agent is logging to file: %s", path);
  // A new file, not the old one emptied: a descriptor someone opened on an
  // older log (earlier versions left it readable by everyone) must not read
  // on into this start's lines.
  Fd descriptor = createPrivateFileAnew(folder, name, kOpenWrite);
  // The stream owns the descriptor from here on.
  FILE* file = descriptor.valid() ? streamWritingTo(descriptor.release()) : nullptr;
  if (file == nullptr) {
    LOG_ERROR("Unable to start logging to file %s", path);
    return false;
  }
  FILE* old = processState.logFile.exchange(file, std::memory_order_acq_rel);
  if (old != nullptr) fflush(old);
  return true;
}

void stop_file_logging() {
  // Unload runs at VM shutdown while daemon threads may still load classes
  // and log: new lines stop here, a line begun earlier still lands.
  FILE* file = processState.logFile.exchange(nullptr, std::memory_order_acq_rel);
  if (file != nullptr) fflush(file);
}

void resetLoggingForTest() {
  stop_file_logging();
  log_stderr(kLevelError);
}

void fatal_error_kill(int advice) {
  if (advice != 0) {
    fputc('\n', stderr);
    fputs(kAdviceLine, stderr);
    fflush(stderr);
  }
  end_process(kFatalExitStatus);
}

void end_process(int status) {
  // Stream by stream, not fflush(nullptr): that takes the lock of every
  // stream, input ones included, and a thread blocked reading standard input
  // holds that lock for good.
  fflush(stdout);
  fflush(stderr);
  FILE* file = processState.logFile.load(std::memory_order_acquire);
  if (file != nullptr) fflush(file);
  if (onLoadSequenceThread()) exit(status);
  endProcessNow(status);
}

LoadSequenceThread::LoadSequenceThread() {
  processState.loadSequenceThread.store(currentThreadIdentity(), std::memory_order_relaxed);
  processState.loadSequenceRunning.store(true, std::memory_order_release);
}

LoadSequenceThread::~LoadSequenceThread() {
  processState.loadSequenceRunning.store(false, std::memory_order_release);
}
