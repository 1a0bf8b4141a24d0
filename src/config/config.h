// The JSON configuration file: a project, a location, a default connection
// type and connection entries, read with two defaults and written indented.
#pragma once

#include "platform/error.h"

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace config {

struct GitlabConnectionConfig {
  std::string HostURI;               // "host_uri"
  std::string WebhookSecretVersion;  // "webhook_secret_version"
  std::string ReadTokenVersion;      // "read_token_version"
  std::string AuthTokenVersion;      // "auth_token_version"
  bool operator==(const GitlabConnectionConfig&) const = default;
};

using AnnotationMap = std::map<std::string, std::string>;

struct ConnectionConfig {
  std::string Name;                                    // "name"
  bool Disabled = false;                               // "disabled"
  std::optional<AnnotationMap> Annotations;            // "annotations"
  std::optional<GitlabConnectionConfig> GitlabConfig;  // "gitlab_config"
  bool operator==(const ConnectionConfig&) const = default;
};

struct Config {
  std::string ProjectID;                      // "project_id"
  std::string Location;                       // "location"
  std::string DefaultConnType;                // "default_conn_type"
  std::vector<ConnectionConfig> Connections;  // "connections"
  bool operator==(const Config&) const = default;
};

// The location and connection type in effect when neither the file nor a
// flag names one.
inline constexpr std::string_view kDefaultLocation = "global";
inline constexpr std::string_view kDefaultConnType = "GITHUB";

// The largest configuration file LoadConfig reads: room for thousands of
// entries, while a wrong path (a disk image, a log) is refused instead of
// read whole.
inline constexpr std::size_t kMaxConfigBytes = 4u << 20;

// Reads `path`; fills kDefaultLocation and kDefaultConnType when location or
// type are empty.
platform::Result<Config> LoadConfig(const std::string& path);

// Writes `config` to `path` in the indented form, replacing the file in one step.
platform::Result<void> SaveConfig(const Config& config, const std::string& path);

// The two halves of the above, for tests and fuzzing. ParseConfig's error is
// the parser's message alone; it fills no defaults.
platform::Result<Config> ParseConfig(std::string_view text);
std::string EncodeConfig(const Config& config);

}  // namespace config
