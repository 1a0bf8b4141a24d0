// Runs a program to completion with a given environment and captures its
// streams and exit status, for tests that drive the real binaries.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace testing_support {

struct RunResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128+signal
  int signal = 0;   // the signal that ended it; 0 when it exited
};

// `env` is the whole environment of the child: nothing is inherited.
RunResult RunBinary(const std::string& path, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env,
                    const std::string& stdinText = "");

// A child started without waiting, for tests that look at it while it runs
// (its /proc entry, say). Wait() then collects it as RunBinary would; a child
// never waited for is killed (by its PID) and reaped by the destructor.
class SpawnedBinary {
 public:
  SpawnedBinary(int pid, int outFd, int errFd) : pid_(pid), outFd_(outFd), errFd_(errFd) {}
  SpawnedBinary(const SpawnedBinary&) = delete;
  SpawnedBinary& operator=(const SpawnedBinary&) = delete;
  ~SpawnedBinary();
  int pid() const { return pid_; }
  // The next line of stdout without its newline, read while the child runs;
  // what is left at the end when the child closes stdout first. Wait() then
  // collects only what comes after it.
  std::string ReadOutLine();
  // Whether the child has ended, without reaping it: Wait() still collects it.
  bool HasExited() const;
  // Reads both streams to their end, then reaps the child. Once only.
  RunResult Wait();

 private:
  int pid_;
  int outFd_;
  int errFd_;
};

// Like RunBinary, with an empty stdin, but returns as soon as the child runs.
std::unique_ptr<SpawnedBinary> SpawnBinary(const std::string& path,
                                           const std::vector<std::string>& args,
                                           const std::map<std::string, std::string>& env);

// An environment for the tool: PATH and HOME=`home`, nothing that could
// name credentials, an endpoint or a proxy.
std::map<std::string, std::string> CleanEnv(const std::string& home);

// Replaces each leading "YYYY/MM/DD HH:MM:SS " of a line with "<ts> ".
std::string MaskTimestamps(const std::string& text);

}  // namespace testing_support
