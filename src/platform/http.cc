#include "platform/http.h"
// Placeholder; replaced by the libcurl transport.
namespace platform {
Result<HttpClient> HttpClient::Create() { return Error("not implemented"); }
Result<HttpResponse> HttpClient::Send(const HttpRequest&, const Context&) { return Error("not implemented"); }
Error StatusError(const HttpResponse&) { return Error("not implemented"); }
std::string EncodePathSegment(std::string_view s) { return std::string(s); }
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>&) { return {}; }
bool IsLoopbackHost(std::string_view) { return false; }
Result<void> CheckSecureUrl(std::string_view, std::string_view) { return {}; }
}  // namespace platform
