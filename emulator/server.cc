// The HTTP plumbing: starting and stopping the server, recording every
// request, misbehaving on demand, and routing to the three servers.
#include "emulator/emulator_internal.h"
#include "emulator/util.h"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace emulator {

namespace {

constexpr std::size_t kMaxBody = 1 << 20;

}  // namespace

namespace internal {

namespace {

struct DirClose {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Shuts down, in both directions, the server side of every connection to
// `port` in this process (or only the one from `remotePort`). Each candidate
// descriptor is duplicated before it is looked at, so a number that is
// closed and reused meanwhile is never shut down by mistake.
void shutdownServedConnections(int port, int remotePort = -1) {
  std::unique_ptr<DIR, DirClose> dir(::opendir("/proc/self/fd"));
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir.get())) {
    int fd = 0;
    std::string_view name = entry->d_name;
    auto [ptr, ec] = std::from_chars(name.data(), name.data() + name.size(), fd);
    if (ec != std::errc() || ptr != name.data() + name.size() || fd == ::dirfd(dir.get())) continue;
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) continue;
    sockaddr_in local{}, peer{};
    socklen_t localLen = sizeof local, peerLen = sizeof peer;
    if (::getsockname(copy, reinterpret_cast<sockaddr*>(&local), &localLen) == 0 &&
        local.sin_family == AF_INET && ntohs(local.sin_port) == port &&
        ::getpeername(copy, reinterpret_cast<sockaddr*>(&peer), &peerLen) == 0 &&
        (remotePort < 0 || ntohs(peer.sin_port) == remotePort)) {
      ::shutdown(copy, SHUT_RDWR);
    }
    ::close(copy);
  }
}

std::optional<Fault> takeFault(State& state, std::string_view target) {
  for (auto it = state.faults.begin(); it != state.faults.end(); ++it) {
    if (target.find(it->pathContains) == std::string_view::npos) continue;
    Fault taken = *it;
    if (it->count != Fault::kEveryRequest && --it->count <= 0) state.faults.erase(it);
    return taken;
  }
  return std::nullopt;
}

void hold(State& state) {
  std::unique_lock lock(state.mu);
  ++state.heldTotal;
  const std::uint64_t seen = state.releases;
  state.changed.notify_all();
  state.changed.wait_for(lock, state.holdLimit,
                         [&] { return state.releases != seen || state.stopping; });
}

Reply route(State& state, const httplib::Request& req) {
  std::string_view target = req.target;
  auto q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  auto query = parseForm(q == std::string_view::npos ? "" : target.substr(q + 1));
  if (!query) return errorReply(400, "malformed query string");

  if (rawPath.starts_with("/v2/")) return Api(state, req, rawPath, *query);
  if ((rawPath == "/token" || rawPath == "/v1/token") && req.method == "POST")
    return Token(state, req);
  if (rawPath.starts_with("/v1/projects/") && rawPath.find("/serviceAccounts/") != rawPath.npos)
    return GenerateAccessToken(state, req, rawPath);
  if (rawPath == "/" || rawPath.starts_with("/computeMetadata/"))
    return Metadata(state, req, rawPath);
  if (rawPath.starts_with("/emulator/")) return Control(state, req, rawPath);
  return errorReply(404, "no such method or resource: " + req.method + " " + std::string(rawPath));
}

}  // namespace

void Handle(State& state, const httplib::Request& req, httplib::Response& res) {
  RecordedRequest record;
  record.method = req.method;
  record.target = req.target;
  auto q = req.target.find('?');
  record.path = req.target.substr(0, q);
  if (q != std::string::npos) record.query = req.target.substr(q + 1);
  for (const auto& [name, value] : req.headers) {
    // httplib adds the socket's addresses as if they were headers.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
        name == "LOCAL_PORT") {
      continue;
    }
    record.headers.emplace_back(name, value);
  }
  record.body = req.body;
  record.remotePort = req.remote_port;

  std::optional<Fault> fault;
  {
    std::lock_guard lock(state.mu);
    state.recorded.push_back(std::move(record));
    fault = takeFault(state, req.target);
    state.changed.notify_all();
  }

  Reply reply;
  if (!fault) {
    reply = route(state, req);
  } else {
    switch (fault->action) {
      case Fault::Action::kRespond:
        reply = {fault->status,
                 fault->body.empty() ? ErrorBody(fault->status, "injected fault") : fault->body};
        break;
      case Fault::Action::kNotJson:
        reply = {200, "not json"};
        break;
      case Fault::Action::kTruncatedJson:
        reply = route(state, req);
        reply.body.resize(reply.body.size() / 2);
        break;
      case Fault::Action::kHold:
        hold(state);
        reply = route(state, req);
        break;
      case Fault::Action::kCloseConnection:
        // Shut the socket before httplib writes: the client sees the
        // connection end with no answer, and httplib's write simply fails.
        shutdownServedConnections(state.port, req.remote_port);
        res.status = 500;
        return;
    }
  }
  res.status = reply.status;
  for (const auto& [k, v] : reply.headers) res.set_header(k, v);
  // httplib compresses "application/json" but no type with parameters; the
  // charset is what Google's servers send anyway.
  std::string type = reply.contentType;
  if (!state.compressReplies && type == "application/json") type += "; charset=UTF-8";
  res.set_content(reply.body, type);
}

}  // namespace internal

Emulator::Emulator(Options options)
    : options_(std::move(options)), state_(std::make_unique<internal::State>(options_.holdLimit)) {
  if (options_.tlsCertFile.empty() != options_.tlsKeyFile.empty()) {
    error_ = "TLS needs both a certificate and a key file";
    return;
  }
  if (!options_.tlsCertFile.empty()) {
    auto tls = std::make_unique<httplib::SSLServer>(options_.tlsCertFile.c_str(),
                                                    options_.tlsKeyFile.c_str());
    if (!tls->is_valid()) {
      error_ = "cannot load the TLS certificate or key";
      return;
    }
    server_ = std::move(tls);
  } else {
    server_ = std::make_unique<httplib::Server>();
  }

  // httplib's default also sets SO_REUSEPORT, with which a second emulator
  // would share the port and take every other connection. SO_REUSEADDR
  // alone lets a restart take the port back at once.
  server_->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Keep connections alive so a client can page over one connection, but
  // drop idle ones soon: stopping otherwise waits for them.
  server_->set_keep_alive_max_count(100000);
  server_->set_keep_alive_timeout(1);
  // Without it every reply waits out the client's delayed ACK (40 ms on
  // Linux): httplib writes the headers and the body separately.
  server_->set_tcp_nodelay(true);
  // A body past the limit is refused before it is read, with a Google error.
  server_->set_payload_max_length(kMaxBody);
  // What httplib refuses itself (a body past the limit, a request it cannot
  // read) gets a Google error body too; a body too large is the 400 the
  // service answers.
  server_->set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&,
                                                                     httplib::Response& res) {
    if (res.status == 413) {
      res.status = 400;
      res.set_content(
          ErrorBody(400, "the request body is larger than " + std::to_string(kMaxBody) + " bytes"),
          "application/json");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (res.status < 400 || !res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    res.set_content(ErrorBody(res.status, res.status == 400 ? "the request could not be read"
                                                            : "the request was refused"),
                    "application/json");
    return httplib::Server::HandlerResponse::Handled;
  }));
  httplib::Server::Handler handler = [state = state_.get()](const httplib::Request& req,
                                                            httplib::Response& res) {
    internal::Handle(*state, req, res);
  };
  const std::string any = "[\\s\\S]*";
  // Methods with a body read it themselves: httplib refuses a request that
  // has neither Content-Length nor chunks, which must read as no body ({}).
  httplib::Server::HandlerWithContentReader withBody =
      [state = state_.get()](const httplib::Request& req, httplib::Response& res,
                             const httplib::ContentReader& read) {
        httplib::Request full = req;
        if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) {
          bool ok = read([&](const char* data, std::size_t size) {
            full.body.append(data, size);
            return true;
          });
          if (!ok) {
            const bool tooLarge = res.status == 413;
            res.status = 400;
            res.set_content(ErrorBody(400, tooLarge ? "the request body is larger than " +
                                                          std::to_string(kMaxBody) + " bytes"
                                                    : "the request body could not be read"),
                            "application/json");
            return;
          }
        }
        internal::Handle(*state, full, res);
      };
  server_->Get(any, handler);
  server_->Post(any, withBody);
  server_->Put(any, withBody);
  server_->Patch(any, withBody);
  server_->Delete(any, handler);
  server_->Options(any, handler);

  if (options_.port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) port_ = 0;
  } else if (server_->bind_to_port("127.0.0.1", options_.port)) {
    port_ = options_.port;
  }
  if (port_ == 0) {
    auto probe = util::TryListen(options_.port);
    error_ = "cannot listen on 127.0.0.1:" + std::to_string(options_.port) + ": " +
             (probe ? "the server could not bind it" : probe.error());
    server_.reset();
    return;
  }
  state_->tokenUrl = tokenUrl();
  state_->compressReplies = options_.compressReplies;
  state_->operationDelay = options_.operationDelay;
  state_->port = port_;

  thread_ = std::thread([this] {
    server_->listen_after_bind();
    state_->listenReturned = true;
  });
  // A stop() before the server runs would be lost and join() would hang.
  while (!server_->is_running() && !state_->listenReturned) std::this_thread::yield();
  if (state_->listenReturned) {
    thread_.join();
    error_ = "the server stopped at once";
    server_.reset();
    port_ = 0;
  }
}

Emulator::~Emulator() { Stop(); }

void Emulator::Stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    state_->changed.notify_all();
  }
  server_->stop();
  // Workers waiting on idle kept-alive connections would otherwise wait out
  // the keep-alive timeout before join() could return.
  internal::shutdownServedConnections(port_);
  thread_.join();
  std::lock_guard lock(state_->mu);
  if (auto failed = state_->SaveIfChanged(); !failed)
    std::fprintf(stderr, "connwright-emulator: %s\n", failed.error().c_str());
}

LocalReply Emulator::Serve(const LocalRequest& request) {
  httplib::Request req;
  req.method = request.method;
  req.target = request.target;
  req.path = request.target.substr(0, request.target.find('?'));
  if (!request.authorization.empty()) req.set_header("Authorization", request.authorization);
  if (!request.body.empty()) req.set_header("Content-Type", "application/json");
  req.body = request.body;
  httplib::Response res;
  internal::Handle(*state_, req, res);
  return {res.status, res.body};
}

std::string Emulator::url() const {
  return std::string(options_.tlsCertFile.empty() ? "http" : "https") +
         "://127.0.0.1:" + std::to_string(port_);
}

void Emulator::AddFault(Fault fault) {
  std::lock_guard lock(state_->mu);
  state_->faults.push_back(std::move(fault));
}

void Emulator::ClearFaults() {
  std::lock_guard lock(state_->mu);
  state_->faults.clear();
}

void Emulator::SetEndlessRepositoryPages(bool endless) {
  std::lock_guard lock(state_->mu);
  state_->endlessPages = endless;
}

void Emulator::ReleaseHeld() {
  std::lock_guard lock(state_->mu);
  ++state_->releases;
  state_->changed.notify_all();
}

bool Emulator::WaitForHeld(std::size_t count, std::chrono::milliseconds bound) const {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(lock, bound, [&] { return state_->heldTotal >= count; });
}

std::vector<RecordedRequest> Emulator::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->recorded;
}

bool Emulator::WaitForRequests(std::size_t count, std::chrono::milliseconds bound) const {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(lock, bound, [&] { return state_->recorded.size() >= count; });
}

void Emulator::ClearRequests() {
  std::lock_guard lock(state_->mu);
  state_->recorded.clear();
}

}  // namespace emulator
