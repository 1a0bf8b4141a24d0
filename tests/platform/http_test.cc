#include "platform/http.h"

#include "platform/percent.h"
#include "platform/redact.h"
#include "platform/status_error.h"
#include "platform/trust.h"
#include "platform/url.h"
#include "tests/support/fake_server.h"
#include "tests/support/library_text.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certs.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace platform {
namespace {

using testing_support::FakeServer;
using testing_support::RecordedRequest;
using testing_support::ScopedEnv;
using testing_support::TempDir;

HttpClient newClient() {
  auto client = HttpClient::Create();
  if (!client) {
    ADD_FAILURE() << client.error().message();
    std::abort();
  }
  return std::move(*client);
}

std::string errorOf(const Result<HttpResponse>& result) {
  return result ? "(no error, status " + std::to_string(result->status) + ")"
                : result.error().message();
}

// Every test talks to loopback only: a proxy from the caller's environment
// must not capture those requests.
class HttpTest : public ::testing::Test {
 protected:
  HttpTest() {
    for (const char* name :
         {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy",
          "NO_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR", "CLOUDSDK_CORE_CUSTOM_CA_CERTS_FILE"}) {
      env_.Set(name, std::nullopt);
    }
  }
  ~HttpTest() override { SetSystemCertDirForTesting(""); }
  ScopedEnv env_;
};

// Holds a handler until the test lets it go: a reply slower than any deadline
// without a sleep. Declared after the server, so it opens before the server
// stops and the server's thread can finish.
class Gate {
 public:
  ~Gate() { Open(); }
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

void answerOk(const httplib::Request&, httplib::Response& res) {
  res.set_content("ok", "text/plain");
}

void routeAll(httplib::Server& server, const httplib::Server::Handler& handler) {
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Delete(".*", handler);
  server.Patch(".*", handler);
}

// The rows run in order on one client, each unlike the one before, so an
// option left over from an earlier request (a POST body, a custom method)
// would show up in a later one.
TEST_F(HttpTest, SendsExactlyWhatWasAsked) {
  FakeServer server;
  routeAll(server.routes(), answerOk);
  const std::string big(2 << 20, 'b');  // curl asks for 100-continue above 1 MiB unless told not to
  struct Case {
    const char* name;
    const char* method;
    std::optional<std::string> body;
    const char* contentType;
    const char* wantContentType;    // "" when absent
    const char* wantContentLength;  // "" when absent
  };
  const Case cases[] = {
      {"post json", "POST", R"({"a":1})", "application/json", "application/json", "7"},
      {"get after post", "GET", std::nullopt, "application/json", "", ""},
      {"post form", "POST", "a=1&b=%2F", "application/x-www-form-urlencoded",
       "application/x-www-form-urlencoded", "9"},
      {"delete after post", "DELETE", std::nullopt, "application/json", "", ""},
      {"post without body", "POST", std::nullopt, "application/json", "", "0"},
      {"post empty body", "POST", "", "application/json", "application/json", "0"},
      {"patch", "PATCH", R"({"b":2})", "application/json", "application/json", "7"},
      {"large post", "POST", big, "application/octet-stream", "application/octet-stream",
       "2097152"},
      {"get last", "GET", std::nullopt, "application/json", "", ""},
  };
  HttpClient client = newClient();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request;
    request.method = c.method;
    request.url = server.url() + "/v1/things?x=1";
    request.headers = {"X-Probe: " + std::string(c.name)};
    request.body = c.body;
    request.contentType = c.contentType;
    auto before = server.requests().size();
    auto response = client.Send(request, Context::Background());
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "ok");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), before + 1);
    const RecordedRequest& got = requests.back();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.path, "/v1/things");
    EXPECT_EQ(got.query, "x=1");
    EXPECT_EQ(got.body, c.body.value_or(""));
    EXPECT_EQ(got.Header("Content-Type"), c.wantContentType);
    EXPECT_EQ(got.Header("Content-Length"), c.wantContentLength);
    EXPECT_EQ(got.Header("X-Probe"), c.name);
    EXPECT_EQ(got.Header("Expect"), "");
    EXPECT_TRUE(got.Header("User-Agent").starts_with("connwright/")) << got.Header("User-Agent");
    EXPECT_GT(got.Header("User-Agent").size(), std::string("connwright/").size());
  }
}

TEST_F(HttpTest, RefusesWhatItCannotSendFaithfully) {
  FakeServer server;
  struct Case {
    const char* name;
    HttpRequest request;
    const char* wantError;
  };
  const Case cases[] = {
      {"get with body",
       {"GET", server.url() + "/x", {}, "{}", "application/json", true},
       "a GET request cannot carry a body"},
      {"unknown method",
       {"TRACE", server.url() + "/x", {}, std::nullopt, "application/json", true},
       "unsupported method"},
      {"header with line break",
       {"GET", server.url() + "/x", {"X-A: 1\r\nX-B: 2"}, std::nullopt, "", true},
       "a header line contains a line break"},
  };
  HttpClient client = newClient();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = client.Send(c.request, Context::Background());
    EXPECT_EQ(errorOf(response), c.request.method + " " + c.request.url + ": " + c.wantError);
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpTest, SendsPathWithoutNormalising) {
  FakeServer server;
  std::mutex mu;
  std::vector<std::string> targets;  // raw request targets; the recorded path is decoded
  server.routes().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    targets.push_back(req.target);
    res.set_content("ok", "text/plain");
  });
  const char* paths[] = {"/a/%2E%2E/b", "/a/../b", "/a/./b", "/a/%2E/b", "/a//b", "/a/b/.."};
  HttpClient client = newClient();
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    auto response = client.Send({.url = server.url() + path}, Context::Background());
    ASSERT_TRUE(response) << response.error().message();
    std::lock_guard lock(mu);
    ASSERT_FALSE(targets.empty());
    EXPECT_EQ(targets.back(), path);
  }
}

TEST_F(HttpTest, ReturnsRedirectsAndErrorsAsResponses) {
  FakeServer server;
  server.routes().Get("/moved", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/elsewhere");
  });
  server.routes().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content(
        R"({"error":{"code":404,"status":"NOT_FOUND","message":"connection \"x\" not found"}})",
        "application/json");
  });
  HttpClient client = newClient();

  auto moved = client.Send({.url = server.url() + "/moved"}, Context::Background());
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(moved->status, 302);

  auto missing = client.Send({.url = server.url() + "/missing"}, Context::Background());
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(StatusError(*missing).message(), "HTTP 404 (NOT_FOUND): connection \"x\" not found");

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/moved");
  EXPECT_EQ(requests[1].path, "/missing");
}

TEST_F(HttpTest, ClosedPortIsATransportErrorNamingTheRequest) {
  const std::string url =
      "http://127.0.0.1:" + std::to_string(testing_support::ClosedPort()) + "/v1/x";
  HttpClient client = newClient();
  auto response = client.Send(
      {.method = "DELETE", .url = url, .headers = {"Authorization: Bearer canary-token"}},
      Context::Background());
  ASSERT_FALSE(response);
  const std::string& message = response.error().message();
  EXPECT_TRUE(message.starts_with("DELETE " + url + ": ")) << message;
  EXPECT_GT(message.size(), ("DELETE " + url + ": ").size()) << message;
  EXPECT_EQ(message.find("canary-token"), std::string::npos) << message;
}

TEST_F(HttpTest, DeadlinePassedWhileWaitingIsReportedAsSuch) {
  FakeServer server;
  Gate gate;
  server.routes().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    gate.Wait();
    res.set_content("late", "text/plain");
  });
  HttpClient client = newClient();
  auto response = client.Send({.url = server.url() + "/slow"},
                              Context::WithTimeout(std::chrono::milliseconds(50)));
  EXPECT_EQ(errorOf(response), kDeadlineExceeded);
  gate.Open();
}

TEST_F(HttpTest, DeadlineAlreadyPassedSendsNothing) {
  FakeServer server;
  routeAll(server.routes(), answerOk);
  HttpClient client = newClient();
  auto response = client.Send({.method = "POST", .url = server.url() + "/x", .body = "{}"},
                              Context::WithTimeout(-std::chrono::seconds(1)));
  EXPECT_EQ(errorOf(response), kDeadlineExceeded);
  // A deadline far off changes nothing.
  auto later =
      client.Send({.url = server.url() + "/y"}, Context::WithTimeout(std::chrono::minutes(5)));
  ASSERT_TRUE(later) << later.error().message();
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/y");
}

TEST_F(HttpTest, RefusesRepliesOverTheLimit) {
  FakeServer server;
  const std::string chunk(64 << 10, 'z');  // the chunked writer copies each chunk: keep them small
  // /sized/N declares its length up front; /chunked/N does not, so only the
  // bytes as they arrive can tell.
  server.routes().Get(R"(/(sized|chunked)/(\d+))", [&](const httplib::Request& req,
                                                       httplib::Response& res) {
    const std::size_t total = std::stoull(req.matches[2]);
    if (req.matches[1] == "sized") {
      res.set_content_provider(total, "application/octet-stream",
                               [&chunk](std::size_t, std::size_t length, httplib::DataSink& sink) {
                                 return sink.write(chunk.data(), std::min(length, chunk.size()));
                               });
    } else {
      res.set_chunked_content_provider(
          "application/octet-stream", [&chunk, total](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= total) {
              sink.done();
              return true;
            }
            return sink.write(chunk.data(), std::min(total - offset, chunk.size()));
          });
    }
  });
  HttpClient client = newClient();
  // The real limit: refused from the declared length, before any byte is held.
  const std::string url = server.url() + "/sized/" + std::to_string(kMaxReplyBytes + 1);
  EXPECT_EQ(errorOf(client.Send({.url = url}, Context::Background())),
            "GET " + url + ": reply too large (over 64 MiB)");

  // A lower limit for the rest, so that no test holds 64 MiB.
  constexpr std::size_t kLimit = 3 << 20;
  client.SetMaxReplyBytesForTesting(kLimit);
  for (const char* kind : {"sized", "chunked"}) {
    SCOPED_TRACE(kind);
    const std::string over = server.url() + "/" + kind + "/" + std::to_string(kLimit + 1);
    EXPECT_EQ(errorOf(client.Send({.url = over}, Context::Background())),
              "GET " + over + ": reply too large (over 3 MiB)");
    auto atLimit = client.Send({.url = server.url() + "/" + kind + "/" + std::to_string(kLimit)},
                               Context::Background());
    ASSERT_TRUE(atLimit) << atLimit.error().message();
    EXPECT_EQ(atLimit->body.size(), kLimit);
  }
}

// A server that keeps connections open and notes the client port of each
// request: one port for several requests means one connection.
class KeepAliveServer {
 public:
  KeepAliveServer() {
    server_.set_keep_alive_max_count(100);
    server_.Get(".*",
                [this](const httplib::Request& req, httplib::Response& res) { note(req, res); });
    server_.Post(".*",
                 [this](const httplib::Request& req, httplib::Response& res) { note(req, res); });
    port_ = testing_support::ServeOnLoopback(server_, thread_);
  }
  // Clients must be gone first: stop() waits for open connections to close.
  ~KeepAliveServer() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<int> clientPorts() {
    std::lock_guard lock(mu_);
    return ports_;
  }

 private:
  void note(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    ports_.push_back(req.remote_port);
    res.set_content("ok", "text/plain");
  }
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<int> ports_;
};

TEST_F(HttpTest, ReusesOneConnectionPerHost) {
  KeepAliveServer server;
  {
    HttpClient client = newClient();
    for (const char* method : {"GET", "POST", "GET"}) {
      auto response =
          client.Send({.method = method, .url = server.url() + "/r"}, Context::Background());
      ASSERT_TRUE(response) << response.error().message();
    }
    // A second client has its own connection: shows the ports do tell.
    HttpClient other = newClient();
    auto response = other.Send({.url = server.url() + "/r"}, Context::Background());
    ASSERT_TRUE(response) << response.error().message();
  }
  auto ports = server.clientPorts();
  ASSERT_EQ(ports.size(), 4u);
  EXPECT_EQ(ports[0], ports[1]);
  EXPECT_EQ(ports[0], ports[2]);
  EXPECT_NE(ports[0], ports[3]);
}

// A proxy from the environment carries requests to other hosts unless the
// request says not to; plain http to a loopback host goes straight whatever
// the variables say, so no proxy reads its bearer token in clear.
TEST_F(HttpTest, UsesTheProxyVariablesButNeverForLoopbackHttp) {
  FakeServer proxy;
  FakeServer target;
  routeAll(proxy.routes(), answerOk);
  routeAll(target.routes(), answerOk);
  const std::string remote = "http://cloudbuild.example.invalid/p";  // only a proxy answers it
  const std::string port = target.url().substr(target.url().rfind(':'));
  struct Case {
    const char* name;
    std::string url;
    bool useProxy;
    bool wantProxied;
  };
  // Alternating, so a no-proxy setting that outlived its request would show.
  const Case cases[] = {
      {"remote", remote, true, true},
      {"loopback address", target.url() + "/p", true, false},
      {"remote again", remote, true, true},
      {"loopback name", "http://localhost" + port + "/p", true, false},
      {"remote, told not to", remote, false, false},
      {"loopback, told not to", target.url() + "/p", false, false},
  };
  for (const char* variable : {"http_proxy", "all_proxy", "ALL_PROXY"}) {
    SCOPED_TRACE(variable);
    ScopedEnv env;
    env.Set(variable, proxy.url());
    HttpClient client = newClient();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto proxied = proxy.requests().size();
      auto direct = target.requests().size();
      auto response = client.Send({.url = c.url, .useProxy = c.useProxy}, Context::Background());
      if (c.wantProxied) {
        ASSERT_TRUE(response) << response.error().message();
        ASSERT_EQ(proxy.requests().size(), proxied + 1);
        EXPECT_EQ(proxy.requests().back().path, c.url);  // absolute form: a proxy request
      } else {
        EXPECT_EQ(proxy.requests().size(), proxied);
        if (c.url == remote) continue;  // the name resolves nowhere: a transport error
        ASSERT_TRUE(response) << response.error().message();
        ASSERT_EQ(target.requests().size(), direct + 1);
        EXPECT_EQ(target.requests().back().path, "/p");
      }
    }
  }
}

std::string base64(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < data.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, data.size() - i);
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 3; ++k)
      v = v << 8 | (k < n ? static_cast<unsigned char>(data[i + k]) : 0u);
    for (std::size_t k = 0; k < 4; ++k) out += k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

// The first run of `length` bytes of `secret` that `text` holds, or "".
std::string sharedRun(std::string_view text, std::string_view secret, std::size_t length) {
  for (std::size_t i = 0; i + length <= secret.size(); ++i) {
    if (text.find(secret.substr(i, length)) != std::string_view::npos) {
      return std::string(secret.substr(i, length));
    }
  }
  return "";
}

// A request URL's user info goes to curl apart from the URL, so no message
// of curl's can quote it, and is sent as curl sent it from the URL: Basic,
// unless the request carries its own Authorization.
TEST_F(HttpTest, SendsAUrlsUserInfoApartFromTheUrl) {
  FakeServer server;
  routeAll(server.routes(), answerOk);
  const std::string hostPort = server.url().substr(std::string("http://").size());
  struct Case {
    const char* name;
    std::optional<std::string> userInfo;  // nullopt: none, not even "@"
    std::vector<std::string> headers;
    std::string wantAuthorization;
  };
  const Case cases[] = {
      {"user and password", "alice:s3cret", {}, "Basic " + base64("alice:s3cret")},
      {"percent-encoded", "al%69ce:pa%40ss%2Fw%3A", {}, "Basic " + base64("alice:pa@ss/w:")},
      {"an @ in the password", "alice:p@ss", {}, "Basic " + base64("alice:p@ss")},
      {"a user alone", "alice", {}, "Basic " + base64("alice:")},
      {"a password alone", ":pw", {}, "Basic " + base64(":pw")},
      {"empty", "", {}, "Basic " + base64(":")},
      {"the request's own Authorization",
       "alice:s3cret",
       {"Authorization: Bearer tok-c4n4ry"},
       "Bearer tok-c4n4ry"},
      {"no user info", std::nullopt, {}, ""},
  };
  HttpClient client = newClient();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url =
        "http://" + (c.userInfo ? *c.userInfo + "@" : std::string()) + hostPort + "/x?y=1";
    auto response = client.Send({.url = url, .headers = c.headers}, Context::Background());
    ASSERT_TRUE(response) << response.error().message();
    const RecordedRequest got = server.requests().back();
    EXPECT_EQ(got.path, "/x");
    EXPECT_EQ(got.query, "y=1");
    EXPECT_EQ(got.Header("Authorization"), c.wantAuthorization);
  }

  // A failure names the URL without its user info. (A request URL's user info
  // ends as RFC 3986 says, so a bare "/", "?" or "#" in a password ends it
  // early: CheckSecureUrl reads a URL from a file or the environment alike,
  // and names one it cannot parse without showing it.)
  const std::string closed = "127.0.0.1:" + std::to_string(testing_support::ClosedPort()) + "/v1/x";
  for (const std::string userInfo : {"alice-c4n4ry:pass-c4n4ry", "alice-c4n4ry:p%23ss%2Fw%3Frd"}) {
    SCOPED_TRACE(userInfo);
    auto failed = client.Send({.url = "http://" + userInfo + "@" + closed}, Context::Background());
    EXPECT_TRUE(errorOf(failed).starts_with("GET http://" + closed + ": ")) << errorOf(failed);
    EXPECT_EQ(sharedRun(errorOf(failed), userInfo, 4), "") << errorOf(failed);
  }
}

// A proxy variable's user info runs to its last "@", whatever the password
// holds, and goes to curl apart from the URL: the proxy gets it as curl sent
// it from a URL, with every byte of the password.
TEST_F(HttpTest, SendsAProxysUserInfoWhateverItHolds) {
  FakeServer proxy;
  routeAll(proxy.routes(), answerOk);
  const std::string at = "@127.0.0.1:" + std::to_string(proxy.port());
  const std::string remote = "http://cloudbuild.example.invalid/p";  // only a proxy answers it
  struct Case {
    const char* name;
    std::string value;
    std::string wantCredentials;  // "": no Proxy-Authorization
  };
  const Case cases[] = {
      {"a # in the password", "http://puser:longpass#word123" + at, "puser:longpass#word123"},
      {"a ? in the password", "http://puser:long?pass" + at, "puser:long?pass"},
      {"a / and an @ in a short one", "http://pu:p/@w" + at, "pu:p/@w"},
      {"a : in the password", "http://pu:a:b" + at, "pu:a:b"},
      {"percent-encoded", "http://p%75ser:pa%23ss%40" + at, "puser:pa#ss@"},
      {"no scheme", "puser:pa#ss/w" + at, "puser:pa#ss/w"},
      {"a user alone", "http://puser" + at, "puser:"},
      {"none", "http://" + at.substr(1), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env("http_proxy", c.value);
    HttpClient client = newClient();
    auto response = client.Send({.url = remote}, Context::Background());
    ASSERT_TRUE(response) << response.error().message();
    const RecordedRequest got = proxy.requests().back();
    EXPECT_EQ(got.path, remote);
    EXPECT_EQ(got.Header("Proxy-Authorization"),
              c.wantCredentials.empty() ? "" : "Basic " + base64(c.wantCredentials));
  }
}

// A proxy's error names its variable, host and port, never a byte run of its
// user or password, however long, and a proxy that cannot be parsed only by
// its variable and the reason.
TEST_F(HttpTest, ProxyErrorsHoldNoUserInfo) {
  const std::string port = std::to_string(testing_support::ClosedPort());
  const std::string url = "https://cloudbuild.example.invalid/x";  // the proxy is asked first
  const std::string unreachable =
      " (the proxy 127.0.0.1:" + port + " from https_proxy could not be reached)";
  const std::string longUser(200, 'u');
  struct Case {
    const char* name;
    std::string user;
    std::string password;
    std::string scheme;
    std::string hostPort;
    std::string wantEnd;
  };
  const Case cases[] = {
      {"a # in the password", "puser", "longpass#word123", "http://", "127.0.0.1:" + port,
       unreachable},
      {"a ? in the password", "puser", "long?pass1", "http://", "127.0.0.1:" + port, unreachable},
      {"a / and an @ in a short one", "pu", "p/@w", "http://", "127.0.0.1:" + port, unreachable},
      {"a 200-byte user name", longUser, "longpass#word123", "http://", "127.0.0.1:" + port,
       unreachable},
      {"an unknown scheme", "puser", "longpass#word123", "htp://", "127.0.0.1:" + port,
       unreachable},
      {"no port number", "puser", "longpass#word123", "http://", "127.0.0.1:pass-c4n4ry",
       ": the proxy in https_proxy is not a valid URL (<library>)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env("https_proxy", c.scheme + c.user + ":" + c.password + "@" + c.hostPort);
    HttpClient client = newClient();
    const std::string message = errorOf(client.Send({.url = url}, Context::Background()));
    EXPECT_TRUE(message.starts_with("GET " + url + ": ")) << message;
    EXPECT_TRUE(
        testing_support::MaskLibraryText(message, "not a valid URL (", ")").ends_with(c.wantEnd))
        << message;
    EXPECT_EQ(sharedRun(message, c.password, 4), "") << message;
    EXPECT_EQ(sharedRun(message, c.user, 4), "") << message;
  }
}

// An HTTPS server on 127.0.0.1 with a certificate from a throwaway CA.
class TlsServer {
 public:
  explicit TlsServer(const testing_support::TestCerts& certs)
      : certFile_(dir_.Write("server.pem", certs.certPem)),
        keyFile_(dir_.Write("server.key", certs.keyPem)),
        server_(certFile_.c_str(), keyFile_.c_str()) {
    server_.set_keep_alive_max_count(1);
    server_.Get(".*", [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      res.set_content("secret-free", "text/plain");
    });
    port_ = testing_support::ServeOnLoopback(server_, thread_);
  }
  ~TlsServer() {
    server_.stop();
    thread_.join();
  }
  bool valid() const { return server_.is_valid(); }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_; }

 private:
  TempDir dir_;
  std::string certFile_;
  std::string keyFile_;
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<int> requests_ = 0;
};

TEST_F(HttpTest, VerifiesTlsPeersAgainstTheConfiguredAuthorities) {
  auto certs = testing_support::MakeTestCerts();
  ASSERT_TRUE(certs) << certs.error().message();
  auto other = testing_support::MakeTestCerts();
  ASSERT_TRUE(other) << other.error().message();
  TlsServer server(*certs);
  ASSERT_TRUE(server.valid());

  TempDir trust;
  const std::string caFile = trust.Write("ca.pem", certs->caPem);
  const std::string otherCaFile = trust.Write("other-ca.pem", other->caPem);
  TempDir hashed;
  hashed.Write(certs->caHashName, certs->caPem);
  TempDir emptyDir;

  struct Case {
    const char* name;
    std::optional<std::string> certFile;
    std::optional<std::string> certDir;
    bool wantOk;
    std::optional<std::string> customFile = std::nullopt;  // CLOUDSDK_CORE_CUSTOM_CA_CERTS_FILE
  };
  const Case cases[] = {
      {"SSL_CERT_FILE holds the CA", caFile, std::nullopt, true},
      {"SSL_CERT_DIR holds the CA", std::nullopt, hashed.path(), true},
      {"both, the CA in the directory", otherCaFile, hashed.path(), true},
      {"system store only", std::nullopt, std::nullopt, false},
      {"SSL_CERT_FILE holds another CA", otherCaFile, emptyDir.path(), false},
      {"gcloud's CA file holds the CA", std::nullopt, emptyDir.path(), true, caFile},
      {"SSL_CERT_FILE wins over gcloud's CA file", otherCaFile, emptyDir.path(), false, caFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    env.Set("SSL_CERT_FILE", c.certFile);
    env.Set("SSL_CERT_DIR", c.certDir);
    env.Set("CLOUDSDK_CORE_CUSTOM_CA_CERTS_FILE", c.customFile);
    const int before = server.requests();
    HttpClient client = newClient();
    const std::string url = server.url() + "/tls";
    auto response = client.Send({.url = url}, Context::Background());
    if (c.wantOk) {
      ASSERT_TRUE(response) << response.error().message();
      EXPECT_EQ(response->status, 200);
      EXPECT_EQ(server.requests(), before + 1);
    } else {
      ASSERT_FALSE(response);
      EXPECT_TRUE(response.error().message().starts_with("GET " + url + ": "))
          << response.error().message();
      EXPECT_EQ(server.requests(), before);  // refused during the handshake, before any request
    }
  }
}

// A proxy handed to curl, rather than read by it, is still bypassed for a
// host that no_proxy names: that stays curl's to apply.
TEST_F(HttpTest, NoProxyStillBypassesTheProxy) {
  auto certs = testing_support::MakeTestCerts();
  ASSERT_TRUE(certs) << certs.error().message();
  TlsServer server(*certs);
  ASSERT_TRUE(server.valid());
  TempDir trust;
  env_.Set("SSL_CERT_FILE", trust.Write("ca.pem", certs->caPem));
  FakeServer proxy;  // tunnels nothing
  env_.Set("https_proxy", "http://puser:pw@127.0.0.1:" + std::to_string(proxy.port()));
  const std::string url = server.url() + "/tls";

  HttpClient client = newClient();
  auto proxied = client.Send({.url = url}, Context::Background());
  EXPECT_NE(errorOf(proxied).find(" from https_proxy refused the tunnel"), std::string::npos)
      << errorOf(proxied);
  EXPECT_EQ(server.requests(), 0);

  env_.Set("no_proxy", "127.0.0.1");
  auto direct = client.Send({.url = url}, Context::Background());
  ASSERT_TRUE(direct) << direct.error().message();
  EXPECT_EQ(server.requests(), 1);
}

// SSL_CERT_FILE and gcloud's variable replace the system store, as SSL_CERT_DIR
// does: a server signed by a CA that only the system's hashed directory holds
// is trusted by default, and with any of them set only if SSL_CERT_DIR names
// that directory. A directory of the test's own, laid out as c_rehash lays
// out /etc/ssl/certs, stands in for the system store.
TEST_F(HttpTest, CaVariablesReplaceTheSystemStore) {
  auto certs = testing_support::MakeTestCerts();
  ASSERT_TRUE(certs) << certs.error().message();
  auto other = testing_support::MakeTestCerts();
  ASSERT_TRUE(other) << other.error().message();
  TlsServer server(*certs);
  ASSERT_TRUE(server.valid());

  TempDir system;
  const std::string caInSystem = system.Write("test-ca.pem", certs->caPem);
  ASSERT_EQ(::symlink("test-ca.pem", (system.path() + "/" + certs->caHashName).c_str()), 0);
  TempDir files;
  const std::string caFile = files.Write("ca.pem", certs->caPem);
  const std::string otherCaFile = files.Write("other-ca.pem", other->caPem);
  TempDir otherDir;
  otherDir.Write(other->caHashName, other->caPem);
  SetSystemCertDirForTesting(system.path());

  struct Case {
    const char* name;
    std::optional<std::string> certFile;
    std::optional<std::string> certDir;
    std::optional<std::string> gcloudFile;
    bool wantOk;
  };
  const Case cases[] = {
      {"nothing set: the system store", std::nullopt, std::nullopt, std::nullopt, true},
      {"SSL_CERT_DIR names the store", std::nullopt, system.path(), std::nullopt, true},
      {"SSL_CERT_FILE, another CA", otherCaFile, std::nullopt, std::nullopt, false},
      {"gcloud's file, another CA", std::nullopt, std::nullopt, otherCaFile, false},
      {"SSL_CERT_DIR, another CA", std::nullopt, otherDir.path(), std::nullopt, false},
      {"SSL_CERT_FILE, another CA, and SSL_CERT_DIR naming the store", otherCaFile, system.path(),
       std::nullopt, true},
      {"gcloud's file, another CA, and SSL_CERT_DIR naming the store", std::nullopt, system.path(),
       otherCaFile, true},
      {"SSL_CERT_FILE holding the CA", caFile, std::nullopt, std::nullopt, true},
      {"gcloud's file holding the CA", std::nullopt, std::nullopt, caInSystem, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    env.Set("SSL_CERT_FILE", c.certFile);
    env.Set("SSL_CERT_DIR", c.certDir);
    env.Set("CLOUDSDK_CORE_CUSTOM_CA_CERTS_FILE", c.gcloudFile);
    const int before = server.requests();
    HttpClient client = newClient();
    auto response = client.Send({.url = server.url() + "/tls"}, Context::Background());
    if (c.wantOk) {
      ASSERT_TRUE(response) << response.error().message();
      EXPECT_EQ(server.requests(), before + 1);
    } else {
      EXPECT_NE(errorOf(response).find("the server's certificate is not trusted"),
                std::string::npos)
          << errorOf(response);
      EXPECT_EQ(server.requests(), before);
    }
  }
}

// A test server that cannot listen fails its test at once, naming why,
// instead of leaving it to wait for ever for a server that never runs.
TEST(ServeOnLoopback, FailsAtOnceWhenTheServerCannotListen) {
  httplib::SSLServer server("/nonexistent/cert.pem", "/nonexistent/key.pem");  // set-up fails
  std::thread thread;
  try {
    testing_support::ServeOnLoopback(server, thread);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "the test server cannot listen on 127.0.0.1 (its set-up failed)");
  }
  EXPECT_FALSE(thread.joinable());
}

TEST(ChooseCaLocations, TheVariablesReplaceTheSystemStore) {
  const std::string sys = "/sys/certs";
  struct Case {
    const char* name;
    const char* certFile;
    const char* certDir;
    bool systemHashed;
    CaLocations want;
  };
  const Case cases[] = {
      {"nothing set, hashed system dir", nullptr, nullptr, true, {"", sys}},
      {"nothing set, no hashed links", nullptr, nullptr, false, {std::nullopt, std::nullopt}},
      {"empty values count as unset", "", "", true, {"", sys}},
      {"file set", "/my/ca.pem", nullptr, true, {"/my/ca.pem", ""}},
      {"file set, no hashed links", "/my/ca.pem", nullptr, false, {"/my/ca.pem", ""}},
      {"dir set", nullptr, "/my/dir", true, {"", "/my/dir"}},
      {"dir set, no hashed links", nullptr, "/my/dir", false, {"", "/my/dir"}},
      {"both set", "/my/ca.pem", "/my/dir", true, {"/my/ca.pem", "/my/dir"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int checks = 0;
    CaLocations got = ChooseCaLocations(c.certFile, c.certDir, sys, [&] {
      ++checks;
      return c.systemHashed;
    });
    EXPECT_EQ(got.file, c.want.file);
    EXPECT_EQ(got.dir, c.want.dir);
    const bool anySet = (c.certFile && *c.certFile) || (c.certDir && *c.certDir);
    EXPECT_EQ(checks, anySet ? 0 : 1);  // the system directory is looked at only when used
  }
}

TEST(HasHashedCerts, LooksForOneHashedLink) {
  TempDir empty;
  TempDir unhashed;
  unhashed.Write("ca-certificates.crt", "x");
  unhashed.Write("some.pem", "x");
  unhashed.Write(".0", "x");
  TempDir hashed;
  hashed.Write("some.pem", "x");
  hashed.Write("0a1b2c3d.0", "x");
  EXPECT_FALSE(HasHashedCerts(empty.path()));
  EXPECT_FALSE(HasHashedCerts(unhashed.path()));
  EXPECT_TRUE(HasHashedCerts(hashed.path()));
  EXPECT_FALSE(HasHashedCerts(empty.path() + "/missing"));
}

TEST(EncodePathSegment, KeepsOnlyUnreservedBytes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"abcXYZ019-._~", "abcXYZ019-._~"},
      {"", ""},
      {"a b/c?d#e%f", "a%20b%2Fc%3Fd%23e%25f"},
      {"+&=:@!$'()*,;", "%2B%26%3D%3A%40%21%24%27%28%29%2A%2C%3B"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {".a", ".a"},
      {"\xC3\xA9", "%C3%A9"},
      {std::string("a\0b", 3), "a%00b"},
      {"\n\x7f\xff", "%0A%7F%FF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EncodePathSegment(c.in), c.want);
  }
}

TEST(FormEncode, EncodesPairsForFormsAndQueries) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string want;
  };
  const Case cases[] = {
      {"none", {}, ""},
      {"one", {{"a", "1"}}, "a=1"},
      {"several in order", {{"b", "2"}, {"a", "1"}, {"b", "3"}}, "b=2&a=1&b=3"},
      {"empty value", {{"pageToken", ""}}, "pageToken="},
      {"space and reserved",
       {{"grant type", "urn:ietf:params:oauth:grant-type:jwt-bearer"}},
       "grant+type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer"},
      {"separators in values", {{"k", "a&b=c+d%e/f?"}}, "k=a%26b%3Dc%2Bd%25e%2Ff%3F"},
      {"unreserved kept", {{"x", "A-z_0.9~"}}, "x=A-z_0.9~"},
      {"non-ascii", {{"n", "\xC3\xA9"}}, "n=%C3%A9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormEncode(c.fields), c.want);
  }
}

TEST(IsLoopbackHost, AcceptsOnlyTrueLoopbackNames) {
  struct Case {
    std::string host;
    bool want;
  };
  const Case cases[] = {
      {"localhost", true},
      {"LocalHost", true},
      {"127.0.0.1", true},
      {"127.255.3.4", true},
      {"::1", true},
      {"[::1]", true},
      {"0:0:0:0:0:0:0:1", true},
      {"", false},
      {"localhost.evil.com", false},
      {"localhost.", false},
      {"evil-localhost", false},
      {"127.0.0.1.evil.com", false},
      {"127.0.0", false},
      {"127.0.0.256", false},
      {"127.0.0.01", false},
      {"127.1", false},
      {"0x7f.0.0.1", false},
      {"128.0.0.1", false},
      {"10.0.0.1", false},
      {"::2", false},
      {"[::1", false},
      {"::", false},
      {std::string("127.0.0.1\0.evil.com", 19), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(IsLoopbackHost(c.host), c.want);
  }
}

TEST(CheckSecureUrl, AllowsHttpsAndLoopbackHttpOnly) {
  struct Case {
    const char* url;
    bool ok;
  };
  const Case cases[] = {
      {"https://cloudbuild.googleapis.com/v2/projects/p", true},
      {"HTTPS://oauth2.googleapis.com/token", true},
      {"https://user@example.com:8443/x", true},
      {"http://127.0.0.1:8080/token", true},
      {"http://localhost/x", true},
      {"http://[::1]:9000/x", true},
      {"http://127.0.0.1.evil.com/", false},
      {"http://localhost@evil.com/", false},
      {"http://localhost:80@evil.com/", false},
      {"http://evil.com/?host=127.0.0.1", false},
      {"http://evil.com#@localhost/", false},
      {"http://10.0.0.1/x", false},
      {"http://metadata.google.internal/computeMetadata/v1", false},
      {"ftp://127.0.0.1/x", false},
      {"file:///etc/passwd", false},
      {"cloudbuild.googleapis.com/v2", false},
      {"https://", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto result = CheckSecureUrl(c.url, "token URI");
    EXPECT_EQ(result.has_value(), c.ok) << (result ? "" : result.error().message());
    if (!result) {
      EXPECT_TRUE(result.error().message().starts_with("token URI ")) << result.error().message();
    }
  }
  auto refused = CheckSecureUrl("http://example.com/t", "token URI");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "token URI must use https (or http on a loopback host): http://example.com/t");
}

TEST(CheckSecureUrl, ShowsNoUserInfo) {
  const std::string bareSlash =
      "token URI is not a valid URL (an \"@\" after its host: in a user name or password write "
      "\"/\", \"?\", \"#\" as %2F, %3F, %23)";
  struct Case {
    const char* name;
    std::string url;
    UrlKind kind;
    std::string want;  // "": accepted
  };
  const Case cases[] = {
      {"refused: shown without its user info", "http://admin:pw-c4n4ry@example.com/t",
       UrlKind::kResource,
       "token URI must use https (or http on a loopback host): http://example.com/t"},
      {"unparsable: named, never shown", "https://admin:pw-c4n4ry@host:port-c4n4ry/t",
       UrlKind::kResource, "token URI is not a valid URL (<library>)"},
      {"a NUL", std::string("https://admin:pw-c4n4ry@host/\0", 30), UrlKind::kResource,
       "token URI is not a valid URL (it holds a NUL byte)"},
      {"a base whose password holds a bare /", "https://admin:1234/pw-c4n4ry@host/", UrlKind::kBase,
       bareSlash},
      {"a base whose password holds a bare #", "https://admin:pw#c4n4ry@host/", UrlKind::kBase,
       bareSlash},
      {"a base with an @ in its path", "https://host/a@b/", UrlKind::kBase, bareSlash},
      {"a base whose password holds an @", "https://admin:p@ss@host/", UrlKind::kBase, ""},
      {"a request URL with an @ in its path", "https://host/v1/sa@p:generateAccessToken",
       UrlKind::kResource, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = CheckSecureUrl(c.url, "token URI", c.kind);
    // Our own reasons are pinned; libcurl's, where a row expects one, masked.
    const std::string got = result ? "" : result.error().message();
    EXPECT_EQ(c.want.ends_with("(<library>)")
                  ? testing_support::MaskLibraryText(got, "not a valid URL (", ")")
                  : got,
              c.want);
  }
}

TEST(TakeUserInfo, EndsItWhereEachKindOfUrlDoes) {
  struct Case {
    const char* name;
    std::string url;
    UrlKind kind;
    std::string wantUrl;
    std::optional<std::string> user;
    std::optional<std::string> password;
  };
  const auto none = std::nullopt;
  const Case cases[] = {
      {"user and password", "https://u:p@h/x", UrlKind::kResource, "https://h/x", "u", "p"},
      {"a user alone", "https://u@h/x", UrlKind::kResource, "https://h/x", "u", none},
      {"empty", "http://@h/", UrlKind::kResource, "http://h/", "", none},
      {"none", "https://h/x?a=b@c", UrlKind::kResource, "https://h/x?a=b@c", none, none},
      {"an @ in a path", "https://h/v1/sa@p:generateAccessToken", UrlKind::kResource,
       "https://h/v1/sa@p:generateAccessToken", none, none},
      {"the last @ of the authority", "https://u:p@ss@h/x", UrlKind::kResource, "https://h/x", "u",
       "p@ss"},
      {"a / ends a request's authority", "https://u:p/w@h/x", UrlKind::kResource,
       "https://u:p/w@h/x", none, none},
      {"a # ends a request's authority", "https://u:p#w@h/x", UrlKind::kResource,
       "https://u:p#w@h/x", none, none},
      {"a base's runs to the last @", "https://u:p/w@h/", UrlKind::kBase, "https://h/", "u", "p/w"},
      {"a proxy's runs to the last @", "http://u:p#?/w@h:1", UrlKind::kProxy, "http://h:1", "u",
       "p#?/w"},
      {"a proxy without a scheme", "u:p@h:1", UrlKind::kProxy, "h:1", "u", "p"},
      {"a :// in a password is no scheme", "u:p://w@h:1", UrlKind::kProxy, "h:1", "u", "p://w"},
      {"a : in the password", "http://u:a:b@h:1", UrlKind::kProxy, "http://h:1", "u", "a:b"},
      {"escapes stay as written", "http://u%40:p%3A@h", UrlKind::kProxy, "http://h", "u%40",
       "p%3A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const UrlUserInfo got = TakeUserInfo(c.url, c.kind);
    EXPECT_EQ(got.url, c.wantUrl);
    EXPECT_EQ(got.user, c.user);
    EXPECT_EQ(got.password, c.password);
  }
}

}  // namespace
}  // namespace platform
