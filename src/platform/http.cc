#include "platform/http.h"

#include "platform/log.h"
#include "platform/percent.h"
#include "platform/proxy.h"
#include "platform/redact.h"
#include "platform/text.h"
#include "platform/trust.h"
#include "platform/url.h"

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
// Keep-alive probes on a silent connection, so that a peer gone without a
// word is noticed within minutes rather than after the kernel's hours.
constexpr long kKeepAliveIdleSeconds = 60;
constexpr long kKeepAliveIntervalSeconds = 20;
constexpr const char* kUserAgent = "connwright/" CW_VERSION;

// Everything curl points into while a request runs, alive until it ends, and
// the request it runs.
struct Transfer {
  Transfer(CURL* h, const HttpRequest& r, std::size_t limit)
      : handle(h),
        request(r),
        target(TakeUserInfo(r.url, UrlKind::kResource)),
        maxReplyBytes(limit) {}
  CURL* handle;
  const HttpRequest& request;
  // The URL less its user info, which goes to curl on its own: the URL is
  // what curl and every message see.
  UrlUserInfo target;
  char errorText[CURL_ERROR_SIZE] = {};
  HeaderList headers;
  std::string reply;
  std::size_t maxReplyBytes;
  bool tooLarge = false;
  bool outOfMemory = false;

  // Errors name the request; its URL may carry a key in its query. Made
  // only on failure: a listing sends many requests that succeed.
  Error Named(Error cause) const {
    return Error::Wrap(Redact(request.method + " " + target.url), std::move(cause));
  }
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
        reply.reserve(static_cast<std::size_t>(declared));
      }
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
std::string transportHint(CURLcode rc, long connectCode, const std::string& url, bool useProxy) {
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
  auto proxy = ProxyFor(url, useProxy);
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

// curl's timeout for a request: the time left before ctx's deadline, 0 for
// none; nullopt once the deadline has passed.
std::optional<long> timeLeft(const Context& ctx) {
  const auto& deadline = ctx.deadline();
  if (!deadline) return 0L;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
  if (left.count() <= 0) return std::nullopt;
  return static_cast<long>(left.count());
}

// The request's own header lines, then the two that undo curl's additions.
Result<void> buildHeaders(Transfer& transfer) {
  for (const std::string& line : transfer.request.headers) {
    // A line break would smuggle in a header or a request; the line itself
    // stays out of the message since it may carry a token.
    if (StartsWithIgnoreCase(line, "Authorization:")) {
      // Whatever scheme it uses, the credential is the header's last word.
      RememberSecret(line.substr(line.find_last_of(" :") + 1));
    }
    if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return Error("a header line contains a line break");
    }
    if (auto r = appendHeader(transfer.headers, line); !r) return r;
  }
  // An empty "Content-Type:" drops the form type curl would add to a bare POST.
  const std::string contentType =
      transfer.request.body ? "Content-Type: " + transfer.request.contentType : "Content-Type:";
  for (const std::string& line : {contentType, std::string("Expect:")}) {
    if (auto r = appendHeader(transfer.headers, line); !r) return r;
  }
  return {};
}

// A user name and password, for CURLOPT_(PROXY)USERNAME and _PASSWORD.
Result<void> setCredentials(OptionSetter& set, CURLoption userOption, CURLoption passwordOption,
                            const std::optional<std::string>& user,
                            const std::optional<std::string>& password) {
  // curl takes them as C strings: a NUL would cut one short.
  if ((user && user->find('\0') != std::string::npos) ||
      (password && password->find('\0') != std::string::npos)) {
    return Error("a user name or password holds a NUL byte");
  }
  if (user) set(userOption, user->c_str());
  if (password) set(passwordOption, password->c_str());
  return {};
}

// What curl does with the URL and the reply, whatever the method.
void setTransfer(OptionSetter& set, Transfer& transfer, long timeoutMs) {
  set(CURLOPT_ERRORBUFFER, transfer.errorText);
  set(CURLOPT_URL, transfer.target.url.c_str());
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
  set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(transfer.maxReplyBytes));
  set(CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  // No deadline bounds a request, but a peer that vanished (a dropped NAT
  // entry, a host gone) must end in a transport error, not a wait for ever.
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_TCP_KEEPIDLE, kKeepAliveIdleSeconds);
  set(CURLOPT_TCP_KEEPINTVL, kKeepAliveIntervalSeconds);
  set(CURLOPT_TIMEOUT_MS, timeoutMs);
}

// The proxy as the program reads the variables: curl is handed the URL less
// its user info, and reads no proxy variable itself, so no message of its
// can quote one. no_proxy stays curl's to apply.
Result<void> setProxy(OptionSetter& set, const Transfer& transfer) {
  const std::string& url = transfer.target.url;
  const bool useProxy = transfer.request.useProxy && !MustGoDirect(url);
  std::optional<ProxyChoice> proxy = useProxy ? ProxyVariableFor(url) : std::nullopt;
  if (proxy && proxy->invalid) {
    // An error only where the proxy would be used.
    if (ProxyFor(url, true)) {
      return Error("the proxy in " + proxy->variable + " is not a valid URL (" + *proxy->invalid +
                   ")");
    }
    proxy.reset();
  }
  set(CURLOPT_PROXY, proxy ? proxy->url.c_str() : "");  // "": none, whatever the environment says
  if (!proxy) return {};
  return setCredentials(set, CURLOPT_PROXYUSERNAME, CURLOPT_PROXYPASSWORD, proxy->user,
                        proxy->password);
}

// Peers are verified against the authorities trust.h chooses, a proxy's too.
void setTrust(OptionSetter& set) {
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  const CaLocations ca = TrustedCaLocations();
  if (ca.file) {
    set(CURLOPT_CAINFO, optionalString(ca.file));
    set(CURLOPT_PROXY_CAINFO, optionalString(ca.file));
  }
  if (ca.dir) {
    set(CURLOPT_CAPATH, optionalString(ca.dir));
    set(CURLOPT_PROXY_CAPATH, optionalString(ca.dir));
  }
}

Result<void> setMethod(OptionSetter& set, const HttpRequest& request) {
  const std::string& method = request.method;
  if (method == "GET") {
    if (request.body) return Error("a GET request cannot carry a body");
    set(CURLOPT_HTTPGET, 1L);
    return {};
  }
  if (method != "POST" && method != "DELETE" && method != "PATCH") {
    return Error("unsupported method");
  }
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
  return {};
}

// A part of a URL's user info as curl would read it from the URL (decoded),
// remembered as written and as read before any message could quote it.
std::optional<std::string> userInfoPart(const std::optional<std::string>& written) {
  if (!written) return std::nullopt;
  std::string decoded = PercentDecode(*written, false);
  RememberSecret(*written);
  RememberSecret(decoded);
  return decoded;
}

// Every option of the request, or the first reason it cannot be sent as asked.
Result<void> setOptions(Transfer& transfer, long timeoutMs) {
  // Sent as curl sends a URL's user info: Basic, unless the request carries
  // its own Authorization.
  const std::optional<std::string> user = userInfoPart(transfer.target.user);
  const std::optional<std::string> password = userInfoPart(transfer.target.password);
  if (auto headers = buildHeaders(transfer); !headers) return headers;
  OptionSetter set(transfer.handle);
  setTransfer(set, transfer, timeoutMs);
  if (auto sent = setCredentials(set, CURLOPT_USERNAME, CURLOPT_PASSWORD, user, password); !sent) {
    return sent;
  }
  if (auto proxy = setProxy(set, transfer); !proxy) return proxy;
  setTrust(set);
  if (auto method = setMethod(set, transfer.request); !method) return method;
  if (auto& err = set.error()) return std::move(*err);
  return {};
}

// A transport failure in curl's words (redacted: they may quote a proxy's
// URL) and, where they do not say it, what to do about it.
Error transportError(const Transfer& transfer, CURLcode rc) {
  std::string reason = Redact(TrimEnd(transfer.errorText, " \r\n"));
  if (reason.empty()) reason = curl_easy_strerror(rc);
  long connectCode = 0;
  if (curl_easy_getinfo(transfer.handle, CURLINFO_HTTP_CONNECTCODE, &connectCode) != CURLE_OK) {
    connectCode = 0;
  }
  return Error(reason +
               transportHint(rc, connectCode, transfer.target.url, transfer.request.useProxy));
}

// What a finished transfer comes to: the response, the deadline, or an error
// naming the request.
Result<HttpResponse> outcome(Transfer& transfer, CURLcode rc, const Context& ctx, long timeoutMs) {
  if (transfer.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
    const std::string bound = ByteSize(transfer.maxReplyBytes);
    return transfer.Named(Error("reply too large (over " + bound + ")"));
  }
  if (transfer.outOfMemory) return transfer.Named(Error("out of memory reading the reply"));
  if (rc == CURLE_OPERATION_TIMEDOUT && ctx.deadline()) {
    // With a deadline nearer than the connect timeout every timeout is the
    // deadline's; otherwise only one that fired after it.
    if (timeoutMs <= kConnectTimeoutMs || Clock::now() >= *ctx.deadline())
      return Error(kDeadlineExceeded);
  }
  if (rc != CURLE_OK) return transfer.Named(transportError(transfer, rc));

  HttpResponse response;
  if (CURLcode info = curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &response.status);
      info != CURLE_OK) {
    return transfer.Named(Error(std::string("reading the status: ") + curl_easy_strerror(info)));
  }
  response.body = std::move(transfer.reply);
  if (response.status == 407) {
    if (auto proxy = ProxyFor(transfer.target.url, transfer.request.useProxy)) {
      // A plain-http request through a proxy gets its 407 as an answer.
      return transfer.Named(Error("HTTP 407" + ProxyHint(*proxy, "refused the request (407)")));
    }
  }
  return response;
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
  const std::optional<long> timeoutMs = timeLeft(ctx);
  if (!timeoutMs) return Error(kDeadlineExceeded);  // nothing sent
  Transfer transfer(handle_->easy.get(), request, maxReplyBytes_);
  ResetOnExit resetOnExit{transfer.handle};
  if (auto ready = setOptions(transfer, *timeoutMs); !ready) {
    return transfer.Named(std::move(ready).error());
  }
  FlushStdout();
  const CURLcode rc = curl_easy_perform(transfer.handle);
  return outcome(transfer, rc, ctx, *timeoutMs);
}

}  // namespace platform
