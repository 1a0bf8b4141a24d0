// A token endpoint's answer as JSON, for the credential types that read
// more of it than the token.
#pragma once

#include "auth/credentials.h"
#include "platform/error.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace auth::internal {

// A token endpoint's 2xx answer: its JSON object, and the access token in
// member `tokenMember`, checked to fit in a header line. Errors never quote
// the body: it holds the token.
struct TokenAnswer {
  nlohmann::json body;
  AccessToken token;
};
platform::Result<TokenAnswer> ReadTokenAnswer(const std::string& bodyText,
                                              std::string_view tokenMember);

}  // namespace auth::internal
