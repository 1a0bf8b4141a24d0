#include "platform/flags.h"
// Placeholder; replaced by the real parser.
namespace platform {
const std::string& FlagValues::Get(std::string_view name) const { return values_.find(name)->second; }
FlagValues::Position FlagValues::PositionOf(std::string_view) const { return {}; }
std::expected<FlagValues, int> ParseFlags(std::span<const FlagSpec>, int, char* const*, std::FILE*) {
  return std::unexpected(2);
}
std::string FlagUsage(std::span<const FlagSpec>, std::string_view) { return {}; }
}  // namespace platform
