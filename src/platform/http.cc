#include "platform/http.h"

#include "platform/log.h"
#include "platform/proxy.h"
#include "platform/redact.h"
#include "platform/text.h"
#include "platform/trust.h"

#include <curl/curl.h>
#include <curl/options.h>

#include <chrono>
#include <cstring>

namespace platform {
namespace {

struct CurlFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlPtr = std::unique_ptr<CURL, CurlFree>;
using HeaderList = std::unique_ptr<curl_slist, CurlFree>;

using Clock = Context::Clock;

// Without a deadline nothing bounds a transfer, but an unreachable host
// should not hang a run for the kernel's minutes-long connect timeout.
constexpr long kConnectTimeoutMs = 30'000;
// Probes start after a minute of silence and repeat every 20 s; with the
// kernel's 9 probes a dead peer is noticed about four minutes after it went.
constexpr long kKeepAliveIdleSeconds = 60;
constexpr long kKeepAliveIntervalSeconds = 20;
constexpr const char* kUserAgent = "connwright/" CW_VERSION;

// Everything curl points into while a request runs, alive until it ends.
struct Transfer {
  Transfer(CURL* h, std::size_t limit) : handle(h), maxReplyBytes(limit) {}
  CURL* handle;
  char errorText[CURL_ERROR_SIZE] = {};
  HeaderList headers;
  std::string reply;
  std::size_t maxReplyBytes;
  bool tooLarge = false;
  bool outOfMemory = false;
};

std::size_t collectReply(char* data, std::size_t size, std::size_t count, void* userdata) noexcept {
  auto* transfer = static_cast<Transfer*>(userdata);
  const std::size_t n = size * count;
  if (n > transfer->maxReplyBytes - transfer->reply.size()) {
    transfer->tooLarge = true;
    return 0;  // anything but n aborts the transfer
  }
  try {
    std::string& reply = transfer->reply;
    if (reply.empty()) {
      // A declared length sizes the buffer once: growing it by doubling
      // copies every page again and churns the heap a listing reuses.
      // Compressed, the length is a floor, and doubling does the rest.
      curl_off_t declared = -1;
      if (curl_easy_getinfo(transfer->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) ==
              CURLE_OK &&
          declared > 0 && static_cast<std::size_t>(declared) <= transfer->maxReplyBytes) {
        reply.reserve(static_cast<std::size_t>(declared) + kReplySpareBytes);
      }
    }
    if (reply.capacity() - reply.size() < n + kReplySpareBytes) {
      reply.reserve(reply.size() + n + kReplySpareBytes);  // at least doubles
    }
    reply.append(data, n);
  } catch (...) {
    transfer->outOfMemory = true;
    return 0;
  }
  return n;
}

// Clears the handle when a request ends, so it never keeps pointers into a
// finished Transfer and the next request starts from curl's defaults. Live
// connections survive a reset.
struct ResetOnExit {
  CURL* handle;
  ~ResetOnExit() { curl_easy_reset(handle); }
};

// Sets options one after another and keeps the first failure, naming the
// option, so a request is never sent with a setting silently missing.
class OptionSetter {
 public:
  explicit OptionSetter(CURL* handle) : handle_(handle) {}

  template <class T>
  void operator()(CURLoption option, T value) {
    if (error_) return;
    CURLcode rc = curl_easy_setopt(handle_, option, value);
    if (rc == CURLE_OK) return;
    const curl_easyoption* info = curl_easy_option_by_id(option);
    std::string name = info != nullptr ? std::string("CURLOPT_") + info->name
                                       : "option " + std::to_string(static_cast<int>(option));
    error_ = Error("setting " + name + ": " + curl_easy_strerror(rc));
  }

  std::optional<Error>& error() { return error_; }

 private:
  CURL* handle_;
  std::optional<Error> error_;
};

Result<void> appendHeader(HeaderList& list, const std::string& line) {
  curl_slist* head = curl_slist_append(list.get(), line.c_str());
  if (head == nullptr) return Error("out of memory");
  (void)list.release();  // the new head owns the old nodes
  list.reset(head);
  return {};
}

const char* optionalString(const std::optional<std::string>& value) {
  return value->empty() ? nullptr : value->c_str();
}

// What to do about a transport failure, when curl's words do not say it.
std::string transportHint(CURLcode rc, long connectCode, const HttpRequest& request) {
  switch (rc) {
    case CURLE_PEER_FAILED_VERIFICATION:
      return "; the server's certificate is not trusted: name the CA bundle to trust with "
             "SSL_CERT_FILE or CLOUDSDK_CORE_CUSTOM_CA_CERTS_FILE";
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
      break;
    default:
      return "";
  }
  auto proxy = ProxyFor(request.url, request.useProxy);
  if (!proxy) return "";
  if (connectCode == 407) return ProxyHint(*proxy, "asks for credentials (407)");
  if (connectCode >= 300) {
    return ProxyHint(*proxy, "refused the tunnel (" + std::to_string(connectCode) + ")");
  }
  if (rc == CURLE_COULDNT_RESOLVE_PROXY || rc == CURLE_COULDNT_CONNECT) {
    return ProxyHint(*proxy, "could not be reached");
  }
  if (rc == CURLE_PROXY) return ProxyHint(*proxy, "failed");
  return "";
}

}  // namespace

struct HttpClient::Handle {
  CurlPtr easy;
};

HttpClient::HttpClient(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

Result<HttpClient> HttpClient::Create() {
  // Initialised on first use rather than in main, so a run that fails before
  // it needs the network (a bad flag, a missing project) never pays for it.
  static const CURLcode globalInit = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (globalInit != CURLE_OK) {
    return Error(std::string("initialising libcurl: ") + curl_easy_strerror(globalInit));
  }
  RememberProxySecrets();
  CurlPtr easy(curl_easy_init());
  if (!easy) return Error("initialising libcurl: curl_easy_init failed");
  return HttpClient(std::make_unique<Handle>(Handle{std::move(easy)}));
}

Result<HttpResponse> HttpClient::Send(const HttpRequest& request, const Context& ctx) {
  // Errors name the request; its URL may carry a password or a key. Made
  // only on failure: a listing sends a hundred requests that succeed.
  auto fail = [&request](Error cause) {
    return Error::Wrap(Redact(request.method + " " + request.url), std::move(cause));
  };

  long timeoutMs = 0;  // none
  if (const auto& deadline = ctx.deadline()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
    if (left.count() <= 0) return Error(kDeadlineExceeded);
    timeoutMs = static_cast<long>(left.count());
  }

  CURL* handle = handle_->easy.get();
  Transfer transfer(handle, maxReplyBytes_);
  for (const std::string& line : request.headers) {
    // A line break would smuggle in a header or a request; the line itself
    // stays out of the message since it may carry a token.
    if (StartsWithIgnoreCase(line, "Authorization:")) {
      // Whatever scheme it uses, the credential is the header's last word.
      RememberSecret(line.substr(line.find_last_of(" :") + 1));
    }
    if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return fail(Error("a header line contains a line break"));
    }
    if (auto r = appendHeader(transfer.headers, line); !r) return fail(std::move(r).error());
  }
  // An empty "Content-Type:" drops the form type curl would add to a bare POST.
  std::string contentType = request.body ? "Content-Type: " + request.contentType : "Content-Type:";
  for (const std::string& line : {contentType, std::string("Expect:")}) {
    if (auto r = appendHeader(transfer.headers, line); !r) return fail(std::move(r).error());
  }

  ResetOnExit resetOnExit{handle};
  OptionSetter set(handle);
  set(CURLOPT_ERRORBUFFER, transfer.errorText);
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  // Resource names are sent as built; "/a/../b" must not become "/b".
  set(CURLOPT_PATH_AS_IS, 1L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_USERAGENT, kUserAgent);
  set(CURLOPT_ACCEPT_ENCODING, "");
  set(CURLOPT_HTTPHEADER, transfer.headers.get());
  set(CURLOPT_WRITEFUNCTION, &collectReply);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
  // Refuses a declared oversize reply before reading it; collectReply catches
  // the undeclared ones.
  set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxReplyBytes_));
  set(CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  // No deadline bounds a request, but a peer that vanished (a dropped NAT
  // entry, a host gone) must end in a transport error, not a wait for ever.
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_TCP_KEEPIDLE, kKeepAliveIdleSeconds);
  set(CURLOPT_TCP_KEEPINTVL, kKeepAliveIntervalSeconds);
  set(CURLOPT_TIMEOUT_MS, timeoutMs);
  // Null lets curl read no_proxy from the environment as usual.
  const bool direct = !request.useProxy || MustGoDirect(request.url);
  set(CURLOPT_NOPROXY, direct ? "*" : static_cast<const char*>(nullptr));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (StartsWithIgnoreCase(request.url, "https:")) {
    CaLocations ca = TrustedCaLocations();
    if (ca.file) {
      set(CURLOPT_CAINFO, optionalString(ca.file));
      set(CURLOPT_PROXY_CAINFO, optionalString(ca.file));
    }
    if (ca.dir) {
      set(CURLOPT_CAPATH, optionalString(ca.dir));
      set(CURLOPT_PROXY_CAPATH, optionalString(ca.dir));
    }
  }

  const std::string& method = request.method;
  if (method == "GET") {
    if (request.body) return fail(Error("a GET request cannot carry a body"));
    set(CURLOPT_HTTPGET, 1L);
  } else if (method == "POST" || method == "DELETE" || method == "PATCH") {
    if (method != "POST") set(CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "POST" || request.body) {
      // POSTFIELDS with a size: a body of any bytes, and an empty POST still
      // says Content-Length: 0. curl reads it in place, from `request`.
      const char* data = request.body ? request.body->data() : "";
      const std::size_t size = request.body ? request.body->size() : 0;
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
      set(CURLOPT_POSTFIELDS, data);
    } else {
      set(CURLOPT_HTTPGET, 1L);
    }
  } else {
    return fail(Error("unsupported method"));
  }
  if (auto& err = set.error()) return fail(std::move(*err));

  FlushStdout();
  CURLcode rc = curl_easy_perform(handle);
  if (transfer.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
    return fail(Error("reply too large (over " + ByteSize(maxReplyBytes_) + ")"));
  }
  if (transfer.outOfMemory) return fail(Error("out of memory reading the reply"));
  if (rc == CURLE_OPERATION_TIMEDOUT && ctx.deadline()) {
    // With a deadline nearer than the connect timeout every timeout is the
    // deadline's; otherwise only one that fired after it.
    if (timeoutMs <= kConnectTimeoutMs || Clock::now() >= *ctx.deadline())
      return Error(kDeadlineExceeded);
  }
  if (rc != CURLE_OK) {
    // curl's words may quote a proxy URL with its password.
    std::string reason = Redact(TrimEnd(transfer.errorText, " \r\n"));
    if (reason.empty()) reason = curl_easy_strerror(rc);
    long connectCode = 0;
    if (curl_easy_getinfo(handle, CURLINFO_HTTP_CONNECTCODE, &connectCode) != CURLE_OK) {
      connectCode = 0;
    }
    return fail(Error(reason + transportHint(rc, connectCode, request)));
  }

  HttpResponse response;
  if (CURLcode info = curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
      info != CURLE_OK) {
    return fail(Error(std::string("reading the status: ") + curl_easy_strerror(info)));
  }
  response.body = std::move(transfer.reply);
  if (response.status == 407) {
    if (auto proxy = ProxyFor(request.url, request.useProxy)) {
      // A plain-http request through a proxy gets its 407 as an answer.
      return fail(Error("HTTP 407" + ProxyHint(*proxy, "refused the request (407)")));
    }
  }
  return response;
}

}  // namespace platform
