// The encodings and OpenSSL error text the credentials share: one spelling
// of each, on the OpenSSL the credentials already link.
#pragma once

#include "platform/error.h"

#include <string>
#include <string_view>

namespace auth::internal {

std::string Base64(std::string_view data);     // RFC 4648 section 4, padded
std::string Base64Url(std::string_view data);  // RFC 4648 section 5, unpadded

// "<step> failed (<OpenSSL's reasons>)", emptying OpenSSL's error queue.
// Only the reason strings are kept: the queue's extra data could describe
// the input, a key.
platform::Error OpenSslError(std::string_view step);

}  // namespace auth::internal
