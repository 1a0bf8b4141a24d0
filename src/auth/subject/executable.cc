// A subject token printed by a command the credentials file names. The
// command string is split on spaces and tabs and run directly, never through
// a shell, so nothing in it is expanded or quoted. It runs only when
// GOOGLE_EXTERNAL_ACCOUNT_ALLOW_EXECUTABLES=1, in a process group of its own
// that is killed whole past a deadline or when the program is interrupted,
// and its answer may be cached by the command in output_file.
#include "auth/external_account.h"
#include "platform/env.h"
#include "platform/file.h"
#include "platform/json.h"
#include "platform/text.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace auth::internal {
namespace {

using nlohmann::json;
using Clock = platform::Context::Clock;

constexpr long long kDefaultTimeoutMillis = 30'000;
constexpr long long kMinTimeoutMillis = 5'000;
constexpr long long kMaxTimeoutMillis = 120'000;
constexpr std::size_t kMaxOutputBytes = 1u << 20;

constexpr const char* kSamlType = "urn:ietf:params:oauth:token-type:saml2";
constexpr const char* kTokenTypes[] = {"urn:ietf:params:oauth:token-type:jwt",
                                       "urn:ietf:params:oauth:token-type:id_token", kSamlType};

std::vector<std::string> splitCommand(std::string_view command) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while ((at = command.find_first_not_of(" \t", at)) != std::string_view::npos) {
    std::size_t end = command.find_first_of(" \t", at);
    words.emplace_back(command.substr(at, end == std::string_view::npos ? end : end - at));
    at = end;
  }
  return words;
}

// What the command said about itself, kept to one short printable line.
std::string diagnostic(std::string_view text) {
  constexpr std::size_t kMaxBytes = 200;
  std::string out;
  for (char c : text.substr(0, kMaxBytes)) {
    out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c;
  }
  if (text.size() > kMaxBytes) out += "...";
  return out;
}

// A started child leading its own process group. Unless it was seen to
// exit, the whole group is killed and the child reaped: no path out of the
// runner leaves the command, or anything it started, running.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { Kill(); }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  // Its exit status (or 128 + the signal that ended it) once it has exited,
  // nullopt while it runs. When the status cannot be had, the command has
  // not been seen to succeed: an error.
  platform::Result<std::optional<int>> Exited() {
    int status = 0;
    pid_t rc = 0;
    while ((rc = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (rc == 0) return std::optional<int>();
    const int err = errno;
    pid_ = -1;
    if (rc < 0) return platform::Error("waiting for it: " + platform::ErrnoMessage(err));
    return std::optional<int>(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }

 private:
  pid_t pid_;
};

// SIGINT, SIGQUIT, SIGTERM and SIGHUP held while the command runs and read
// from a signalfd instead, so that an interrupt or a quit (Ctrl-C and
// Ctrl-\ reach only the terminal's foreground group, not the command's) can
// end the command's group before it ends the program. A signal the program ignores is not
// held: blocked, it would be queued instead of dropped.
class HeldSignals {
 public:
  HeldSignals() {
    sigemptyset(&held_);
    for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) {
      struct sigaction current = {};
      if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
        sigaddset(&held_, sig);
      }
    }
    if (::pthread_sigmask(SIG_BLOCK, &held_, &previous_) != 0) return;
    blocked_ = true;
    fd_ = platform::Fd(::signalfd(-1, &held_, SFD_CLOEXEC | SFD_NONBLOCK));
  }
  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;
  // One that arrived while held stays pending and ends the program here,
  // once the command (killed and reaped before this runs) is gone.
  ~HeldSignals() {
    if (blocked_) ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  bool ok() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  // The mask the command starts with: the program's own, before holding.
  const sigset_t& previous() const { return previous_; }
  // A held signal that has arrived, or 0.
  int Arrived() const {
    signalfd_siginfo info{};
    ssize_t n = 0;
    while ((n = ::read(fd_.get(), &info, sizeof info)) < 0 && errno == EINTR) {
    }
    return n == static_cast<ssize_t>(sizeof info) ? static_cast<int>(info.ssi_signo) : 0;
  }
  // Ends the program as `sig` would have, what was written kept.
  [[noreturn]] void EndBy(int sig) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::signal(sig, SIG_DFL);
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    blocked_ = false;
    ::raise(sig);
    std::_Exit(128 + sig);  // only when the program's mask held it too
  }

 private:
  sigset_t held_{};
  sigset_t previous_{};
  bool blocked_ = false;
  platform::Fd fd_;
};

struct SpawnActions {
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t actions;
};

struct Finished {
  std::string out;
  int status = 0;
};

enum class Drained { kOpen, kEnded };

// Appends what `fd` holds to `out` without waiting for more; kEnded once
// the writers have all closed it.
platform::Result<Drained> drain(int fd, std::string& out) {
  for (;;) {
    char buffer[4096];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return Drained::kOpen;
    if (n < 0) return platform::Error::FromErrno("reading its output", "", errno);
    if (n == 0) return Drained::kEnded;
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > kMaxOutputBytes)
      return platform::Error("its output exceeds " + platform::ByteSize(kMaxOutputBytes));
  }
}

// Runs argv with `env`, stdin and stderr on /dev/null, collecting stdout.
// Past `deadline` the child is killed and `timeoutMessage` returned.
platform::Result<Finished> run(const std::vector<std::string>& argv,
                               const std::vector<std::string>& env, Clock::time_point deadline,
                               const std::string& timeoutMessage) {
  // With SIGCHLD ignored (a disposition that survives exec, and some CI
  // runners and daemons leave it so) the kernel reaps the child itself and
  // its exit status is lost; the default keeps it for waitpid.
  struct sigaction current = {};
  if (::sigaction(SIGCHLD, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
    struct sigaction byDefault = {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    if (::sigaction(SIGCHLD, &byDefault, nullptr) != 0) {
      return platform::Error::FromErrno("resetting SIGCHLD", "", errno);
    }
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return platform::Error::FromErrno("pipe", "", errno);
  platform::Fd readEnd(fds[0]);
  platform::Fd writeEnd(fds[1]);
  SpawnActions spawn;
  // Nothing of ours reaches the command but the pipe: no connection or file
  // left open without close-on-exec.
  if (int rc = posix_spawn_file_actions_addopen(&spawn.actions, 0, "/dev/null", O_RDONLY, 0) |
               posix_spawn_file_actions_adddup2(&spawn.actions, writeEnd.get(), 1) |
               posix_spawn_file_actions_addopen(&spawn.actions, 2, "/dev/null", O_WRONLY, 0) |
               posix_spawn_file_actions_addclosefrom_np(&spawn.actions, 3);
      rc != 0) {
    return platform::Error("preparing to start it failed");
  }
  std::vector<char*> args, envp;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  for (const std::string& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  HeldSignals signals;
  if (!signals.ok()) return platform::Error::FromErrno("watching for signals", "", errno);
  // Its own process group, so that a timeout kills what it started too; the
  // signals held here are not held in the command.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setsigmask(&attributes, &signals.previous());
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, args[0], &spawn.actions, &attributes, args.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) return platform::Error("starting it: " + platform::ErrnoMessage(rc));
  Child child(pid);
  (void)writeEnd.Close();  // else the pipe never ends, even once all it wrote is read
  if (::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK) != 0) {
    return platform::Error::FromErrno("reading its output", "", errno);
  }
  // Readable once the child has exited. Without pidfds (before Linux 5.3)
  // the wait wakes now and then to ask.
  // (glibc 2.36's <sys/pidfd.h> lacks C linkage for C++, hence syscall.)
  platform::Fd exitFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  constexpr long long kPollMillisWithoutPidfd = 50;

  // Its output is read while it runs, so it never blocks on a full pipe; the
  // run ends when the command exits, with what it wrote by then, even when
  // something it left behind still holds the pipe open.
  Finished finished;
  bool outputOpen = true;
  for (;;) {
    if (int sig = signals.Arrived()) {
      child.Kill();
      signals.EndBy(sig);
    }
    if (outputOpen) {
      auto drained = drain(readEnd.get(), finished.out);
      if (!drained) return std::move(drained).error();
      outputOpen = *drained == Drained::kOpen;
    }
    auto exited = child.Exited();
    if (!exited) return std::move(exited).error();
    if (*exited) {
      if (outputOpen) {
        auto drained = drain(readEnd.get(), finished.out);
        if (!drained) return std::move(drained).error();
      }
      finished.status = **exited;
      return finished;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return platform::Error(timeoutMessage);
    if (!exitFd.valid()) left = std::min<long long>(left, kPollMillisWithoutPidfd);
    pollfd entries[3] = {{exitFd.get(), POLLIN, 0},
                         {outputOpen ? readEnd.get() : -1, POLLIN, 0},
                         {signals.fd(), POLLIN, 0}};
    if (::poll(entries, 3, static_cast<int>(std::min<long long>(left, INT_MAX))) < 0 &&
        errno != EINTR) {
      return platform::Error::FromErrno("poll", "", errno);
    }
  }
}

// The command's answer: {"version": 1, "success": true, "token_type": ...,
// "id_token" or "saml_response": ..., "expiration_time": ...}, or
// {"version": 1, "success": false, "code": ..., "message": ...}.
struct Answer {
  bool success = false;
  std::string subject;
  std::optional<long long> expiration;  // Unix seconds
  std::string failure;                  // "code: message"
};

// Never quotes the text: it holds the token.
platform::Result<Answer> parseAnswer(std::string_view text) {
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return platform::Error("the response is not a JSON object");
  auto version = doc.find("version");
  if (version == doc.end() || !version->is_number_integer()) {
    return platform::Error("the response has no numeric version");
  }
  if (version->get<long long>() != 1) return platform::Error("the response's version is not 1");
  auto success = doc.find("success");
  if (success == doc.end() || !success->is_boolean()) {
    return platform::Error("the response has no boolean success");
  }
  auto string = [&](const char* name) -> std::optional<std::string> {
    auto it = doc.find(name);
    if (it == doc.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
      return std::nullopt;
    }
    return it->get<std::string>();
  };
  Answer answer;
  answer.success = success->get<bool>();
  if (!answer.success) {
    auto code = string("code");
    auto message = string("message");
    if (!code || !message) return platform::Error("the failure response lacks its code or message");
    answer.failure = diagnostic(*code) + ": " + diagnostic(*message);
    return answer;
  }
  auto tokenType = string("token_type");
  if (!tokenType || std::find(std::begin(kTokenTypes), std::end(kTokenTypes), *tokenType) ==
                        std::end(kTokenTypes)) {
    return platform::Error("the response's token_type is not a JWT, ID token or SAML 2.0 type");
  }
  const char* field = *tokenType == kSamlType ? "saml_response" : "id_token";
  auto subject = string(field);
  if (!subject) return platform::Error(std::string("the response has no ") + field);
  answer.subject = std::move(*subject);
  auto expiration = doc.find("expiration_time");
  if (expiration != doc.end()) {
    if (!expiration->is_number_integer())
      return platform::Error("the response's expiration_time is not a number");
    answer.expiration = expiration->get<long long>();
  }
  return answer;
}

class ExecutableSubject final : public SubjectTokenSource {
 public:
  ExecutableSubject(std::vector<std::string> argv, std::chrono::milliseconds timeout,
                    std::string outputFile, std::vector<std::string> extraEnv, SystemNow now)
      : argv_(std::move(argv)),
        timeout_(timeout),
        outputFile_(std::move(outputFile)),
        extraEnv_(std::move(extraEnv)),
        now_(std::move(now)) {}

  platform::Result<std::string> Subject(platform::HttpClient&,
                                        const platform::Context& ctx) override {
    const long long now =
        std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()).count();
    auto cached = Cached(now);
    if (!cached)
      return platform::Error::Wrap("output file " + outputFile_, std::move(cached).error());
    if (*cached) return std::move(**cached);

    const std::string what = "subject token command " + argv_[0];
    Clock::time_point deadline = Clock::now() + timeout_;
    std::string timeoutMessage = "timed out after " + std::to_string(timeout_.count()) + " ms";
    if (ctx.deadline() && *ctx.deadline() < deadline) {
      deadline = *ctx.deadline();
      timeoutMessage = platform::kDeadlineExceeded;
    }
    auto finished = run(argv_, Environment(), deadline, timeoutMessage);
    if (!finished) return platform::Error::Wrap(what, std::move(finished).error());
    auto answer = parseAnswer(finished->out);
    if (answer && !answer->success) {
      return platform::Error::Wrap(what,
                                   platform::Error("it reported failure: " + answer->failure));
    }
    if (finished->status != 0) {
      return platform::Error::Wrap(
          what, platform::Error("it exited with status " + std::to_string(finished->status)));
    }
    if (!answer) return platform::Error::Wrap(what, std::move(answer).error());
    if (!outputFile_.empty() && !answer->expiration) {
      return platform::Error::Wrap(
          what, platform::Error("the response has no expiration_time, which output_file needs"));
    }
    if (answer->expiration && *answer->expiration <= now) {
      return platform::Error::Wrap(what, platform::Error("the response has expired"));
    }
    return std::move(answer->subject);
  }

 private:
  // The subject token from output_file when the command left a successful,
  // unexpired answer there. A missing, empty, expired or failed one means
  // running the command; one that is not an answer at all is an error.
  // A file someone else could have planted or changed (not a regular file,
  // another user's, writable by group or others) is ignored as if absent:
  // its answer would otherwise go to the token exchange unchecked.
  platform::Result<std::optional<std::string>> Cached(long long now) const {
    if (outputFile_.empty()) return std::optional<std::string>();
    struct stat st = {};
    if (::stat(outputFile_.c_str(), &st) != 0 && errno == ENOENT) {
      return std::optional<std::string>();
    }
    auto file = platform::OpenForReading(outputFile_);
    if (!file) return std::move(file).error();
    if (!S_ISREG(file->status.st_mode) || file->status.st_uid != ::geteuid() ||
        (file->status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return std::optional<std::string>();
    }
    auto text = platform::ReadRegularFile(*file, outputFile_, kMaxCredentialFileBytes);
    if (!text) return std::move(text).error();
    if (text->find_first_not_of(" \t\r\n") == std::string::npos)
      return std::optional<std::string>();
    auto answer = parseAnswer(*text);
    if (!answer) return std::move(answer).error();
    if (!answer->success) return std::optional<std::string>();
    if (!answer->expiration) return platform::Error("the response has no expiration_time");
    if (*answer->expiration <= now) return std::optional<std::string>();
    return std::optional<std::string>(std::move(answer->subject));
  }

  // Ours, with what the command is told about the request added.
  std::vector<std::string> Environment() const {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string_view text(*entry);
      std::string_view name = text.substr(0, text.find('='));
      bool replaced = std::any_of(extraEnv_.begin(), extraEnv_.end(), [&](const std::string& e) {
        return e.starts_with(name) && e.size() > name.size() && e[name.size()] == '=';
      });
      if (!replaced) env.emplace_back(text);
    }
    env.insert(env.end(), extraEnv_.begin(), extraEnv_.end());
    return env;
  }

  std::vector<std::string> argv_;
  std::chrono::milliseconds timeout_;
  std::string outputFile_;
  std::vector<std::string> extraEnv_;
  SystemNow now_;
};

}  // namespace

platform::Result<std::unique_ptr<SubjectTokenSource>> NewExecutableSubject(
    const CredentialFile& source, const ExternalAccountInfo& info) {
  auto executable = source.Object("executable");
  if (!executable) return std::move(executable).error();
  const CredentialFile& fields = **executable;
  auto command = fields.Required("command");
  if (!command) return std::move(command).error();
  std::vector<std::string> argv = splitCommand(*command);
  if (argv.empty() || !argv[0].starts_with('/')) {
    return source.Problem(fields.Field("command") + " must start with an absolute path");
  }
  auto timeout = fields.Integer("timeout_millis");
  if (!timeout) return std::move(timeout).error();
  long long millis = timeout->value_or(kDefaultTimeoutMillis);
  if (millis < kMinTimeoutMillis || millis > kMaxTimeoutMillis) {
    return source.Problem(fields.Field("timeout_millis") + " must be from " +
                          std::to_string(kMinTimeoutMillis) + " to " +
                          std::to_string(kMaxTimeoutMillis));
  }
  auto outputFile = fields.Optional("output_file", "");
  if (!outputFile) return std::move(outputFile).error();
  if (!outputFile->empty() && !outputFile->starts_with('/')) {
    return source.Problem(fields.Field("output_file") + " must be an absolute path");
  }
  if (platform::Env("GOOGLE_EXTERNAL_ACCOUNT_ALLOW_EXECUTABLES") != "1") {
    return source.Problem(
        "it names a command to run, which needs GOOGLE_EXTERNAL_ACCOUNT_ALLOW_EXECUTABLES=1");
  }
  std::vector<std::string> env = {"GOOGLE_EXTERNAL_ACCOUNT_AUDIENCE=" + info.audience,
                                  "GOOGLE_EXTERNAL_ACCOUNT_TOKEN_TYPE=" + info.subjectTokenType,
                                  "GOOGLE_EXTERNAL_ACCOUNT_INTERACTIVE=0"};
  if (!info.impersonatedAccount.empty()) {
    env.push_back("GOOGLE_EXTERNAL_ACCOUNT_IMPERSONATED_EMAIL=" + info.impersonatedAccount);
  }
  if (!outputFile->empty()) env.push_back("GOOGLE_EXTERNAL_ACCOUNT_OUTPUT_FILE=" + *outputFile);
  return std::make_unique<ExecutableSubject>(std::move(argv), std::chrono::milliseconds(millis),
                                             std::move(*outputFile), std::move(env), info.now);
}

}  // namespace auth::internal
