/*
 * Reads a whole regular file under a size cap, and replaces a file by way of a temporary one. A
 * read checks the status fstat took from the open descriptor, so the file checked is the file
 * read. A write fills, syncs and closes the temporary before renaming it, so a failure on the way
 * leaves the target's contents as they were. Fd holds each descriptor, so early returns close it.
 */
#include "platform/file.h"

#include "platform/text.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace platform {

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.release();
  }
  return *this;
}

Fd::~Fd() { Close(); }

int Fd::Close() {
  if (fd_ < 0) return 0;
  int rc = ::close(fd_);
  // Forgotten even when close fails, so a later Close or the destructor does not close a number
  // the process may have reused.
  fd_ = -1;
  return rc == 0 ? 0 : errno;
}

namespace {

// Why a file that is not a regular one is refused: "is a FIFO, not a regular file".
std::string notRegular(mode_t mode) {
  const char* kind = S_ISFIFO(mode)   ? "a FIFO"
                     : S_ISCHR(mode)  ? "a character device"
                     : S_ISBLK(mode)  ? "a block device"
                     : S_ISSOCK(mode) ? "a socket"
                                      : nullptr;
  return kind == nullptr ? "not a regular file"
                         : "is " + std::string(kind) + ", not a regular file";
}

}  // namespace

Result<OpenedFile> OpenForReading(const std::string& path) {
  OpenedFile file;
  file.fd = Fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  // errno still comes from open: the Fd assigned over held -1, so the move closed nothing.
  if (!file.fd.valid()) return Error::FromErrno("open", path, errno);
  if (::fstat(file.fd.get(), &file.status) != 0) return Error::FromErrno("stat", path, errno);
  return file;
}

Result<std::string> ReadRegularFile(const OpenedFile& file, const std::string& path,
                                    std::size_t maxBytes) {
  const mode_t mode = file.status.st_mode;
  if (S_ISDIR(mode)) return Error::FromErrno("read", path, EISDIR);
  if (!S_ISREG(mode)) return Error("read " + path + ": " + notRegular(mode));
  const std::string tooLarge = "read " + path + ": larger than " + ByteSize(maxBytes);
  if (file.status.st_size > 0 && static_cast<std::uintmax_t>(file.status.st_size) > maxBytes) {
    return Error(tooLarge);
  }
  // O_NONBLOCK means nothing to a regular file, so it stays set.
  std::string contents;
  // Comes after the cap check, so the size asked for never exceeds maxBytes.
  contents.reserve(static_cast<std::size_t>(std::max<off_t>(file.status.st_size, 0)));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(file.fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("read", path, errno);
    }
    if (n == 0) break;
    // contents never outgrows maxBytes, so the subtraction cannot wrap. With a cap of 100000, a
    // first read of 65536 leaves 34464, and a second of 34465 is refused.
    if (static_cast<std::size_t>(n) > maxBytes - contents.size()) return Error(tooLarge);
    contents.append(buffer, static_cast<std::size_t>(n));
  }
  return contents;
}

Result<std::string> ReadFile(const std::string& path, std::size_t maxBytes) {
  auto file = OpenForReading(path);
  if (!file) return std::move(file).error();
  return ReadRegularFile(*file, path, maxBytes);
}

Result<void> WriteFileAtomic(const std::string& path, std::string_view contents) {
  // An existing file keeps its permission bits; a new one gets 0644 less the umask.
  mode_t mode = 0644;
  struct stat st = {};
  bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists) {
    if (S_ISDIR(st.st_mode)) return Error::FromErrno("open", path, EISDIR);
    mode = st.st_mode & 07777;
  }
  std::string tmpPath = path + ".tmp-XXXXXX";
  Fd fd(::mkostemp(tmpPath.data(), O_CLOEXEC));
  if (!fd.valid()) return Error::FromErrno("open", path, errno);
  // err is passed by value, so the failed step's errno survives the close and unlink.
  auto fail = [&](std::string_view step, int err) -> Result<void> {
    fd.Close();
    ::unlink(tmpPath.c_str());
    return Error::FromErrno(step, path, err);
  };
  if (!exists) {
    // umask reports the mask only by setting a new one, so the old one is put back at once. A mask
    // of 027 turns 0644 into 0640.
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode &= ~mask;
  }
  // mkostemp creates the file with mode 0600, so the wanted bits must be set before the rename.
  if (::fchmod(fd.get(), mode) != 0) return fail("chmod", errno);
  std::string_view rest = contents;
  while (!rest.empty()) {
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd.get()) != 0) return fail("write", errno);
  if (int err = fd.Close(); err != 0) return fail("close", err);
  if (::rename(tmpPath.c_str(), path.c_str()) != 0) return fail("rename", errno);
  return {};
}

}  // namespace platform
