// Reading the fields of a credentials file: every credential type checks its
// file through one CredentialFile, so all of them word their refusals alike.
#pragma once

#include "auth/credentials.h"
#include "platform/error.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace auth::internal {

inline constexpr const char* kDefaultUniverse = "googleapis.com";

// A universe domain goes into endpoint URLs: letters, digits, dots and
// dashes only, not starting with a dot or a dash.
bool IsDomainName(std::string_view text);

// The fields of one credentials file of a known type, or of an object nested
// in it. Every error names the type, the file and the field (nested fields
// with their path, "credential_source.url"), and never quotes a value: any
// field may be a secret.
class CredentialFile {
 public:
  CredentialFile(const nlohmann::json& fields, std::string_view type, std::string_view origin,
                 const CredentialOptions& options, std::string prefix = "")
      : fields_(fields),
        type_(type),
        origin_(origin),
        options_(options),
        prefix_(std::move(prefix)) {}

  // A string field that must be present and not empty.
  platform::Result<std::string> Required(std::string_view name) const;
  // A string field that may be absent or empty, then `fallback`.
  platform::Result<std::string> Optional(std::string_view name, std::string_view fallback) const;
  // A URL from `name` (default `fallback`) that is sent secrets or hands them
  // out: https, or http on a loopback host.
  platform::Result<std::string> SecureUrl(std::string_view name, std::string_view fallback) const;
  // A whole number, or nullopt when absent.
  platform::Result<std::optional<long long>> Integer(std::string_view name) const;
  // An array of strings; empty when absent.
  platform::Result<std::vector<std::string>> StringList(std::string_view name) const;
  // An object whose members are all strings; empty when absent.
  platform::Result<std::vector<std::pair<std::string, std::string>>> StringMap(
      std::string_view name) const;
  // A nested object, or nullopt when absent.
  platform::Result<std::optional<CredentialFile>> Object(std::string_view name) const;
  bool Has(std::string_view name) const;
  // The universe domain the credentials belong to: "universe_domain", else
  // googleapis.com.
  platform::Result<std::string> Universe() const;

  // "<type> credentials in <origin>: <problem>"
  platform::Error Problem(std::string_view problem) const;
  // The field's full name, quoted for a message: "\"credential_source.url\"".
  std::string Field(std::string_view name) const;

  const nlohmann::json& fields() const { return fields_; }
  const std::string& origin() const { return origin_; }
  const CredentialOptions& options() const { return options_; }

 private:
  const nlohmann::json* find(std::string_view name) const;

  const nlohmann::json& fields_;
  std::string type_;
  std::string origin_;
  const CredentialOptions& options_;
  std::string prefix_;  // "credential_source." inside that object
};

}  // namespace auth::internal
