// A real HTTP server on 127.0.0.1 for tests: serves on a thread that is joined,
// records every request as the emulator does, and can be told to misbehave.
#pragma once

#include "emulator/emulator.h"

#include <httplib.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

using emulator::RecordedRequest;

class FakeServer {
 public:
  FakeServer();
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  httplib::Server& routes() { return server_; }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<RecordedRequest> requests() const;

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<RecordedRequest> requests_;
};

// A port on 127.0.0.1 that nothing listens on (bound, then closed).
int ClosedPort();

// Binds `server` to a free port on 127.0.0.1 and serves it on `thread` until
// server.stop(); returns the port once the server runs. Throws
// std::runtime_error at once when it cannot listen (the test fails, naming
// why), rather than waiting for ever for a server that will never run.
int ServeOnLoopback(httplib::Server& server, std::thread& thread);

}  // namespace testing_support
