#include "config/config.h"
// Placeholder; replaced by the real reader and writer.
namespace config {
platform::Result<Config> LoadConfig(const std::string&) { return platform::Error("not implemented"); }
platform::Result<void> SaveConfig(const Config&, const std::string&) { return platform::Error("not implemented"); }
platform::Result<Config> ParseConfig(std::string_view) { return platform::Error("not implemented"); }
std::string EncodeConfig(const Config&) { return {}; }
}  // namespace config
