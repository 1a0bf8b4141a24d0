#include "auth/credentials.h"

#include "auth/credential_file.h"
#include "auth/sources.h"
#include "platform/env.h"
#include "platform/file.h"
#include "platform/json.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <sys/stat.h>

namespace auth {
namespace {

using nlohmann::json;

class FixedTokenSource final : public TokenSource {
 public:
  explicit FixedTokenSource(std::string token) : token_(std::move(token)) {}
  platform::Result<AccessToken> Token(platform::HttpClient&, const platform::Context&) override {
    return AccessToken(token_);
  }

 private:
  std::string token_;
};

// The credential types a file may hold, by its "type". One row per type.
struct CredentialType {
  std::string_view name;
  platform::Result<std::unique_ptr<TokenSource>> (*make)(const internal::CredentialFile&);
};
constexpr CredentialType kCredentialTypes[] = {
    {"service_account", internal::NewServiceAccountSource},
    {"authorized_user", internal::NewAuthorizedUserSource},
    {"external_account", internal::NewExternalAccountSource},
    {"external_account_authorized_user", internal::NewExternalAccountUserSource},
    {"impersonated_service_account", internal::NewImpersonatedSource},
};

// Where the parser stops in a text that is not JSON: a second pass, made
// only then, whose handler keeps the position and builds nothing.
class ErrorPosition final : public nlohmann::json_sax<json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception&) override {
    byte = position;
    return false;
  }
  std::size_t byte = 0;
};

// The file's JSON object, read within the bounds every outside JSON text
// keeps. Parse errors give a position only: the text around it may be part
// of a key.
platform::Result<json> parseObject(std::string_view text, std::string_view origin) {
  const std::string where = "credentials in " + std::string(origin);
  if (auto bounded = platform::CheckJsonBounds(text); !bounded) {
    return platform::Error::Wrap(where, std::move(bounded).error());
  }
  json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) {
    ErrorPosition position;
    json::sax_parse(text, &position);
    return platform::Error(where + ": not valid JSON (error at byte " +
                           std::to_string(position.byte) + ")");
  }
  if (!value.is_object()) return platform::Error(where + ": not a JSON object");
  return value;
}

// A credential type as it may appear in a message: quoted and kept short.
std::string quoteType(const std::string& type) {
  constexpr std::size_t kMaxBytes = 60;
  std::string shown = platform::DumpLossy(json(type.substr(0, kMaxBytes)));
  if (type.size() > kMaxBytes) shown.insert(shown.size() - 1, "...");
  return shown;
}

// The metadata server's host, when there is one to ask.
std::optional<std::string> metadataHost(const CredentialOptions& options) {
  if (std::string host = platform::Env("GCE_METADATA_HOST"); !host.empty()) return host;
  // Only the VM's own description is consulted: probing the network here
  // would slow every run off Google Compute Engine.
  // A sysfs attribute of a few bytes.
  auto product = platform::ReadFile(options.productNamePath, 4096);
  if (product && product->starts_with("Google")) return "metadata.google.internal";
  return std::nullopt;
}

// GOOGLE_CLOUD_UNIVERSE_DOMAIN, or empty when unset.
platform::Result<std::string> configuredUniverse() {
  std::string universe = platform::Env("GOOGLE_CLOUD_UNIVERSE_DOMAIN");
  if (!universe.empty() && !internal::IsDomainName(universe)) {
    return platform::Error("GOOGLE_CLOUD_UNIVERSE_DOMAIN is not a domain name");
  }
  return universe;
}

platform::Result<Credentials> credentialsFromFile(const std::string& path,
                                                  std::string_view readStep,
                                                  const CredentialOptions& options) {
  auto text = platform::ReadFile(path, kMaxCredentialFileBytes);
  if (!text) return platform::Error::Wrap(readStep, std::move(text).error());
  return CredentialsFromJson(*text, path, options);
}

}  // namespace

std::unique_ptr<TokenSource> NewFixedTokenSource(std::string token) {
  return std::make_unique<FixedTokenSource>(std::move(token));
}

platform::Result<Credentials> FixedTokenCredentials(std::string token) {
  auto universe = configuredUniverse();
  if (!universe) return std::move(universe).error();
  Credentials credentials;
  credentials.tokens = NewFixedTokenSource(std::move(token));
  if (!universe->empty()) credentials.universeDomain = std::move(*universe);
  return credentials;
}

platform::Result<Credentials> FindDefaultCredentials(const CredentialOptions& options) {
  // 1. The file GOOGLE_APPLICATION_CREDENTIALS names. Once named it must be
  //    usable: falling through would quietly run as some other identity.
  if (std::string path = platform::Env("GOOGLE_APPLICATION_CREDENTIALS"); !path.empty()) {
    return credentialsFromFile(path, "reading GOOGLE_APPLICATION_CREDENTIALS", options);
  }

  // 2. The well-known file a login writes, under CLOUDSDK_CONFIG when that is
  //    set, else under $HOME/.config/gcloud. Only its absence falls through.
  std::string configDir = platform::Env("CLOUDSDK_CONFIG");
  if (configDir.empty() && !platform::Env("HOME").empty())
    configDir = platform::Env("HOME") + "/.config/gcloud";
  const std::string wellKnown =
      (configDir.empty() ? std::string("$HOME/.config/gcloud") : configDir) +
      "/application_default_credentials.json";
  if (!configDir.empty()) {
    struct stat st = {};
    if (::stat(wellKnown.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR)) {
      return credentialsFromFile(wellKnown, "reading application default credentials", options);
    }
  }

  // 3. The metadata server, on Google Compute Engine or wherever
  //    GCE_METADATA_HOST points. Nothing is sent until the first token is needed.
  if (auto host = metadataHost(options)) {
    if (host->find_first_of("/?#@ \t\r\n") != std::string::npos) {
      return platform::Error("GCE_METADATA_HOST must be a host or host:port");
    }
    // The server is not asked which universe it serves: that would be a
    // request before any token is needed. The configured one is taken.
    auto universe = configuredUniverse();
    if (!universe) return std::move(universe).error();
    Credentials credentials;
    credentials.tokens = internal::NewMetadataServerSource(*host, options.now);
    credentials.quotaProject = platform::Env("GOOGLE_CLOUD_QUOTA_PROJECT");
    if (!universe->empty()) credentials.universeDomain = std::move(*universe);
    return credentials;
  }

  // 4. Nothing found.
  return platform::Error(
      "could not find default credentials: set GOOGLE_APPLICATION_CREDENTIALS, run a login "
      "that writes " +
      wellKnown + ", or run on Google Compute Engine");
}

platform::Result<Credentials> CredentialsFromJson(std::string_view text, std::string_view origin,
                                                  const CredentialOptions& options) {
  auto fields = parseObject(text, origin);
  if (!fields) return std::move(fields).error();
  auto tokens = internal::TokenSourceFromFields(*fields, origin, options);
  if (!tokens) return std::move(tokens).error();
  const internal::CredentialFile file(*fields, fields->at("type").get<std::string>(), origin,
                                      options);

  Credentials credentials;
  credentials.tokens = std::move(*tokens);
  // The environment overrides the file: one login can then be billed to
  // several projects.
  auto quotaProject = file.Optional("quota_project_id", "");
  if (!quotaProject) return std::move(quotaProject).error();
  credentials.quotaProject = platform::Env("GOOGLE_CLOUD_QUOTA_PROJECT");
  if (credentials.quotaProject.empty()) credentials.quotaProject = std::move(*quotaProject);
  auto ownUniverse = file.Universe();
  if (!ownUniverse) return std::move(ownUniverse).error();
  auto configured = configuredUniverse();
  if (!configured) return std::move(configured).error();
  // Tokens of one universe mean nothing in another: refuse now rather than
  // have every request come back 401.
  if (!configured->empty() && *configured != *ownUniverse) {
    return file.Problem("the credentials belong to the universe domain \"" + *ownUniverse +
                        "\", but GOOGLE_CLOUD_UNIVERSE_DOMAIN is \"" + *configured + "\"");
  }
  credentials.universeDomain = std::move(*ownUniverse);
  return credentials;
}

namespace internal {

platform::Result<std::unique_ptr<TokenSource>> TokenSourceFromFields(
    const json& fields, std::string_view origin, const CredentialOptions& options) {
  const std::string where = "credentials in " + std::string(origin);
  auto type = fields.find("type");
  if (type == fields.end()) return platform::Error(where + ": no \"type\" field");
  if (!type->is_string()) return platform::Error(where + ": \"type\" is not a string");
  const std::string& typeName = type->get_ref<const std::string&>();
  for (const CredentialType& known : kCredentialTypes) {
    if (known.name == typeName)
      return known.make(CredentialFile(fields, known.name, origin, options));
  }
  return platform::Error("unsupported credential type " + quoteType(typeName) + " in " +
                         std::string(origin));
}

}  // namespace internal
}  // namespace auth
