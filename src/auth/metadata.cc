// The metadata server of a Google Compute Engine VM (or whatever
// GCE_METADATA_HOST names) hands out tokens for the VM's service account.
#include "auth/sources.h"

namespace auth::internal {
namespace {

class MetadataServer final : public CachingTokenSource {
 public:
  MetadataServer(std::string url, SystemNow now)
      : CachingTokenSource(std::move(now)), url_(std::move(url)) {}

 protected:
  platform::Result<FetchedToken> Fetch(platform::HttpClient& http,
                                       const platform::Context& ctx) override {
    TokenRequest request;
    request.http.url = url_;
    request.http.headers = {"Metadata-Flavor: Google"};
    // The server is link-local and plain http: a proxy would only see the token.
    request.http.useProxy = false;
    return RequestToken(http, ctx, request);
  }

 private:
  std::string url_;
};

}  // namespace

std::unique_ptr<TokenSource> NewMetadataServerSource(std::string_view host, SystemNow now) {
  return std::make_unique<MetadataServer>(
      "http://" + std::string(host) + "/computeMetadata/v1/instance/service-accounts/default/token",
      std::move(now));
}

}  // namespace auth::internal
