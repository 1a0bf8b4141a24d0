/*
 * Starts a child with its three standard streams on pipes, gathers its output and turns its wait
 * status into a RunResult. RunBinary and SpawnBinary share spawnChild; the first collects at once,
 * while the second hands the PID and read ends to a SpawnedBinary, whose Wait does the same
 * collecting later. Whoever holds the PID must reap it exactly once, and a `pid_` of -1 records
 * that this has been done. The remaining functions prepare the child's environment and make its
 * logs comparable.
 */
#include "run_binary.h"

#include "fake_server.h"

#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace testing_support {

namespace {

// A started child and our ends of its pipes; `in` is its stdin's write end.
struct Child {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
  int in = -1;
};

Child spawnChild(const std::string& path, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env) {
  int outPipe[2], errPipe[2], inPipe[2];
  // Close-on-exec keeps the original pipe ends out of the child, which gets just the dup2 copies
  // on 0, 1 and 2. If it inherited the write end of its own stdin, it would never read an end of
  // file there.
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0 ||
      ::pipe2(inPipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);

  std::vector<std::string> argvStore{path};
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(argvStore.size() + 1);
  // These pointers reach into argvStore, so it must be complete before they are taken and
  // unchanged until the spawn; the same holds for envStore.
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  envStore.reserve(env.size());
  for (const auto& [k, v] : env) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  envp.reserve(envStore.size() + 1);
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  // The path is used as given, with no PATH search, and failure comes back as the return value.
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  // The child's ends are closed here whether or not the spawn worked: while the parent held a
  // write end of stdout or stderr, collect would never see that stream end.
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  ::close(inPipe[0]);
  if (rc != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    ::close(inPipe[1]);
    throw std::runtime_error("posix_spawn failed for " + path);
  }
  return Child{pid, outPipe[0], errPipe[0], inPipe[1]};
}

// Reads both streams to their end, closes them and reaps the child.
RunResult collect(pid_t pid, int outFd, int errFd) {
  RunResult result;
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  // Both pipes are drained together, because a child blocked on a full stderr pipe would never
  // finish the stdout we were waiting for. Any descendant that keeps a stream open also keeps this
  // loop going.
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so an ended stream no longer wakes the loop.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (const pollfd& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // An exit with 3 gives status 3 and signal 0; death by SIGKILL (9) gives status 137 and signal
  // 9.
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  result.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
  return result;
}

}  // namespace

RunResult RunBinary(const std::string& path, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env, const std::string& stdinText) {
  Child child = spawnChild(path, args, env);
  // A tiny stdin fits the pipe buffer; the tool never reads it anyway.
  if (!stdinText.empty()) {
    ssize_t ignored = ::write(child.in, stdinText.data(), stdinText.size());
    (void)ignored;
  }
  ::close(child.in);
  return collect(child.pid, child.out, child.err);
}

std::unique_ptr<SpawnedBinary> SpawnBinary(const std::string& path,
                                           const std::vector<std::string>& args,
                                           const std::map<std::string, std::string>& env) {
  Child child = spawnChild(path, args, env);
  ::close(child.in);
  return std::make_unique<SpawnedBinary>(child.pid, child.out, child.err);
}

std::string SpawnedBinary::ReadOutLine() {
  std::string line;
  char c = 0;
  for (;;) {
    // Reading single bytes leaves everything after the newline in the pipe, where Wait will find
    // it.
    const ssize_t n = ::read(outFd_, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // An end of file or an error returns what was read so far, so an empty result may be an empty
    // line or the end.
    if (n != 1 || c == '\n') return line;
    line += c;
  }
}

bool SpawnedBinary::HasExited() const {
  if (pid_ <= 0) return true;
  // With WNOHANG, waitid also returns 0 while the child still runs, and the zeroed si_pid tells
  // that apart. WNOWAIT leaves the child to be reaped later.
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid_;
}

RunResult SpawnedBinary::Wait() {
  if (pid_ <= 0) throw std::logic_error("SpawnedBinary::Wait called twice");
  RunResult result = collect(pid_, outFd_, errFd_);
  // collect has closed the descriptors and reaped the child; without this mark the destructor
  // would close them again and kill a PID that may by then belong to another process.
  pid_ = -1;
  return result;
}

SpawnedBinary::~SpawnedBinary() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::close(outFd_);
  ::close(errFd_);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

std::map<std::string, std::string> CleanEnv(const std::string& home) {
  std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"}, {"HOME", home}, {"TZ", "UTC"}};
  // Sanitizer settings pass through so the child is checked like the tests.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) env[name] = v;
  }
  // On a Google Compute Engine VM the tool would ask the real metadata server
  // when it finds no credentials; point it at a closed loopback port instead,
  // so a test can fail there but never send anything off the machine.
  std::ifstream product("/sys/class/dmi/id/product_name");
  std::string vendor;
  if (product >> vendor && vendor.rfind("Google", 0) == 0) {
    env["GCE_METADATA_HOST"] = "127.0.0.1:" + std::to_string(ClosedPort());
  }
  return env;
}

std::string MaskTimestamps(const std::string& text) {
  // "2026/12/16 03:33:41 " is 20 characters.
  static constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    // The newline belongs to the line, so it is copied through; a last line without one works too.
    std::size_t lineEnd = end == std::string::npos ? text.size() : end + 1;
    std::string_view line(text.data() + pos, lineEnd - pos);
    bool stamped = line.size() >= kShape.size();
    // In the shape "d" stands for a digit and other characters for themselves: "2026/12/16
    // 03:33:41 hi" becomes "<ts> hi", and a line under 20 characters is left as it is.
    for (std::size_t i = 0; stamped && i < kShape.size(); ++i) {
      char c = line[i];
      stamped =
          kShape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(c)) != 0 : c == kShape[i];
    }
    if (stamped) {
      out += "<ts> ";
      out += line.substr(kShape.size());
    } else {
      out += line;
    }
    pos = lineEnd;
  }
  return out;
}

}  // namespace testing_support
