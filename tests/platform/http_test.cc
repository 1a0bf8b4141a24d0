#include "platform/http.h"

#include "platform/percent.h"
#include "platform/redact.h"
#include "platform/status_error.h"
#include "platform/trust.h"
#include "platform/url.h"
#include "tests/support/fake_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certs.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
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
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
      env_.Set(name, std::nullopt);
    }
  }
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
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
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
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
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

TEST(ChooseCaLocations, EachVariableReplacesItsOwnDefault) {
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
      {"file set", "/my/ca.pem", nullptr, true, {"/my/ca.pem", sys}},
      {"file set, no hashed links", "/my/ca.pem", nullptr, false, {"/my/ca.pem", std::nullopt}},
      {"dir set", nullptr, "/my/dir", true, {"", "/my/dir"}},
      {"dir set, no hashed links", nullptr, "/my/dir", false, {std::nullopt, "/my/dir"}},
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
    const bool bothSet = c.certFile && *c.certFile && c.certDir && *c.certDir;
    EXPECT_EQ(checks, bothSet ? 0 : 1);  // the directory is looked at only when a default is used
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

}  // namespace
}  // namespace platform
