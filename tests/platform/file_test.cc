/*
 * Runs the whole-file reader and the atomic writer against a real temporary directory, checking
 * contents, permission bits and exact error messages. The read tests cover sizes up to the byte
 * cap and refuse special files. The write tests also list the directory afterwards, since a stray
 * temporary file would appear beside the target. Permission checks depend on the process-wide
 * umask, so it is changed only through a scoped guard, and the file size limit is lowered only in
 * a child process.
 */
#include "platform/file.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using testing_support::ReadWholeFile;
using testing_support::TempDir;

// Sets the process umask for one scope.
class ScopedUmask {
 public:
  // umask can only be read by setting it: the call installs the new mask and returns the old one,
  // which the destructor puts back.
  explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(saved_); }
  // A copy would restore the saved mask a second time, possibly after another guard had changed
  // it.
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t saved_;
};

// Returns the permission bits together with setuid, setgid and sticky, dropping the file type
// bits. A failed stat gives 0, which matches no mode expected in these tests, so a missing file
// fails the comparison.
mode_t modeOf(const std::string& path) {
  struct stat st = {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Names in `dir`: a leftover temporary file shows up here.
std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

TEST(ReadFile, ReadsWholeFile) {
  std::string big;
  // 251 does not divide a power of two, so the pattern is out of step with buffers of such sizes:
  // a block dropped or read twice would change the contents.
  for (int i = 0; big.size() < 200000; ++i) big += static_cast<char>(i % 251);  // NULs included
  struct Case {
    const char* name;
    std::string contents;
  };
  const Case cases[] = {
      {"empty", ""},
      {"no final newline", "{\"project_id\": \"p\"}"},
      {"larger than one read, binary", big},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = platform::ReadFile(dir.Write("f", c.contents), 1 << 20);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.contents);
  }
}

TEST(ReadFile, ReportsStepPathAndReason) {
  TempDir dir;
  const std::string missing = dir.path() + "/missing.json";
  auto got = platform::ReadFile(missing, 1 << 20);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "open " + missing + ": no such file or directory");

  // Linux lets a directory be opened read-only, which is why the message names the read step and
  // not the open step.
  got = platform::ReadFile(dir.path(), 1 << 20);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "read " + dir.path() + ": is a directory");
}

// Anything but a regular file within the cap is refused at once, naming the
// file and the reason: nothing blocks on a FIFO, nothing reads /dev/zero.
TEST(ReadFile, RefusesWhatIsNotARegularFileWithinTheCap) {
  TempDir dir;
  const std::string fifo = dir.path() + "/fifo";
  // A plain open for reading on a FIFO waits for a writer, and none ever comes here, so a reader
  // that blocked would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string socketPath = dir.path() + "/sock";
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
  // Binding creates the socket's entry in the file system. Opening that entry as a file fails with
  // ENXIO, so its case expects the open step and "no such device or address".
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string full = dir.Write("full", std::string(100, 'x'));
  struct Case {
    std::string path;
    std::size_t maxBytes;
    std::string expected;  // after the path and ": "
  };
  // The caps of 99 and 64 are both below the 100 bytes in the file and appear in plain bytes,
  // while 1 << 10 is 1024 and appears as 1 KiB.
  const Case cases[] = {
      {fifo, 1 << 20, "read " + fifo + ": is a FIFO, not a regular file"},
      {"/dev/zero", 1 << 20, "read /dev/zero: is a character device, not a regular file"},
      {"/dev/null", 1 << 20, "read /dev/null: is a character device, not a regular file"},
      {dir.path(), 1 << 20, "read " + dir.path() + ": is a directory"},
      {socketPath, 1 << 20, "open " + socketPath + ": no such device or address"},
      {full, 99, "read " + full + ": larger than 99 bytes"},
      {full, 64, "read " + full + ": larger than 64 bytes"},
      // A file whose size fstat does not know is held to the cap while read.
      {"/proc/self/maps", 1 << 10, "read /proc/self/maps: larger than 1 KiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = platform::ReadFile(c.path, c.maxBytes);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.expected);
  }
  ::close(sock);
  // The cap is inclusive: 100 bytes pass with a cap of 100, though the same file was refused at
  // 99.
  auto exact = platform::ReadFile(full, 100);
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->size(), 100u);
  auto atCap = platform::ReadFile(dir.Write("four", std::string(4 << 20, 'x')), 4u << 20);
  EXPECT_TRUE(atCap) << atCap.error().message();
}

TEST(WriteFileAtomic, NewFileGets0644LessUmask) {
  struct Case {
    mode_t umask;
    mode_t want;
  };
  // The wanted mode is 0644 with the umask bits cleared: 027 removes group write and all bits for
  // others, giving 0640, and 0222 removes the owner's write bit, giving 0444. A umask of 0 still
  // gives 0644, not 0666.
  const Case cases[] = {{022, 0644}, {077, 0600}, {027, 0640}, {0, 0644}, {0222, 0444}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "umask " << std::oct << c.umask);
    TempDir dir;
    const std::string path = dir.path() + "/cfg.json";
    {
      // The directory is made before the mask changes and the checks run after it is restored, so
      // only the write under test sees this umask.
      ScopedUmask mask(c.umask);
      auto done = platform::WriteFileAtomic(path, "{}\n");
      ASSERT_TRUE(done) << done.error().message();
    }
    EXPECT_EQ(modeOf(path), c.want);
    EXPECT_EQ(ReadWholeFile(path), "{}\n");
    EXPECT_EQ(entries(dir.path()), std::set<std::string>{"cfg.json"});
  }
}

TEST(WriteFileAtomic, ReplacesExistingFileKeepingItsMode) {
  // None of these modes is 0644, so a replacement that got the mode of a new file would be
  // noticed.
  for (mode_t mode : {0600, 0640, 0755}) {
    SCOPED_TRACE(testing::Message() << "mode " << std::oct << mode);
    TempDir dir;
    // The old body is longer than the new one, so overwriting without truncation would leave a
    // visible tail.
    const std::string path = dir.Write("cfg.json", "a much longer old body\n");
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    ScopedUmask mask(022);
    auto done = platform::WriteFileAtomic(path, "new");
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(ReadWholeFile(path), "new");
    EXPECT_EQ(modeOf(path), mode);
    EXPECT_EQ(entries(dir.path()), std::set<std::string>{"cfg.json"});
  }
}

TEST(WriteFileAtomic, EmptyContents) {
  TempDir dir;
  const std::string path = dir.Write("cfg.json", "old");
  auto done = platform::WriteFileAtomic(path, "");
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(ReadWholeFile(path), "");
}

TEST(WriteFileAtomic, FailsWithoutLeavingFiles) {
  TempDir dir;
  // The expected message names the path the caller asked for, not the name of any temporary file.
  const std::string missingParent = dir.path() + "/nope/cfg.json";
  auto done = platform::WriteFileAtomic(missingParent, "{}");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "open " + missingParent + ": no such file or directory");

  const std::string directory = dir.path() + "/sub";
  std::filesystem::create_directory(directory);
  done = platform::WriteFileAtomic(directory, "{}");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "open " + directory + ": is a directory");

  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"sub"});
  // The target directory is checked as well as its parent, because a temporary file could be left
  // in either.
  EXPECT_TRUE(entries(directory).empty());
}

// A write that fails half-way (here: the file size limit) must remove the
// temporary file and leave the old file as it was. The limit is set in a
// child process so it cannot touch the rest of the tests.
[[noreturn]] void writeOverSizeLimit(const std::string& path) {
  std::signal(SIGXFSZ, SIG_IGN);  // get EFBIG instead of being killed
  // 4096 bytes is far below the 1 MiB written next, so the limit is reached part of the way
  // through the contents.
  struct rlimit limit = {4096, 4096};
  ::setrlimit(RLIMIT_FSIZE, &limit);
  auto done = platform::WriteFileAtomic(path, std::string(1 << 20, 'x'));
  std::fprintf(stderr, "%s\n", done ? "written" : done.error().message().c_str());
  // Status 3 marks the expected failure, and a write that succeeded would exit with 0 and fail the
  // test. std::exit does not unwind the stack, so the child does not run the destructor of the
  // caller's TempDir and the parent can still inspect the directory.
  std::exit(done ? 0 : 3);
}

// GoogleTest runs suites whose names end in DeathTest before the others, which keeps forking away
// from threads that other tests might start.
TEST(WriteFileAtomicDeathTest, FailedWriteRemovesTemporaryFile) {
  TempDir dir;
  const std::string path = dir.Write("cfg.json", "old body");
  // The last argument is matched as a regular expression against the child's stderr, so a dot in
  // the path matches any character.
  EXPECT_EXIT(writeOverSizeLimit(path), testing::ExitedWithCode(3),
              "write " + path + ": file too large");
  EXPECT_EQ(ReadWholeFile(path), "old body");
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"cfg.json"});
}

}  // namespace
