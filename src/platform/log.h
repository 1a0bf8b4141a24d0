// Log lines on standard error, reports on standard output.
//
// Standard output is fully buffered and flushed at the moments that matter:
// before any line goes to standard error (fatal ones included), before a
// request waits on the network, and at exit. So nothing printed before a
// fatal line is lost and the two streams keep their order, without a system
// call per report line.
#pragma once

#include <cstdio>
#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>

namespace platform {

// Call first in main: gives stdout a large buffer.
void InitOutput();

// Flushes stdout (report lines written so far).
void FlushStdout();

// "YYYY/MM/DD HH:MM:SS msg\n": msg without its own final newline, as
// Visible shows it, so a line break inside it cannot start a forged line.
std::string FormatLogLine(const std::tm& when, std::string_view msg);

// Writes one log line to stderr stamped with the local time, in one write.
// The message is shown as Visible shows it: messages carry text from outside
// (service replies, file contents, curl's words) that must neither reveal a
// secret nor drive the terminal.
void Log(std::string_view msg);

// Logs the line, then ends the process with status 1 at once (no clean-up).
[[noreturn]] void Fatal(std::string_view msg);

// Flushes stdout and ends the process with `status`.
[[noreturn]] void Exit(int status);

// A piece of a report line. A string literal is the program's own text and
// is written as it is; any other string is text from outside (a name from
// the service, a value from a file or the command line) and is written as
// Visible shows it, so a newline in a name cannot start a line of its own.
// Own() marks text the program put together itself.
class Piece {
 public:
  template <std::size_t N>
  Piece(const char (&literal)[N]) : text_(literal, N - 1), own_(true) {}  // NOLINT: implicit
  Piece(std::string_view outside) : text_(outside), own_(false) {}        // NOLINT: implicit
  Piece(const std::string& outside) : text_(outside), own_(false) {}      // NOLINT: implicit

  static Piece Own(std::string_view text) { return Piece(text, true); }
  std::string_view text() const { return text_; }
  bool own() const { return own_; }

 private:
  Piece(std::string_view text, bool own) : text_(text), own_(own) {}
  std::string_view text_;
  bool own_;
};

// Writes the pieces to `out`, NUL bytes of outside text made visible too.
void Print(std::FILE* out, std::initializer_list<Piece> pieces);

// printf into a std::string.
[[gnu::format(printf, 1, 2)]] std::string Sprintf(const char* fmt, ...);

// Writes all of `text` to fd, retrying on EINTR and short writes.
void WriteAll(int fd, std::string_view text);

}  // namespace platform
