#include "platform/file.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
  fd_ = -1;
  return rc == 0 ? 0 : errno;
}

Result<std::string> ReadFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Error::FromErrno("open", path, errno);
  std::string contents;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    contents.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("read", path, errno);
    }
    if (n == 0) break;
    contents.append(buffer, static_cast<std::size_t>(n));
  }
  return contents;
}

Result<void> WriteFileAtomic(const std::string& path, std::string_view contents) {
  // An existing file keeps its permission bits; a new one gets 0644 less the umask.
  mode_t mode = 0644;
  struct stat st {};
  bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists) {
    if (S_ISDIR(st.st_mode)) return Error::FromErrno("open", path, EISDIR);
    mode = st.st_mode & 07777;
  }
  std::string tmpPath = path + ".tmp-XXXXXX";
  Fd fd(::mkostemp(tmpPath.data(), O_CLOEXEC));
  if (!fd.valid()) return Error::FromErrno("open", path, errno);
  auto fail = [&](std::string_view step, int err) -> Result<void> {
    fd.Close();
    ::unlink(tmpPath.c_str());
    return Error::FromErrno(step, path, err);
  };
  if (!exists) {
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode &= ~mask;
  }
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
