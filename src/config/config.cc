#include "config/config.h"

#include "platform/file.h"

#include <utility>

namespace config {

using platform::Error;
using platform::Result;

Result<Config> LoadConfig(const std::string& path) {
  auto text = platform::ReadFile(path, kMaxConfigBytes);
  if (!text) return Error::Wrap("failed to read config file", std::move(text).error());
  auto config = ParseConfig(*text);
  if (!config) return Error::Wrap("failed to parse config file", std::move(config).error());
  if (config->Location.empty()) config->Location = kDefaultLocation;
  if (config->DefaultConnType.empty()) config->DefaultConnType = kDefaultConnType;
  return config;
}

// Encoding cannot fail (every string is written, invalid bytes included), so
// there is no "failed to marshal config" path.
Result<void> SaveConfig(const Config& config, const std::string& path) {
  if (auto written = platform::WriteFileAtomic(path, EncodeConfig(config)); !written) {
    return Error::Wrap("failed to write config file", std::move(written).error());
  }
  return {};
}

}  // namespace config
