// AWS Signature Version 4, for the AWS subject-token source.
#pragma once

#include "platform/error.h"

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace auth::internal {

struct AwsKeys {
  std::string accessKeyId;
  std::string secretAccessKey;
  std::string sessionToken;  // temporary keys only
};
struct SigV4Request {
  std::string method;
  std::string url;  // its path is signed as written; its query is put in canonical order
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};
// Signs `request` in place: adds the host, x-amz-date and (for temporary
// keys) x-amz-security-token headers, signs every header, and appends the
// Authorization header.
platform::Result<void> SignSigV4(SigV4Request& request, const AwsKeys& keys,
                                 std::string_view region, std::string_view service,
                                 std::chrono::system_clock::time_point now);

}  // namespace auth::internal
