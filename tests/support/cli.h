// Drives the real connwright binary against an in-process emulator: a clean
// environment (HOME in a temp dir, no credentials, no proxy), the emulator as
// the Cloud Build endpoint, and the streams captured with timestamps masked.
#pragma once

#include "emulator/emulator.h"
#include "run_binary.h"
#include "temp_dir.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace testing_support {

// A token that must never appear in any output of the tool.
inline constexpr const char* kCanaryToken = "ya29.canary-token-c4n4ry";

class CliHarness {
 public:
  explicit CliHarness(emulator::Options options = {});

  emulator::Emulator& emu() { return emu_; }
  const TempDir& home() const { return home_; }
  // The environment every run gets; tests may add to or remove from it.
  std::map<std::string, std::string>& env() { return env_; }

  // Runs connwright with `args`; stderr has its timestamps masked as "<ts> ".
  // Fails the current test when the canary token shows up in either stream.
  RunResult Run(const std::vector<std::string>& args);
  // The same run in two halves, for a test that looks at the process while
  // it runs: Spawn starts it, Collect waits for it and checks and masks as
  // Run does.
  std::unique_ptr<SpawnedBinary> Spawn(const std::vector<std::string>& args);
  RunResult Collect(SpawnedBinary& child);

 private:
  static RunResult checked(RunResult r);

  emulator::Emulator emu_;
  TempDir home_;
  std::map<std::string, std::string> env_;
};

}  // namespace testing_support
