// One table row of an end-to-end test of connwright, and the runner that
// sets it up, runs the binary against the harness's emulator and checks
// every expectation the row states: streams, exit status, requests sent.
#pragma once

#include "emulator/emulator.h"
#include "tests/support/cli.h"
#include "tests/support/fake_server.h"
#include "tests/support/run_binary.h"

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

// "METHOD target" of every request the emulator received, oldest first.
std::vector<std::string> Sent(const emulator::Emulator& emu);

// Replaces each "{key}" in `text` with its value.
std::string Fill(std::string text, const std::map<std::string, std::string>& values);

// Every Cloud Build request carried exactly this bearer token.
void ExpectBearerOnApiRequests(const emulator::Emulator& emu, const std::string& token);

// A Cloud Build request as a row expects it.
struct SentRequest {
  std::string method = {};
  std::string path = {};                  // raw, without the query
  std::optional<std::string> query = {};  // raw, without "?"; unchecked when unset
  // "": no body; otherwise JSON, compared as a value. Unchecked when unset.
  std::optional<std::string> body = {};
};

// Every member has an initializer, so a row names only what it needs, in
// this order. Texts may hold "{key}" placeholders, filled before use:
// {home}, {config} (the path `config` is written to), {emu} (the emulator's
// URL), {token_url}, {metadata} (the emulator as GCE_METADATA_HOST), {bin}
// (the binary), {proxy} (when proxyUnused), {service} (the fake service's
// URL), each file of `files` by its name, and the runner's own values. An
// optional list is written in double braces: .sent = {{"GET /x"}}.
struct CliCase {
  std::string name = {};
  // What the run is given.
  std::vector<std::string> args = {};
  std::map<std::string, std::string> env = {};  // set for this run only
  std::optional<std::string> config = {};       // written to {config}; read back unchanged
  // Written to {home}/adc.json, which GOOGLE_APPLICATION_CREDENTIALS then
  // names, when not empty.
  std::string credentials = {};
  std::map<std::string, std::string> files = {};  // written to {home}/NAME, then known as {NAME}
  std::vector<std::string> connections = {};      // JSON of connections the emulator holds
  std::vector<emulator::Fault> faults = {};       // added in order
  std::function<void(CliHarness&)> setUp = {};    // anything else, last before the run
  // A fake Cloud Build service, {service}, whose routes this sets; a run goes
  // to it when `env` says so.
  std::function<void(httplib::Server&)> service = {};
  // When set, the binary is spawned and this looks at it while it runs; the
  // run then ends as any other.
  std::function<void(CliHarness&, SpawnedBinary&)> whileRunning = {};
  // What must come of it. An unset stream is not compared whole.
  std::optional<std::string> out = {};
  std::optional<std::string> err = {};  // after errMasks
  // Library text in stderr replaced by "<library>" before `err` is compared:
  // MaskLibraryText's `before` and `after`.
  std::vector<std::pair<std::string, std::string>> errMasks = {};
  std::string outEnds = {};              // stdout ends with it
  std::string errEnds = {};              // stderr ends with it
  std::vector<std::string> outHas = {};  // each in stdout
  std::vector<std::string> errHas = {};  // each in stderr
  int status = 0;
  std::vector<std::string> shown = {};                // each in stdout or stderr
  std::vector<std::string> hidden = {};               // none in either stream
  std::optional<std::vector<std::string>> sent = {};  // as Sent() has them
  bool sendsNothing = false;                          // the emulator heard no request at all
  std::optional<std::vector<SentRequest>> api = {};   // the requests under /v2/, in order
  std::optional<std::size_t> requests = {};           // how many the emulator heard
  std::optional<std::size_t> serviceRequests = {};    // how many the fake service heard
  std::string bearer = {};   // every /v2/ request carried it, when not empty
  bool proxyUnused = false;  // a recording proxy runs as {proxy} and hears nothing
  // Anything more to check, after the rest.
  std::function<void(const RunResult&, CliHarness&)> check = {};
};

// Runs `c` in `h` and checks it; `values` add to the placeholders. The
// emulator's record is cleared just before the run, and the environment
// is restored after it, so rows may share a harness.
RunResult RunCase(CliHarness& h, const CliCase& c,
                  const std::map<std::string, std::string>& values = {});

// Runs `c` in a harness of its own, which `prepare` sets up first.
void RunCase(const CliCase& c, const std::function<void(CliHarness&)>& prepare = {});

}  // namespace testing_support
