#include "fake_server.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace testing_support {

FakeServer::FakeServer() {
  server_.set_keep_alive_max_count(1);  // else stop() waits out keep-alive
  // Recorded before the reply is written: a logger runs after it, when the
  // client may already hold the answer and look for the request.
  server_.set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    RecordedRequest r;
    r.method = req.method;
    r.target = req.target;
    const auto q = req.target.find('?');
    r.path = req.target.substr(0, q);
    if (q != std::string::npos) r.query = req.target.substr(q + 1);
    // Sorted by name, as the multimap holds them.
    r.headers.assign(req.headers.begin(), req.headers.end());
    r.body = req.body;
    r.remotePort = req.remote_port;
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(r));
  });
  port_ = ServeOnLoopback(server_, thread_);
}

FakeServer::~FakeServer() {
  server_.stop();
  thread_.join();
}

std::vector<RecordedRequest> FakeServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;  // see below
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  ::close(fd);
  // Port 0 is never listened on either, so a failure still gives a closed port.
  return bound ? ntohs(addr.sin_port) : 0;
}

int ServeOnLoopback(httplib::Server& server, std::thread& thread) {
  errno = 0;
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    const int err = errno;
    throw std::runtime_error("the test server cannot listen on 127.0.0.1" +
                             (!server.is_valid() ? std::string(" (its set-up failed)")
                              : err != 0         ? ": " + std::string(std::strerror(err))
                                                 : std::string()));
  }
  auto returned = std::make_shared<std::atomic<bool>>(false);
  thread = std::thread([&server, returned] {
    server.listen_after_bind();
    *returned = true;
  });
  // listen_after_bind may return before the server ever runs: then it never
  // will, and stop() before it runs would be lost.
  while (!server.is_running() && !*returned) std::this_thread::yield();
  if (*returned && !server.is_running()) {
    thread.join();
    throw std::runtime_error("the test server on 127.0.0.1:" + std::to_string(port) +
                             " stopped at once");
  }
  return port;
}

}  // namespace testing_support
