#include "platform/http.h"

#include "platform/log.h"
#include "platform/redact.h"

#include <curl/curl.h>
#include <curl/options.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <netinet/in.h>

namespace platform {
namespace {

struct CurlFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(char* s) const { curl_free(s); }
};
using CurlPtr = std::unique_ptr<CURL, CurlFree>;
using HeaderList = std::unique_ptr<curl_slist, CurlFree>;
using CurlUrl = std::unique_ptr<CURLU, CurlFree>;
using CurlString = std::unique_ptr<char, CurlFree>;

using Clock = Context::Clock;

// Without a deadline nothing bounds a transfer, but an unreachable host
// should not hang a run for the kernel's minutes-long connect timeout.
constexpr long kConnectTimeoutMs = 30'000;
// Probes start after a minute of silence and repeat every 20 s; with the
// kernel's 9 probes a dead peer is noticed about four minutes after it went.
constexpr long kKeepAliveIdleSeconds = 60;
constexpr long kKeepAliveIntervalSeconds = 20;
constexpr const char* kSystemCertDir = "/etc/ssl/certs";
constexpr const char* kUserAgent = "connwright/" CW_VERSION;
// Enough of an unexpected body to recognise it in one log line.
constexpr std::size_t kExcerptBytes = 200;
// A service message is shown whole up to this, which it never nears.
constexpr std::size_t kMessageBytes = 1024;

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

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

const char* optionalString(const std::optional<std::string>& value) {
  return value->empty() ? nullptr : value->c_str();
}

bool systemCertDirHashed() {
  static const bool hashed = HasHashedCerts(kSystemCertDir);
  return hashed;
}

std::string trimTrailingSpace(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  return text;
}

std::string byteCount(std::size_t n) {
  constexpr std::size_t kMiB = 1u << 20;
  return n % kMiB == 0 ? std::to_string(n / kMiB) + " MiB" : std::to_string(n) + " bytes";
}

std::string hexByte(unsigned char byte) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  return {'%', kHex[byte >> 4], kHex[byte & 0x0F]};
}

// RFC 3986 unreserved: ALPHA DIGIT - . _ ~ (ASCII, whatever the locale).
bool isUnreserved(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
         (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
}

std::string formEncodeOne(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto byte = static_cast<unsigned char>(ch);
    if (isUnreserved(byte))
      out += ch;
    else if (byte == ' ')
      out += '+';
    else
      out += hexByte(byte);
  }
  return out;
}

// " (the proxy HOST:PORT from VARIABLE <what>)": never its user or password.
std::string proxyHint(const ProxyChoice& proxy, std::string_view what) {
  std::string shown =
      proxy.url.find("://") == std::string::npos ? "http://" + proxy.url : proxy.url;
  auto parts = ParseUrl(shown);
  std::string where = parts && !parts->host.empty() ? parts->host : "(unparsable address)";
  if (parts && !parts->port.empty()) where += ":" + parts->port;
  return " (the proxy " + OneLine(where, kExcerptBytes) + " from " + proxy.variable + " " +
         std::string(what) + ")";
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
  if (connectCode == 407) return proxyHint(*proxy, "asks for credentials (407)");
  if (connectCode >= 300) {
    return proxyHint(*proxy, "refused the tunnel (" + std::to_string(connectCode) + ")");
  }
  if (rc == CURLE_COULDNT_RESOLVE_PROXY || rc == CURLE_COULDNT_CONNECT) {
    return proxyHint(*proxy, "could not be reached");
  }
  if (rc == CURLE_PROXY) return proxyHint(*proxy, "failed");
  return "";
}

}  // namespace

// curl's choice: the scheme's own variable (only the lower-case http_proxy
// for http, as CGI sets HTTP_PROXY from a request header), then all_proxy,
// unless no_proxy names the host.
std::optional<ProxyChoice> ProxyFor(const std::string& url, bool useProxy) {
  if (!useProxy) return std::nullopt;
  auto parts = ParseUrl(url);
  if (!parts) return std::nullopt;
  auto env = [](const char* name) -> std::optional<ProxyChoice> {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return ProxyChoice{value, name};
  };
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (auto list = env(name)) {
      if (NoProxyMatches(list->url, parts->host)) return std::nullopt;
      break;
    }
  }
  std::optional<ProxyChoice> chosen;
  if (parts->scheme == "https") {
    chosen = env("https_proxy");
    if (!chosen) chosen = env("HTTPS_PROXY");
  } else if (parts->scheme == "http") {
    chosen = env("http_proxy");
  }
  if (!chosen) chosen = env("all_proxy");
  if (!chosen) chosen = env("ALL_PROXY");
  return chosen;
}

bool NoProxyMatches(std::string_view list, std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string_view entry = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t'))
      entry.remove_prefix(1);
    while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
    if (entry == "*") return true;
    if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
    if (entry.empty() || entry.size() > host.size()) continue;
    const std::string_view tail = host.substr(host.size() - entry.size());
    if (strncasecmp(tail.data(), entry.data(), entry.size()) != 0) continue;
    if (tail.size() == host.size() || host[host.size() - entry.size() - 1] == '.') return true;
  }
  return false;
}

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
  // curl reads these itself, and its messages may quote one whole.
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    if (const char* value = std::getenv(name)) RememberUrlSecrets(value, UrlKind::kProxy);
  }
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
    if (startsWithNoCase(line, "Authorization:")) {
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
  set(CURLOPT_NOPROXY, request.useProxy ? static_cast<const char*>(nullptr) : "*");
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (startsWithNoCase(request.url, "https:")) {
    CaLocations ca = ChooseCaLocations(CaBundleVariable(), std::getenv("SSL_CERT_DIR"),
                                       kSystemCertDir, systemCertDirHashed);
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
    return fail(Error("reply too large (over " + byteCount(maxReplyBytes_) + ")"));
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
    std::string reason = Redact(trimTrailingSpace(transfer.errorText));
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
      return fail(Error("HTTP 407" + proxyHint(*proxy, "refused the request (407)")));
    }
  }
  return response;
}

namespace {

// Every key and string of `value` redacted as decoded; true when one changed.
bool redactStrings(nlohmann::json& value) {
  bool changed = false;
  if (value.is_string()) {
    std::string shown = Redact(value.get_ref<const std::string&>());
    changed = shown != value.get_ref<const std::string&>();
    if (changed) value = std::move(shown);
  } else if (value.is_array()) {
    for (nlohmann::json& item : value) changed = redactStrings(item) || changed;
  } else if (value.is_object()) {
    nlohmann::json rebuilt = nlohmann::json::object();
    for (auto& [key, item] : value.items()) {
      std::string shownKey = Redact(key);
      changed = shownKey != key || changed;
      changed = redactStrings(item) || changed;
      rebuilt[std::move(shownKey)] = item;  // copied: `value` stays whole when nothing changed
    }
    if (changed) value = std::move(rebuilt);
  }
  return changed;
}

std::string statusMessage(const HttpResponse& response) {
  std::string prefix = "HTTP " + std::to_string(response.status);
  // Secrets go before anything is cut short or flattened: an excerpt could
  // end inside one and show the part before the cut.
  nlohmann::json doc = nlohmann::json::parse(response.body, nullptr, /*allow_exceptions=*/false);
  const bool redacted = !doc.is_discarded() && redactStrings(doc);
  if (doc.is_object()) {
    auto error = doc.find("error");
    if (error != doc.end() && error->is_object()) {
      // Google's form: {"error": {"code": 404, "status": "NOT_FOUND", "message": "..."}}
      auto status = error->find("status");
      auto message = error->find("message");
      bool hasStatus = status != error->end() && status->is_string() &&
                       !status->get_ref<const std::string&>().empty();
      bool hasMessage = message != error->end() && message->is_string() &&
                        !message->get_ref<const std::string&>().empty();
      if (hasStatus || hasMessage) {
        std::string text = prefix;
        if (hasStatus)
          text += " (" + OneLine(status->get_ref<const std::string&>(), kExcerptBytes) + ")";
        if (hasMessage)
          text += ": " + OneLine(message->get_ref<const std::string&>(), kMessageBytes);
        return text;
      }
    } else if (error != doc.end() && error->is_string() &&
               !error->get_ref<const std::string&>().empty()) {
      // OAuth's form: {"error": "invalid_grant", "error_description": "..."}
      std::string text =
          prefix + ": " + OneLine(error->get_ref<const std::string&>(), kExcerptBytes);
      auto description = doc.find("error_description");
      if (description != doc.end() && description->is_string() &&
          !description->get_ref<const std::string&>().empty()) {
        text += ": " + OneLine(description->get_ref<const std::string&>(), kMessageBytes);
      }
      return text;
    }
  }
  const std::string body = redacted
                               ? doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                               : Redact(response.body);
  std::string excerpt = OneLine(body, kExcerptBytes);
  return prefix + ": " + (excerpt.empty() ? "(empty body)" : excerpt);
}

}  // namespace

Error StatusError(const HttpResponse& response) {
  // Redacted once more as a whole, for a secret the pieces only make together.
  return Error(OneLine(Redact(statusMessage(response)), std::string::npos));
}

std::string EncodePathSegment(std::string_view segment) {
  if (segment == ".") return "%2E";
  if (segment == "..") return "%2E%2E";
  std::string out;
  out.reserve(segment.size());
  for (char ch : segment) {
    auto byte = static_cast<unsigned char>(ch);
    if (isUnreserved(byte))
      out += ch;
    else
      out += hexByte(byte);
  }
  return out;
}

std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += formEncodeOne(name);
    out += '=';
    out += formEncodeOne(value);
  }
  return out;
}

bool IsLoopbackHost(std::string_view host) {
  if (host.find('\0') != std::string_view::npos) return false;
  if (host.size() == 9 && strncasecmp(host.data(), "localhost", 9) == 0) return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string inner(host.substr(1, host.size() - 2));
    in6_addr addr6{};
    return inet_pton(AF_INET6, inner.c_str(), &addr6) == 1 && IN6_IS_ADDR_LOOPBACK(&addr6);
  }
  std::string text(host);
  // inet_pton takes plain dotted quads only: no octal, hex or short forms
  // that a resolver might read differently, and no trailing name parts.
  in_addr addr4{};
  if (inet_pton(AF_INET, text.c_str(), &addr4) == 1) return (ntohl(addr4.s_addr) >> 24) == 127;
  in6_addr addr6{};
  return inet_pton(AF_INET6, text.c_str(), &addr6) == 1 && IN6_IS_ADDR_LOOPBACK(&addr6);
}

Result<UrlParts> ParseUrl(const std::string& url) {
  CurlUrl parsed(curl_url());
  if (!parsed) return Error("out of memory");
  if (CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return Error(curl_url_strerror(rc));
  }
  auto part = [&](CURLUPart which) {
    char* value = nullptr;
    CurlString owned(curl_url_get(parsed.get(), which, &value, 0) == CURLUE_OK ? value : nullptr);
    return owned ? std::string(owned.get()) : std::string();
  };
  return UrlParts{part(CURLUPART_SCHEME), part(CURLUPART_HOST), part(CURLUPART_PORT),
                  part(CURLUPART_PATH), part(CURLUPART_QUERY)};
}

Result<void> CheckSecureUrl(std::string_view url, std::string_view what) {
  const std::string text(url);
  // Only URLs from files and the environment come here: what they carry
  // stays out of every message from now on, this refusal included.
  RememberUrlSecrets(text);
  const std::string shown = OneLine(Redact(text), std::string::npos);
  const std::string refusal =
      std::string(what) + " must use https (or http on a loopback host): " + shown;
  if (text.find('\0') != std::string::npos) return Error(refusal);
  auto parts = ParseUrl(text);
  if (!parts) {
    return Error(std::string(what) + " is not a valid URL (" + parts.error().message() +
                 "): " + shown);
  }
  if (parts->host.empty()) return Error(refusal);
  if (parts->scheme == "https") return {};
  if (parts->scheme == "http" && IsLoopbackHost(parts->host)) return {};
  return Error(refusal);
}

const char* CaBundleVariable() {
  const char* file = std::getenv("SSL_CERT_FILE");
  return file != nullptr && *file != '\0' ? file
                                          : std::getenv("CLOUDSDK_CORE_CUSTOM_CA_CERTS_FILE");
}

CaLocations ChooseCaLocations(const char* certFile, const char* certDir,
                              const std::string& systemDir,
                              const std::function<bool()>& systemDirHashed) {
  const bool fileSet = certFile != nullptr && *certFile != '\0';
  const bool dirSet = certDir != nullptr && *certDir != '\0';
  CaLocations ca;
  if (fileSet) ca.file = certFile;
  if (dirSet) ca.dir = certDir;
  if ((!fileSet || !dirSet) && systemDirHashed()) {
    // The bundle holds the same certificates as the directory; parsing all
    // of it costs far more than the one lookup a handshake needs.
    if (!fileSet) ca.file = "";
    if (!dirSet) ca.dir = systemDir;
  }
  return ca;
}

bool HasHashedCerts(const std::string& dir) {
  struct DirClose {
    void operator()(DIR* d) const { closedir(d); }
  };
  std::unique_ptr<DIR, DirClose> entries(opendir(dir.c_str()));
  if (!entries) return false;
  while (const dirent* entry = readdir(entries.get())) {
    std::string_view name = entry->d_name;
    if (name.size() > 2 && name.ends_with(".0")) return true;
  }
  return false;
}

}  // namespace platform
