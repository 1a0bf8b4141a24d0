// The HTTP server: starting and stopping it, and handing every request to
// the plumbing of dispatch.cc. It also bounds what one client can take: a body's size, however it
// is framed, a request's time, a worker, and it answers only requests addressed to the loopback.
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
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>
#include <utility>

namespace emulator {

namespace {

constexpr std::size_t kMaxBody = 1 << 20;
// Each read or write of a socket may wait this long; a whole request has
// Options::requestDeadline.
constexpr time_t kIoTimeoutSeconds = 5;
// A kept-alive connection with no new request is closed after this.
constexpr time_t kKeepAliveIdleSeconds = 2;
// Workers are started as connections need them, up to this many; past it
// connections wait their turn (and their deadline runs meanwhile).
constexpr std::size_t kMaxWorkers = 64;

// What enqueue answers for a job it took: nothing, or true.
template <typename R>
R taken() {
  if constexpr (!std::is_void_v<R>) return true;
}

// httplib's own pool has a fixed, small number of workers, each held by one
// connection for as long as it lasts: a few slow clients took them all.
class GrowingPool final : public httplib::TaskQueue {
 public:
  explicit GrowingPool(std::size_t most) : most_(most) {}
  ~GrowingPool() override { shutdown(); }
  GrowingPool(const GrowingPool&) = delete;
  GrowingPool& operator=(const GrowingPool&) = delete;

  // httplib's releases differ: Debian 12's enqueue returns nothing, later
  // ones say whether the job was taken (it always is here).
  using Enqueued = decltype(std::declval<httplib::TaskQueue&>().enqueue(nullptr));
  Enqueued enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(fn));
      if (jobs_.size() > idle_ && threads_.size() < most_) {
        threads_.emplace_back([this] { Work(); });
      } else {
        ready_.notify_one();
      }
    }
    return taken<Enqueued>();
  }

  void shutdown() override {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      done_ = true;
      threads.swap(threads_);
    }
    ready_.notify_all();
    for (std::thread& t : threads) t.join();
  }

 private:
  void Work() {
    std::unique_lock lock(mu_);
    while (true) {
      ++idle_;
      ready_.wait(lock, [&] { return !jobs_.empty() || done_; });
      --idle_;
      if (jobs_.empty()) return;  // done, and nothing left to serve
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  const std::size_t most_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool done_ = false;
};

bool isDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The media type of a Content-Type value, without parameters or blanks.
std::string_view mediaType(std::string_view value) {
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  return value;
}

// The host of an Origin header ("scheme://host[:port]"), or "" when it has none.
std::string_view originHost(std::string_view origin) {
  auto scheme = origin.find("://");
  if (scheme == std::string_view::npos) return "";
  return origin.substr(scheme + 3);
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  std::string_view name = host;
  if (host.starts_with('[')) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && !(rest.front() == ':' && isDigits(rest.substr(1)))) return false;
    std::string inside(host.substr(1, close - 1));
    in6_addr addr{};
    return ::inet_pton(AF_INET6, inside.c_str(), &addr) == 1 && IN6_IS_ADDR_LOOPBACK(&addr);
  }
  if (auto colon = host.find(':'); colon != std::string_view::npos) {
    if (!isDigits(host.substr(colon + 1))) return false;
    name = host.substr(0, colon);
  }
  if (name.ends_with('.')) name.remove_suffix(1);
  if (internal::equalsIgnoreCase(name, "localhost")) return true;
  std::string text(name);
  in_addr addr{};
  return ::inet_pton(AF_INET, text.c_str(), &addr) == 1 && (ntohl(addr.s_addr) >> 24) == 127;
}

namespace internal {

namespace {

struct DirClose {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Calls `visit` with a duplicate of the server side of every connection to
// `port` in this process, and the client's address. Each candidate
// descriptor is duplicated before it is looked at, so a number that is
// closed and reused meanwhile is never acted on by mistake.
template <typename Visit>
void forEachServedConnection(int port, Visit visit) {
  std::unique_ptr<DIR, DirClose> dir(::opendir("/proc/self/fd"));
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir.get())) {
    int fd = 0;
    std::string_view name = entry->d_name;
    auto [ptr, ec] = std::from_chars(name.data(), name.data() + name.size(), fd);
    if (ec != std::errc() || ptr != name.data() + name.size() || fd == ::dirfd(dir.get())) continue;
    Fd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (copy.get() < 0) continue;
    sockaddr_in local{}, peer{};
    socklen_t localLen = sizeof local, peerLen = sizeof peer;
    if (::getsockname(copy.get(), reinterpret_cast<sockaddr*>(&local), &localLen) == 0 &&
        local.sin_family == AF_INET && ntohs(local.sin_port) == port &&
        ::getpeername(copy.get(), reinterpret_cast<sockaddr*>(&peer), &peerLen) == 0) {
      visit(copy.get(), peer);
    }
  }
}

}  // namespace

// Shuts down, in both directions, the server side of every connection to
// `port` in this process (or only the one from `remotePort`).
void shutdownServedConnections(int port, int remotePort) {
  forEachServedConnection(port, [&](int fd, const sockaddr_in& peer) {
    if (remotePort < 0 || ntohs(peer.sin_port) == remotePort) ::shutdown(fd, SHUT_RDWR);
  });
}

namespace {

std::string peerAddress(const sockaddr_in& peer) {
  char text[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  return text;
}

// Answers a refused request on the connection from `remotePort` and ends
// the connection: httplib would keep it and read what is left of the body
// as if it were the next request, to no limit. Over plain HTTP the answer is
// written here, then the sending side is shut and what the client still
// sends is read and dropped for a moment (a second, a MiB), since closing on unread bytes
// resets the connection and the client could lose the answer with it. Over
// TLS, where only httplib can write, it stops reading: httplib writes its
// answer, then reads the end of the stream and closes.
void refuseConnection(int port, const httplib::Request& req, bool tls, int status,
                      const std::string& body) {
  forEachServedConnection(port, [&](int fd, const sockaddr_in& peer) {
    if (ntohs(peer.sin_port) != req.remote_port || peerAddress(peer) != req.remote_addr) return;
    if (tls) {
      ::shutdown(fd, SHUT_RD);
      return;
    }
    const std::string answer =
        "HTTP/1.1 " + std::to_string(status) + (status == 403 ? " Forbidden" : " Bad Request") +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + std::chrono::seconds(1);
    auto wait = [&](short events) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      pollfd p{fd, events, 0};
      return left.count() > 0 && ::poll(&p, 1, static_cast<int>(left.count())) > 0;
    };
    for (std::size_t at = 0; at < answer.size() && wait(POLLOUT);) {
      ssize_t n = ::send(fd, answer.data() + at, answer.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        at += static_cast<std::size_t>(n);
      } else if (n == 0 || errno != EAGAIN) {
        break;
      }
    }
    ::shutdown(fd, SHUT_WR);
    char drop[16384];
    for (std::size_t dropped = 0; dropped < kMaxBody && wait(POLLIN);) {
      ssize_t n = ::recv(fd, drop, sizeof drop, MSG_DONTWAIT);
      if (n <= 0) break;
      dropped += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_RDWR);
  });
}

}  // namespace

// Holds every connection to a deadline for each whole request: httplib only
// bounds each read, so a client sending a byte now and then kept a worker
// for ever. A connection's clock starts when it is first seen and again when
// one of its requests is answered; it stops while a handler works on its
// request (a held request may rightly wait long). A connection past its
// deadline is shut down, which ends its worker's read at once.
class ConnectionGuard {
 public:
  explicit ConnectionGuard(std::chrono::milliseconds deadline) : deadline_(deadline) {}
  ~ConnectionGuard() { Stop(); }
  ConnectionGuard(const ConnectionGuard&) = delete;
  ConnectionGuard& operator=(const ConnectionGuard&) = delete;

  void Start(int port) {
    port_ = port;
    thread_ = std::thread([this] { Run(); });
  }
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // A handler works on a request of the connection from `addr`:`port`.
  void Begin(const std::string& addr, int port) {
    std::lock_guard lock(mu_);
    ++peers_[{addr, port}].busy;
  }
  // ... and has answered it: the next request's clock starts.
  void End(const std::string& addr, int port) {
    std::lock_guard lock(mu_);
    Peer& peer = peers_[{addr, port}];
    if (peer.busy > 0) --peer.busy;
    peer.answered = Clock::now();
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Peer {
    int busy = 0;
    Clock::time_point answered{};
  };

  void Run() {
    const auto tick = std::clamp<std::chrono::milliseconds>(
        deadline_ / 10, std::chrono::milliseconds(20), std::chrono::milliseconds(500));
    std::unique_lock lock(mu_);
    while (!wake_.wait_for(lock, tick, [&] { return stop_; })) {
      lock.unlock();
      Sweep();
      lock.lock();
    }
  }

  void Sweep() {
    const Clock::time_point now = Clock::now();
    std::set<ino_t> live;
    std::set<std::pair<std::string, int>> livePeers;
    forEachServedConnection(port_, [&](int fd, const sockaddr_in& peer) {
      struct stat st {};
      if (::fstat(fd, &st) != 0) return;
      std::pair<std::string, int> key{peerAddress(peer), ntohs(peer.sin_port)};
      live.insert(st.st_ino);
      livePeers.insert(key);
      std::lock_guard lock(mu_);
      // A socket's inode tells a new connection from an old one that had the
      // same client port.
      Clock::time_point since = sockets_.try_emplace(st.st_ino, now).first->second;
      if (auto it = peers_.find(key); it != peers_.end()) {
        if (it->second.busy > 0) return;
        since = std::max(since, it->second.answered);
      }
      if (now - since > deadline_) ::shutdown(fd, SHUT_RDWR);
    });
    std::lock_guard lock(mu_);
    std::erase_if(sockets_, [&](const auto& entry) { return !live.contains(entry.first); });
    std::erase_if(peers_, [&](const auto& entry) {
      return entry.second.busy == 0 && !livePeers.contains(entry.first);
    });
  }

  const std::chrono::milliseconds deadline_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::map<ino_t, Clock::time_point> sockets_;  // when each connection was first seen
  std::map<std::pair<std::string, int>, Peer> peers_;
  std::thread thread_;
};

namespace {

// What is refused on the headers alone, before a body is read or a
// handler runs: a request addressed to another host (DNS rebinding: a web
// page's own name resolved to the loopback), one sent by a web page of
// another origin, a body where the method takes none, and a body that is
// not JSON where the method changes state (a web page's cross-site form or
// text/plain POST). The token endpoint takes its OAuth form and checks it
// itself.
httplib::Server::HandlerResponse Screen(int port, bool tls, const httplib::Request& req,
                                        httplib::Response& res) {
  auto refuse = [&](int status, const std::string& message) {
    res.status = status;
    res.set_header("Connection", "close");
    res.set_content(ErrorBody(status, message), "application/json");
    // Whatever of the request follows is not read: the connection ends.
    refuseConnection(port, req, tls, status, res.body);
    return httplib::Server::HandlerResponse::Handled;
  };
  const auto hosts = req.headers.equal_range("Host");
  for (auto it = hosts.first; it != hosts.second; ++it) {
    if (!IsLoopbackHost(it->second)) {
      return refuse(403,
                    "the emulator answers only requests addressed to localhost, 127.0.0.1 or "
                    "[::1]: the Host header names another host");
    }
  }
  if (req.has_header("Origin") && !IsLoopbackHost(originHost(req.get_header_value("Origin"))))
    return refuse(403, "the emulator answers no web page of another origin");

  const bool hasBody =
      req.has_header("Transfer-Encoding") ||
      (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0");
  if (!hasBody) return httplib::Server::HandlerResponse::Unhandled;
  // httplib never reads a DELETE's body, which the API has none of anyway.
  const std::string& method = req.method;
  if (method != "POST" && method != "PUT" && method != "PATCH")
    return refuse(400, "a " + method + " request carries no body");
  std::string_view path = std::string_view(req.target).substr(0, req.target.find('?'));
  // httplib would read a body past the limit to its end before refusing it.
  if (const std::string length = req.get_header_value("Content-Length");
      length.size() > 12 ||
      (isDigits(length) && std::stoull(length) > static_cast<unsigned long long>(kMaxBody))) {
    return refuse(400, "the request body is larger than " + std::to_string(kMaxBody) + " bytes");
  }
  if (path == "/token" || path == "/v1/token") return httplib::Server::HandlerResponse::Unhandled;
  if (!equalsIgnoreCase(mediaType(req.get_header_value("Content-Type")), "application/json"))
    return refuse(400, "the request body must be sent as Content-Type: application/json");
  return httplib::Server::HandlerResponse::Unhandled;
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
  // close idle ones soon.
  server_->set_keep_alive_max_count(100000);
  server_->set_keep_alive_timeout(kKeepAliveIdleSeconds);
  server_->set_read_timeout(kIoTimeoutSeconds);
  server_->set_write_timeout(kIoTimeoutSeconds);
  server_->new_task_queue = [] { return new GrowingPool(kMaxWorkers); };
  guard_ = std::make_unique<internal::ConnectionGuard>(options_.requestDeadline);
  // Without it every reply waits out the client's delayed ACK (40 ms on
  // Linux): httplib writes the headers and the body separately.
  server_->set_tcp_nodelay(true);
  // A body past the limit is refused before it is read, with a Google error.
  server_->set_payload_max_length(kMaxBody);
  // What httplib refuses itself (a body past the limit, a request it cannot
  // read) gets a Google error body too; a body too large is the 400 the
  // service answers.
  const bool tls = !options_.tlsCertFile.empty();
  server_->set_error_handler(httplib::Server::HandlerWithResponse(
      [state = state_.get(), tls](const httplib::Request& req, httplib::Response& res) {
        if (res.status == 413) {
          res.status = 400;
          res.set_content(ErrorBody(400, "the request body is larger than " +
                                             std::to_string(kMaxBody) + " bytes"),
                          "application/json");
          // The body was not read: nothing after it can be.
          internal::refuseConnection(state->port, req, tls, 400, res.body);
          return httplib::Server::HandlerResponse::Handled;
        }
        if (res.status < 400 || !res.body.empty())
          return httplib::Server::HandlerResponse::Unhandled;
        res.set_content(ErrorBody(res.status, res.status == 400 ? "the request could not be read"
                                                                : "the request was refused"),
                        "application/json");
        return httplib::Server::HandlerResponse::Handled;
      }));
  // Checked on the headers alone, before any body is read.
  server_->set_pre_routing_handler(
      [state = state_.get(), tls](const httplib::Request& req, httplib::Response& res) {
        return internal::Screen(state->port, tls, req, res);
      });
  // The guard's clock stops while a request is handled.
  struct Handling {
    Handling(internal::ConnectionGuard& guard, const httplib::Request& req)
        : guard_(guard), addr_(req.remote_addr), port_(req.remote_port) {
      guard_.Begin(addr_, port_);
    }
    ~Handling() { guard_.End(addr_, port_); }
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

   private:
    internal::ConnectionGuard& guard_;
    std::string addr_;
    int port_;
  };
  httplib::Server::Handler handler = [state = state_.get(), guard = guard_.get()](
                                         const httplib::Request& req, httplib::Response& res) {
    Handling handling(*guard, req);
    internal::Handle(*state, req, res, {Transport::kRest, state->port, req.remote_port});
  };
  const std::string any = "[\\s\\S]*";
  // Methods with a body read it themselves: httplib refuses a request that
  // has neither Content-Length nor chunks, which must read as no body ({}).
  // The limit is kept here too: httplib holds a chunked body to no limit.
  httplib::Server::HandlerWithContentReader withBody =
      [state = state_.get(), guard = guard_.get(), tls](
          const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
        httplib::Request full = req;
        if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) {
          bool tooLarge = false;
          bool ok = read([&](const char* data, std::size_t size) {
            if (size > kMaxBody - full.body.size()) {
              tooLarge = true;
              return false;
            }
            full.body.append(data, size);
            return true;
          });
          if (!ok) {
            tooLarge = tooLarge || res.status == 413;
            // What is left of the body is never read: the connection ends.
            std::string().swap(full.body);
            res.status = 400;
            res.set_header("Connection", "close");
            res.set_content(ErrorBody(400, tooLarge ? "the request body is larger than " +
                                                          std::to_string(kMaxBody) + " bytes"
                                                    : "the request body could not be read"),
                            "application/json");
            internal::refuseConnection(state->port, req, tls, 400, res.body);
            return;
          }
        }
        Handling handling(*guard, req);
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
  guard_->Start(port_);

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
  // Workers reading from a connection would otherwise wait out their read
  // or the keep-alive timeout before join() could return. Again until the
  // server is done: a connection accepted just before the stop may reach a
  // worker after a sweep.
  while (!state_->listenReturned) {
    internal::shutdownServedConnections(port_);
    std::unique_lock lock(state_->mu);
    state_->changed.wait_for(lock, std::chrono::milliseconds(20));
  }
  thread_.join();
  guard_->Stop();
  std::lock_guard lock(state_->mu);
  if (auto failed = state_->SaveIfChanged(); !failed)
    std::fprintf(stderr, "connwright-emulator: %s\n", failed.error().c_str());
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
