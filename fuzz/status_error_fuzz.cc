// The message for a refused request: whatever the body, one line of valid
// UTF-8 with no control character, and without the secret the run holds. The
// check looks for the secret as the message would show it; the body may spell
// it with JSON escapes (fuzz.dict offers some), which decode to it first.
#include "fuzz/fuzz_check.h"
#include "platform/http.h"
#include "platform/redact.h"
#include "platform/status_error.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kPlanted = "ya29.planted-Secret/+x";

bool validUtf8WithoutControls(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      if (lead < 0x20 || lead == 0x7f) return false;
      ++i;
      continue;
    }
    std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (lead < 0xC2 || lead > 0xF4 || i + length > text.size()) return false;
    std::uint32_t cp = lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (next & 0x3F);
    }
    const std::uint32_t min = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (cp <= 0x9F || cp == 0x2028 || cp == 0x2029) return false;
    i += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::RememberSecret(kPlanted);
  // A one-byte secret, as a refresh token once was: hidden only where it
  // stands whole, and what replaces it (which holds an "r") never searched.
  platform::RememberSecret("r");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const long status = 300 + data[0] % 300;
  const platform::HttpResponse response{
      status, std::string(reinterpret_cast<const char*>(data) + 1, size - 1)};
  const std::string message = platform::StatusError(response).message();
  FUZZ_CHECK(message.starts_with("HTTP " + std::to_string(status)), message);
  FUZZ_CHECK(validUtf8WithoutControls(message), message);
  FUZZ_CHECK(message.find(kPlanted) == std::string::npos, message);
  return 0;
}
