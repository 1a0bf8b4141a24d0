#include "platform/log.h"

#include "platform/redact.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

namespace platform {
namespace {

// Lets the compiler check the format of every caller that passes its own on.
[[gnu::format(printf, 1, 0)]] std::string vformat(const char* fmt, va_list args) {
  va_list copy;
  va_copy(copy, args);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (static_cast<std::size_t>(n) < sizeof small)
    return std::string(small, static_cast<std::size_t>(n));
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), fmt, args);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

void InitOutput() {
  // Full buffering whatever stdout is; we flush at the points that matter.
  static char buffer[1 << 16];
  std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
}

void FlushStdout() { std::fflush(stdout); }

std::string FormatLogLine(const std::tm& when, std::string_view msg) {
  char stamp[32];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &when);
  std::string line(stamp, n);
  // One line whatever the message holds: only its final newline is the
  // line's own.
  if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
  AppendVisible(line, msg);
  line += '\n';
  return line;
}

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing stderr
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Log(std::string_view msg) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  FlushStdout();
  WriteAll(STDERR_FILENO, FormatLogLine(local, msg));
}

void Fatal(std::string_view msg) {
  Log(msg);
  std::_Exit(1);
}

void Exit(int status) {
  FlushStdout();
  std::_Exit(status);
}

void Print(std::FILE* out, std::initializer_list<Piece> pieces) {
  std::string shown;
  for (const Piece& piece : pieces) {
    std::string_view text = piece.text();
    if (!piece.own()) {
      shown.clear();
      AppendVisible(shown, text);
      text = shown;
    }
    std::fwrite(text.data(), 1, text.size(), out);
  }
}

std::string Sprintf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string out = vformat(fmt, args);
  va_end(args);
  return out;
}

}  // namespace platform
