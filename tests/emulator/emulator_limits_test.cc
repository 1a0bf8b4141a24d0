// What one local client can take from the emulator, each case fed what once
// broke it: a body past the limit however it is framed, connections that
// send slowly or sit idle, a request addressed to another host or sent by a
// web page of another origin, a body that is not JSON; and that stopping is
// never held up by a client in the middle of a request.
#include "emulator/emulator.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using emulator::Emulator;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kConnections = "/v2/projects/proj-p/locations/global/connections";

// A client socket on the emulator's port, speaking raw bytes.
class RawClient {
 public:
  explicit RawClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  // False once the emulator has closed or reset the connection.
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Everything until the emulator closes the connection, or until `bound`.
  std::string ReadUntilClosed(std::chrono::milliseconds bound, bool* closed = nullptr) {
    std::string text;
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        if (closed != nullptr) *closed = true;
        return text;
      }
      text.append(buf, static_cast<std::size_t>(n));
    }
    if (closed != nullptr) *closed = false;
    return text;
  }

 private:
  int fd_;
  bool connected_ = false;
};

int statusOf(const std::string& response) {
  if (!response.starts_with("HTTP/1.1 ") || response.size() < 12) return -1;
  return std::stoi(response.substr(9, 3));
}

// The Google error status a response carries, or "".
std::string errorStatus(const std::string& response) {
  auto at = response.find("\r\n\r\n");
  json body =
      at == std::string::npos ? json() : json::parse(response.substr(at + 4), nullptr, false);
  return body.is_object() ? body.value("/error/status"_json_pointer, "") : "";
}

// The finding: a chunked body skipped the 1 MiB limit and was read whole.
// Each is refused once the limit is passed, before the client has sent
// it all, and leaves nothing in the record of requests.
TEST(EmulatorLimits, BodiesPastTheLimitAreRefusedEarly) {
  struct Case {
    const char* name;
    std::string head;
    bool chunked;
  };
  const std::string post = std::string("POST ") + kConnections +
                           "?connectionId=c HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           "Content-Type: application/json\r\n";
  const Case cases[] = {
      {"chunked", post + "Transfer-Encoding: chunked\r\n\r\n", true},
      {"Content-Length", post + "Content-Length: 104857600\r\n\r\n", false},
      {"chunked DELETE",
       std::string("DELETE ") + kConnections +
           "/c HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           "Transfer-Encoding: chunked\r\n\r\n",
       true},
  };
  constexpr std::size_t kTotal = 100u << 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Emulator emu;
    ASSERT_TRUE(emu.ok()) << emu.error();
    RawClient client(emu.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send(c.head));
    std::atomic<std::size_t> sent = 0;
    std::thread sender([&] {
      const std::string chunk(64 << 10, 'a');
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
      const std::string framed = c.chunked ? size + chunk + "\r\n" : chunk;
      while (sent < kTotal && client.Send(framed)) sent += chunk.size();
    });
    bool closed = false;
    std::string response = client.ReadUntilClosed(60s, &closed);
    sender.join();
    EXPECT_TRUE(closed) << "the connection stays open";
    EXPECT_EQ(statusOf(response), 400) << response.substr(0, 200);
    EXPECT_EQ(errorStatus(response), "INVALID_ARGUMENT") << response.substr(0, 600);
    EXPECT_LT(sent.load(), kTotal) << "the whole body was read";
    EXPECT_TRUE(emu.requests().empty());
    EXPECT_TRUE(emu.ConnectionNames().empty());
  }
}

TEST(EmulatorLimits, BodiesWhereTheMethodTakesNoneAreRefused) {
  Emulator emu;
  ASSERT_TRUE(emu.ok()) << emu.error();
  for (const char* framing : {"Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
                              "Content-Length: 5\r\n\r\nhello"}) {
    SCOPED_TRACE(framing);
    RawClient client(emu.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send(std::string("GET ") + kConnections +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + framing));
    std::string response = client.ReadUntilClosed(30s);
    EXPECT_EQ(statusOf(response), 400) << response;
  }
}

// Ten connections sending a header byte now and then kept every worker:
// a normal GET then timed out. It must be answered while they dribble.
TEST(EmulatorLimits, SlowClientsLeaveWorkersForOthers) {
  Emulator emu;
  ASSERT_TRUE(emu.ok()) << emu.error();
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 10; ++i) {
    slow.push_back(std::make_unique<RawClient>(emu.port()));
    ASSERT_TRUE(slow.back()->connected());
    ASSERT_TRUE(slow.back()->Send("GET / HTTP/1.1\r\nX-Slow: "));
  }
  std::atomic<bool> done = false;
  std::thread dribble([&] {
    while (!done) {
      for (auto& client : slow) client->Send("a");
      std::this_thread::sleep_for(200ms);
    }
  });
  httplib::Client client(emu.url());
  client.set_connection_timeout(5);
  client.set_read_timeout(5);
  for (int i = 0; i < 3; ++i) {
    auto r = client.Get(kConnections);
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200);
  }
  done = true;
  dribble.join();
}

// A whole request has a deadline, however slowly its bytes come; an idle
// kept-alive connection is closed; a request being handled (held by a
// fault past the deadline) is not cut.
TEST(EmulatorLimits, DeadlinesCloseSlowAndIdleConnections) {
  emulator::Options options;
  options.requestDeadline = 500ms;
  struct Case {
    const char* name;
    std::string head;
    std::string drip;  // sent again and again after the head
  };
  const Case cases[] = {
      {"headers", "GET / HTTP/1.1\r\nX-Slow: ", "a"},
      {"body",
       std::string("POST ") + kConnections +
           "?connectionId=c HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           "Content-Length: 1000000\r\n\r\n",
       " "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Emulator emu(options);
    ASSERT_TRUE(emu.ok()) << emu.error();
    RawClient client(emu.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send(c.head));
    bool closed = false;
    // A bounded wait: a deadline that never comes fails the test.
    for (int i = 0; i < 600 && !closed; ++i) {
      closed = !client.Send(c.drip);
      if (!closed) client.ReadUntilClosed(50ms, &closed);
    }
    EXPECT_TRUE(closed) << "the slow connection is still open";
    EXPECT_TRUE(emu.ConnectionNames().empty());
  }

  Emulator emu(options);
  ASSERT_TRUE(emu.ok()) << emu.error();
  {
    SCOPED_TRACE("idle after an answer");
    RawClient client(emu.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(
        client.Send(std::string("GET ") + kConnections + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    bool closed = false;
    std::string response = client.ReadUntilClosed(30s, &closed);
    EXPECT_EQ(statusOf(response), 200) << response;
    EXPECT_TRUE(closed);
  }
  {
    SCOPED_TRACE("held past the deadline");
    emu.AddFault(emulator::Fault::Hold().On("/connections"));
    std::thread release([&] {
      if (emu.WaitForHeld(1, 30s)) {
        // Past the deadline, the request still being handled.
        std::this_thread::sleep_for(options.requestDeadline * 3);
        emu.ReleaseHeld();
      }
    });
    httplib::Client client(emu.url());
    auto r = client.Get(kConnections);
    release.join();
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200);
  }
}

// Stopping shuts every connection, mid-header or mid-body, so that it
// returns at once (a bounded wait fails the test on a hang).
TEST(EmulatorLimits, StopIsNotHeldUpByClients) {
  auto emu = std::make_unique<Emulator>();
  ASSERT_TRUE(emu->ok()) << emu->error();
  RawClient header(emu->port()), body(emu->port());
  ASSERT_TRUE(header.connected() && body.connected());
  ASSERT_TRUE(header.Send("GET / HTTP/1.1\r\nX-Slow: a"));
  ASSERT_TRUE(body.Send(std::string("POST ") + kConnections +
                        "?connectionId=c HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                        "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{"));
  std::this_thread::sleep_for(100ms);  // both reach a worker
  auto stopped = std::async(std::launch::async, [&] { emu->Stop(); });
  ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready) << "Stop() hangs";
}

TEST(EmulatorLimits, OnlyLoopbackHostsAreLoopback) {
  struct Case {
    const char* host;
    bool loopback;
  };
  const Case cases[] = {
      {"localhost", true},
      {"LocalHost:8080", true},
      {"localhost.", true},
      {"127.0.0.1", true},
      {"127.0.0.1:443", true},
      {"127.9.8.7:1", true},
      {"[::1]", true},
      {"[::1]:8443", true},
      {"[0:0:0:0:0:0:0:1]:80", true},
      {"", false},
      {"rebind.attacker.example", false},
      {"127.0.0.1.nip.io", false},
      {"localhost.attacker.example", false},
      {"10.0.0.1", false},
      {"0.0.0.0", false},
      {"[::]:80", false},
      {"[::2]", false},
      {"::1", false},
      {"127.0.0.1:", false},
      {"127.0.0.1:80x", false},
      {"[::1]x", false},
      {"127.1", false},
      {"localhost:80:80", false},
      {"[::ffff:10.0.0.1]", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(emulator::IsLoopbackHost(c.host), c.loopback) << '"' << c.host << '"';
}

// DNS rebinding let a web page reach the emulator under the page's own
// name, and a cross-site text/plain POST created a connection. Each is
// refused with a Google error body, and nothing is created.
TEST(EmulatorLimits, RequestsAWebPageCouldSendAreRefused) {
  Emulator emu;
  ASSERT_TRUE(emu.ok()) << emu.error();
  const std::string create = std::string(kConnections) + "?connectionId=c";
  const std::string body = R"({"githubConfig": {}})";
  struct Case {
    const char* name;
    httplib::Headers headers;
    const char* contentType;  // nullptr: a request without a body
    int status;
  };
  const Case cases[] = {
      {"foreign Host", {{"Host", "rebind.attacker.example"}}, "application/json", 403},
      {"foreign Host with the port", {{"Host", "rebind.attacker.example:8080"}}, nullptr, 403},
      {"foreign Origin", {{"Origin", "https://attacker.example"}}, "application/json", 403},
      {"opaque Origin", {{"Origin", "null"}}, "application/json", 403},
      {"text/plain", {}, "text/plain", 400},
      {"text/plain with a charset", {}, "text/plain;charset=UTF-8", 400},
      {"a form", {}, "application/x-www-form-urlencoded", 400},
      {"multipart", {}, "multipart/form-data; boundary=x", 400},
      {"no Content-Type", {}, "", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Client client(emu.url());
    httplib::Request req;
    req.method = "POST";
    req.path = create;
    req.headers = c.headers;
    if (c.contentType != nullptr) {
      req.body = body;
      if (*c.contentType != '\0') req.set_header("Content-Type", c.contentType);
    }
    auto r = client.send(req);
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, c.status) << r->body;
    EXPECT_EQ(json::parse(r->body, nullptr, false)["error"]["code"], c.status) << r->body;
    EXPECT_TRUE(emu.ConnectionNames().empty());
  }
  // What clients send passes: a loopback page's origin, a JSON body with
  // parameters, and the OAuth form of the token endpoint.
  httplib::Client client(emu.url());
  auto local = client.Get(kConnections, {{"Host", "localhost:1"}, {"Origin", "http://[::1]:3000"}});
  ASSERT_TRUE(local);
  EXPECT_EQ(local->status, 200) << local->body;
  auto created = client.Post(create, body, "application/json; charset=utf-8");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->status, 200) << created->body;
  auto token = client.Post("/token", "grant_type=refresh_token&client_id=c&refresh_token=r",
                           "application/x-www-form-urlencoded");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->status, 200) << token->body;
}

}  // namespace
