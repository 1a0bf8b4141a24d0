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

// "YYYY/MM/DD HH:MM:SS msg\n"; the newline only when msg lacks one.
std::string FormatLogLine(const std::tm& when, std::string_view msg);

// Writes one log line to stderr stamped with the local time, in one write.
void Log(std::string_view msg);
[[gnu::format(printf, 1, 2)]] void Logf(const char* fmt, ...);

// Logs the line, then ends the process with status 1 at once (no clean-up).
[[noreturn]] void Fatal(std::string_view msg);
[[noreturn, gnu::format(printf, 1, 2)]] void Fatalf(const char* fmt, ...);

// Flushes stdout and ends the process with `status`.
[[noreturn]] void Exit(int status);

// Writes the pieces to `out` as they are, NUL bytes included (unlike %s).
void Print(std::FILE* out, std::initializer_list<std::string_view> pieces);

// printf into a std::string.
[[gnu::format(printf, 1, 2)]] std::string Sprintf(const char* fmt, ...);

// Writes all of `text` to fd, retrying on EINTR and short writes.
void WriteAll(int fd, std::string_view text);

}  // namespace platform
