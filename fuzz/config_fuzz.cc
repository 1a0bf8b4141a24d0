// The configuration reader: any text either fails with a message or gives a
// record that survives a write and a read unchanged.
#include "config/config.h"
#include "fuzz/fuzz_check.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace {

// What a read of a written file gives back: an annotation map without
// entries is left out on writing, so it comes back absent.
config::Config normalised(config::Config c) {
  for (config::ConnectionConfig& conn : c.Connections) {
    if (conn.Annotations && conn.Annotations->empty()) conn.Annotations.reset();
  }
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = config::ParseConfig(text);
  if (!first) {
    FUZZ_CHECK(!first.error().message().empty(), text);
    return 0;
  }
  const std::string written = config::EncodeConfig(*first);
  auto second = config::ParseConfig(written);
  FUZZ_CHECK(second.has_value(), written);
  FUZZ_CHECK(*second == normalised(*first), written);
  FUZZ_CHECK(config::EncodeConfig(*second) == written, written);
  return 0;
}
