// The HTTP server: starting and stopping it, and handing every request to
// the plumbing of dispatch.cc.
#include "emulator/emulator_internal.h"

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

}  // namespace

// Each candidate descriptor is duplicated before it is looked at, so a
// number that is closed and reused meanwhile is never shut down by mistake.
void shutdownServedConnections(int port, int remotePort) {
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

namespace {

// Why 127.0.0.1:port cannot be listened on, in the system's words: httplib
// only says that it failed, so the bind is tried once more to learn why.
std::string bindFailure(int port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::strerror(errno);
  int yes = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), 1) != 0) {
    return std::strerror(errno);
  }
  return "the server could not bind it";
}

}  // namespace

}  // namespace internal

Emulator::Emulator(Options options)
    : options_(std::move(options)), state_(std::make_unique<internal::State>(options_.holdLimit)) {
  state_->owner = this;
  state_->journal.maxRequests = options_.journalRequests;
  state_->journal.maxBytes = options_.journalBytes;
  state_->journal.maxBody = options_.journalBodyBytes;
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
    internal::Handle(*state, req, res, {Transport::kRest, state->port, req.remote_port});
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
        internal::Handle(*state, full, res, {Transport::kRest, state->port, req.remote_port});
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
    error_ = "cannot listen on 127.0.0.1:" + std::to_string(options_.port) + ": " +
             internal::bindFailure(options_.port);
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
  if (auto failed = state_->SaveIfChanged())
    std::fprintf(stderr, "connwright-emulator: %s\n", failed->c_str());
}

std::string Emulator::url() const {
  return std::string(options_.tlsCertFile.empty() ? "http" : "https") +
         "://127.0.0.1:" + std::to_string(port_);
}

void Emulator::SetEndlessRepositoryPages(bool endless) {
  std::lock_guard lock(state_->mu);
  state_->endlessPages = endless;
}

}  // namespace emulator
