// Whole-file reads and atomic whole-file writes. Errors read
// "step path: reason", as in "open cfg.json: no such file or directory".
#pragma once

#include "platform/error.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace platform {

// Owns a file descriptor; Close() reports failure, the destructor is a backstop.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  bool valid() const { return fd_ >= 0; }
  // Closes now; returns the errno of a failed close, else 0.
  int Close();

 private:
  int fd_ = -1;
};

// A file open for reading and what fstat said about it.
struct OpenedFile {
  Fd fd;
  struct stat status = {};
};

// Opens `path` read-only without waiting: a FIFO with no writer or a device
// that would block answers at once. Nothing is read yet.
Result<OpenedFile> OpenForReading(const std::string& path);

// The whole of an opened file, which must be a regular file of at most
// `maxBytes`. A FIFO, a device (/dev/zero), a directory or a socket is
// refused before a byte is read, so no such path can stall or exhaust the
// process; so is a file over the cap, which is checked again while reading
// in case the file grows.
Result<std::string> ReadRegularFile(const OpenedFile& file, const std::string& path,
                                    std::size_t maxBytes);

// OpenForReading, then ReadRegularFile.
Result<std::string> ReadFile(const std::string& path, std::size_t maxBytes);

// Replaces `path` in one step: writes a temporary file in the same directory,
// then renames it over the target. A new file gets 0644 (less the umask); an
// existing one keeps its permission bits. No directory is created.
Result<void> WriteFileAtomic(const std::string& path, std::string_view contents);

}  // namespace platform
