/*
 * Reads, replaces and removes files, probes a local port, and turns text into forms fit for JSON,
 * URLs or display. The file functions look at what a path holds before they act on it, keep
 * descriptors in an owner that closes them on each return, and report failures as text built from
 * errno. A write goes to a temporary file first and reaches its final name by a rename once the
 * data is flushed. Escape walks its input one UTF-8 character at a time, with small helpers that
 * decode, classify and print a code point. No state is kept between calls.
 */
#include "emulator/util.h"

#include "platform/unicode_tables.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace emulator::util {

namespace {

// Owns a descriptor for the length of one helper.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { Close(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Forgets the descriptor even when close() fails, so the destructor cannot close a number that
  // has since been given to another file. Callers who must know whether the close worked call this
  // themselves; the destructor drops the result.
  int Close() {
    int rc = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Takes the error number by value, so the caller reads errno before building the message or
// cleaning up can change it.
Error systemError(std::string_view step, const std::string& path, int err) {
  std::string why(step);
  why += " ";
  why += path;
  why += ": ";
  why += std::strerror(err);
  return why;
}

// Gives a directory that can be opened: "." for "a", "/" for "/a" and "/x" for "/x/a".
std::string directoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Refuses what must not be replaced or read through: a symbolic link, or
// anything but a regular file. Nothing there is fine.
std::expected<void, Error> checkPlainFile(const std::string& path) {
  struct stat info = {};
  // lstat() describes a link itself; stat() would report its target and hide the link.
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(systemError("cannot examine", path, errno));
  }
  if (S_ISLNK(info.st_mode))
    return std::unexpected(path + " is a symbolic link; refusing to use it");
  if (!S_ISREG(info.st_mode)) return std::unexpected(path + " is not a regular file");
  return {};
}

// Four 32-bit words at eight hex digits each give 32 characters.
std::string randomSuffix() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device device;
  std::string out;
  for (int i = 0; i < 4; ++i) {
    std::uint32_t word = device();
    for (int k = 0; k < 8; ++k, word >>= 4) out += kHex[word & 0xF];
  }
  return out;
}

// The length of the UTF-8 character at text[at] (its code point in `cp`), or
// 0 for a byte that does not start one: overlong forms, surrogates and values
// above U+10FFFF are not UTF-8.
std::size_t utf8At(std::string_view text, std::size_t at, char32_t& cp) {
  // Past the end this gives 0x100, above any byte, so a character cut short fails the range tests
  // below without a separate length check.
  const auto byte = [&](std::size_t k) -> unsigned {
    return at + k < text.size() ? static_cast<unsigned char>(text[at + k]) : 0x100;
  };
  const unsigned lead = byte(0);
  if (lead < 0x80) {
    cp = lead;
    return 1;
  }
  // Bounds for the second byte, narrowed for four leads: E0 from A0 and F0 from 90 exclude
  // overlong forms, ED up to 9F excludes surrogates, and F4 up to 8F stops at U+10FFFF. Leads C0,
  // C1 and F5 upwards match no branch.
  unsigned low = 0x80, high = 0xBF;
  std::size_t length = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead == 0xE0) {
    length = 3, low = 0xA0;
  } else if (lead == 0xED) {
    length = 3, high = 0x9F;
  } else if (lead >= 0xE1 && lead <= 0xEF) {
    length = 3;
  } else if (lead == 0xF0) {
    length = 4, low = 0x90;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    length = 4;
  } else if (lead == 0xF4) {
    length = 4, high = 0x8F;
  } else {
    return 0;
  }
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(k) < 0x80 || byte(k) > 0xBF) return 0;
  }
  // The lead gives its low 5, 4 or 3 bits and each later byte six more. For E2 80 AE that is 2,
  // then 0x80, then 0x202E.
  cp = lead & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (byte(k) & 0x3F);
  return length;
}

bool bidiOrIgnorable(char32_t cp) {
  const auto* end = std::end(platform::unicode::kBidiOrIgnorable);
  // Finds the first range that starts after cp, so the one before it is the only range that can
  // hold cp. This needs the table sorted and its ranges apart; with no range before, the answer is
  // no.
  const auto* at = std::upper_bound(
      std::begin(platform::unicode::kBidiOrIgnorable), end, cp,
      [](char32_t value, const platform::unicode::CodePointRange& r) { return value < r.first; });
  return at != std::begin(platform::unicode::kBidiOrIgnorable) && cp <= (at - 1)->last;
}

// The test against 0xAD spares lower characters the table search; the soft hyphen at U+00AD is the
// first that could be found there.
bool shownEscaped(char32_t cp) {
  return (cp < 0x20 && cp != '\t') || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
         (cp >= 0xAD && bidiOrIgnorable(cp));
}

void appendHex(std::string& out, std::string_view prefix, std::uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += prefix;
  // Writes the highest digit first: for 0x202E in four digits the shift runs 12, 8, 4, 0 and gives
  // "202e".
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

}  // namespace

std::expected<std::string, Error> ReadFile(const std::string& path, std::size_t maxBytes,
                                           Follow follow) {
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
  if (follow == Follow::kNoSymlink) flags |= O_NOFOLLOW;
  Descriptor fd(::open(path.c_str(), flags));
  if (fd.get() < 0) {
    // With O_NOFOLLOW, ELOOP is how open() reports a link as the last component. When links are
    // followed it means a chain that does not end, so it keeps the system's words.
    if (errno == ELOOP && follow == Follow::kNoSymlink)
      return std::unexpected(path + " is a symbolic link; refusing to use it");
    return std::unexpected(systemError("cannot open", path, errno));
  }
  // Examines the open descriptor, not the path, so the answer is about the very file being read
  // even if the path changes meanwhile.
  struct stat info = {};
  if (::fstat(fd.get(), &info) != 0)
    return std::unexpected(systemError("cannot read", path, errno));
  if (S_ISDIR(info.st_mode)) return std::unexpected(path + " is a directory");
  if (follow == Follow::kNoSymlink && !S_ISREG(info.st_mode))
    return std::unexpected(path + " is not a regular file");
  std::string text;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(systemError("cannot read", path, errno));
    if (n == 0) return text;
    // Counts what has been read instead of trusting a size reported earlier, since a file can
    // grow. Exactly `maxBytes` is accepted; one more byte refuses the file, and no partial text is
    // returned.
    if (text.size() + static_cast<std::size_t>(n) > maxBytes) {
      return std::unexpected(path + " is larger than the " + std::to_string(maxBytes) +
                             " bytes the emulator reads");
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

std::expected<void, Error> WriteFileAtomically(const std::string& path, std::string_view content) {
  if (auto plain = checkPlainFile(path); !plain) return plain;
  // A name no one can guess, created exclusively and never through a link:
  // a file planted in a shared directory cannot be written through.
  std::string temp;
  int raw = -1;
  // A new name is tried only when the last one was taken; any other error ends the loop at once.
  // After eight taken names the EEXIST stands and is reported below.
  for (int attempt = 0; attempt < 8 && raw < 0; ++attempt) {
    temp = path + ".tmp-" + randomSuffix();
    raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (raw < 0 && errno != EEXIST) break;
  }
  Descriptor fd(raw);
  if (fd.get() < 0) return std::unexpected(systemError("cannot create", temp, errno));
  // Builds the message before unlink(), which may change errno, then removes the temporary file so
  // a failed write leaves none behind.
  auto fail = [&](std::string_view step) {
    Error why = systemError(step, temp, errno);
    ::unlink(temp.c_str());
    return std::unexpected(std::move(why));
  };
  // write() may take less than it was offered, so the loop goes on from `done`. Empty content
  // skips it and yields an empty file.
  for (std::size_t done = 0; done < content.size();) {
    const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("cannot write");
    done += static_cast<std::size_t>(n);
  }
  // The data must be on disk before the rename; otherwise a crash could leave the new name on a
  // file whose content was lost.
  if (::fsync(fd.get()) != 0) return fail("cannot write");
  // Closed by hand because close() can still report a write error, and at this point the old file
  // is untouched.
  if (fd.Close() != 0) return fail("cannot write");
  // rename() replaces a link at `path` rather than following it; checked
  // again so that one planted meanwhile is refused, not silently replaced.
  if (auto plain = checkPlainFile(path); !plain) {
    ::unlink(temp.c_str());
    return plain;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected("cannot rename " + temp + " to " + path + ": " + std::strerror(err));
  }
  // The rename itself lasts only once the directory is on disk.
  const std::string directory = directoryOf(path);
  Descriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Best effort: the new file is already in place, so a failure here is not reported.
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

std::expected<void, Error> RemoveStaleFile(const std::string& path, std::string_view what) {
  struct stat info = {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(systemError("cannot examine the old " + std::string(what), path, errno));
  }
  if (S_ISLNK(info.st_mode)) {
    return std::unexpected(std::string(what) + " " + path +
                           " is a symbolic link; refusing to use it");
  }
  if (!S_ISREG(info.st_mode))
    return std::unexpected(std::string(what) + " " + path + " is not a regular file");
  // ENOENT means the file went away after the check, which is the result wanted.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(systemError("cannot remove the old " + std::string(what), path, errno));
  return {};
}

std::expected<void, Error> TryListen(int port) {
  Descriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::unexpected(std::strerror(errno));
  // Keeps old connections to the port that are still in TIME_WAIT from making bind() fail.
  int yes = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // listen() is tried too, since a successful bind() does not prove that the port can be listened
  // on. The socket closes on return, so the answer holds for that moment only.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), 1) != 0) {
    return std::unexpected(std::strerror(errno));
  }
  return {};
}

std::string Dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string PercentEncode(std::string_view text, std::string_view plain) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // The unsigned value keeps the shift below in range: byte 0xE9 gives index 14 and then 9,
    // "%E9", where a signed char could give a negative index.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || ch == '-' ||
        ch == '.' || ch == '_' || ch == '~' || plain.find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// `limit` is measured on the escaped output and tested before each character, so the last one is
// written whole and can carry the result past it. With a limit of 4, "abc" followed by ESC gives
// the seven bytes "abc\x1b".
std::string Escape(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size() && out.size() < limit) {
    const auto byte = static_cast<unsigned char>(text[i]);
    char32_t cp = 0;
    // Printable ASCII skips the decoder and leaves cp at 0; the test below keeps that cp from
    // being used.
    const std::size_t length = byte >= 0x20 && byte < 0x7F ? 1 : utf8At(text, i, cp);
    if (length == 0) {
      appendHex(out, "\\x", byte, 2);  // a stray byte
      // Steps over one byte only, so decoding picks up again at the next byte that starts a
      // character.
      ++i;
      continue;
    }
    if (byte >= 0x80 || byte < 0x20 || byte == 0x7F) {
      if (shownEscaped(cp)) {
        if (cp == '\n') {
          out += "\\n";
        } else if (cp == '\r') {
          out += "\\r";
        } else if (cp < 0x80) {
          appendHex(out, "\\x", cp, 2);
        } else if (cp <= 0xFFFF) {
          appendHex(out, "\\u", cp, 4);
        } else {
          appendHex(out, "\\U", cp, 8);
        }
        i += length;
        continue;
      }
    }
    out.append(text.substr(i, length));
    i += length;
  }
  // Input remains only when the limit ended the loop, so text that just fits gets no mark.
  if (i < text.size()) out += "...";
  return out;
}

}  // namespace emulator::util
