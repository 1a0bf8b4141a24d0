// The checks a request body passes before the emulator stores it, refusing
// what the service itself refuses, in the service's own terms.
#include "emulator/emulator_internal.h"

#include <algorithm>
#include <charconv>

namespace emulator::internal {

namespace {

bool validSecretVersion(std::string_view name) {
  auto parts = split(name, '/');
  return parts.size() == 6 && parts[0] == "projects" && parts[2] == "secrets" &&
         parts[4] == "versions" && !parts[1].empty() && !parts[3].empty() && !parts[5].empty();
}

}  // namespace

// Connection ids as the service documents them: letters, digits and
// -._~%!$&'()*+,;=@ ; we also bound the length.
bool validResourceId(std::string_view id) {
  static constexpr std::string_view kPunct = "-._~%!$&'()*+,;=@";
  if (id.empty() || id.size() > 63) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kPunct.find(c) != std::string_view::npos;
  });
}

// Checks a member's JSON kind; the message names the member the way the
// service's own refusals do.
std::optional<std::string> checkKind(const json& object, const char* key, json::value_t kind,
                                     const std::string& where) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null() || it->type() == kind) return std::nullopt;
  return "invalid value at '" + where + "." + key + "'";
}

std::optional<std::string> checkUnknown(const json& object,
                                        std::initializer_list<std::string_view> known,
                                        const std::string& where) {
  for (const auto& [key, value] : object.items()) {
    if (std::find(known.begin(), known.end(), key) == known.end()) {
      return "unknown field \"" + key + "\" in '" + where + "'";
    }
  }
  return std::nullopt;
}

std::optional<std::string> checkAnnotations(const json& body, const std::string& where) {
  if (auto bad = checkKind(body, "annotations", json::value_t::object, where)) return bad;
  if (auto it = body.find("annotations"); it != body.end() && it->is_object()) {
    for (const auto& [key, value] : it->items()) {
      if (!value.is_string()) return "annotation \"" + key + "\" is not a string";
    }
  }
  return std::nullopt;
}

namespace {

std::optional<std::string> checkCredential(const json& gitlab, const char* key) {
  const std::string where = std::string("connection.gitlab_config.") + key;
  auto it = gitlab.find(key);
  if (it == gitlab.end() || it->is_null()) return "'" + where + "' is required";
  if (!it->is_object()) return "invalid value at '" + where + "'";
  if (auto bad = checkUnknown(*it, {"username", "userTokenSecretVersion"}, where)) return bad;
  if (auto bad = checkKind(*it, "username", json::value_t::string, where)) return bad;
  auto version = it->find("userTokenSecretVersion");
  if (version == it->end() || !version->is_string() ||
      version->get_ref<const std::string&>().empty()) {
    return "'" + where + ".user_token_secret_version' is required";
  }
  if (!validSecretVersion(version->get_ref<const std::string&>())) {
    return "'" + where + ".user_token_secret_version' is not a secret version resource name";
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> checkConnectionBody(const json& body) {
  if (!body.is_object()) return "the connection is not a JSON object";
  if (auto bad = checkUnknown(
          body,
          {"name", "createTime", "updateTime", "githubConfig", "githubEnterpriseConfig",
           "gitlabConfig", "bitbucketDataCenterConfig", "bitbucketCloudConfig", "installationState",
           "disabled", "reconciling", "annotations", "etag"},
          "connection")) {
    return bad;
  }
  if (auto bad = checkKind(body, "name", json::value_t::string, "connection")) return bad;
  if (auto bad = checkKind(body, "disabled", json::value_t::boolean, "connection")) return bad;
  if (auto bad = checkAnnotations(body, "connection")) return bad;
  int providers = 0;
  for (const char* key : {"githubConfig", "githubEnterpriseConfig", "gitlabConfig",
                          "bitbucketDataCenterConfig", "bitbucketCloudConfig"}) {
    if (auto bad = checkKind(body, key, json::value_t::object, "connection")) return bad;
    if (body.contains(key) && !body[key].is_null()) ++providers;
  }
  if (providers > 1) return "a connection takes the settings of one provider only";

  if (auto it = body.find("installationState"); it != body.end() && !it->is_null()) {
    if (!it->is_object()) return "invalid value at 'connection.installation_state'";
    if (auto bad =
            checkUnknown(*it, {"stage", "message", "actionUri"}, "connection.installation_state")) {
      return bad;
    }
  }
  // The members of the providers that the emulator stores as they come.
  if (auto it = body.find("githubEnterpriseConfig"); it != body.end() && it->is_object()) {
    if (auto bad = checkUnknown(*it,
                                {"hostUri", "apiKey", "appId", "appSlug", "privateKeySecretVersion",
                                 "webhookSecretSecretVersion", "appInstallationId",
                                 "serviceDirectoryConfig", "sslCa", "serverVersion"},
                                "connection.github_enterprise_config")) {
      return bad;
    }
  }
  if (auto it = body.find("bitbucketDataCenterConfig"); it != body.end() && it->is_object()) {
    if (auto bad = checkUnknown(
            *it,
            {"hostUri", "webhookSecretSecretVersion", "readAuthorizerCredential",
             "authorizerCredential", "serviceDirectoryConfig", "sslCa", "serverVersion"},
            "connection.bitbucket_data_center_config")) {
      return bad;
    }
  }
  if (auto it = body.find("bitbucketCloudConfig"); it != body.end() && it->is_object()) {
    if (auto bad = checkUnknown(*it,
                                {"workspace", "webhookSecretSecretVersion",
                                 "readAuthorizerCredential", "authorizerCredential"},
                                "connection.bitbucket_cloud_config")) {
      return bad;
    }
  }

  if (auto it = body.find("githubConfig"); it != body.end() && it->is_object()) {
    if (auto bad = checkUnknown(*it, {"appInstallationId", "authorizerCredential"},
                                "connection.github_config")) {
      return bad;
    }
    if (auto cred = it->find("authorizerCredential"); cred != it->end() && !cred->is_null()) {
      const std::string where = "connection.github_config.authorizer_credential";
      if (!cred->is_object()) return "invalid value at '" + where + "'";
      if (auto bad = checkUnknown(*cred, {"oauthTokenSecretVersion", "username"}, where))
        return bad;
    }
    if (auto id = it->find("appInstallationId"); id != it->end() && !id->is_null()) {
      std::int64_t value = 0;
      bool ok = id->is_number_integer();
      if (id->is_string()) {
        const std::string& s = id->get_ref<const std::string&>();
        auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
        ok = !s.empty() && ec == std::errc() && ptr == s.data() + s.size();
      }
      if (!ok) return "invalid value at 'connection.github_config.app_installation_id'";
    }
  }
  if (auto it = body.find("gitlabConfig"); it != body.end() && it->is_object()) {
    const json& gitlab = *it;
    const std::string where = "connection.gitlab_config";
    if (auto bad = checkUnknown(
            gitlab,
            {"hostUri", "webhookSecretSecretVersion", "readAuthorizerCredential",
             "authorizerCredential", "serviceDirectoryConfig", "sslCa", "serverVersion"},
            where)) {
      return bad;
    }
    if (auto bad = checkKind(gitlab, "hostUri", json::value_t::string, where)) return bad;
    auto webhook = gitlab.find("webhookSecretSecretVersion");
    if (webhook == gitlab.end() || !webhook->is_string() ||
        webhook->get_ref<const std::string&>().empty()) {
      return "'" + where + ".webhook_secret_secret_version' is required";
    }
    if (!validSecretVersion(webhook->get_ref<const std::string&>())) {
      return "'" + where + ".webhook_secret_secret_version' is not a secret version resource name";
    }
    if (auto bad = checkCredential(gitlab, "readAuthorizerCredential")) return bad;
    if (auto bad = checkCredential(gitlab, "authorizerCredential")) return bad;
  }
  return std::nullopt;
}

void normaliseConnection(json& connection) {
  if (auto gh = connection.find("githubConfig"); gh != connection.end() && gh->is_object()) {
    if (auto id = gh->find("appInstallationId"); id != gh->end() && id->is_number_integer()) {
      *id = std::to_string(id->get<std::int64_t>());
    }
  }
}

}  // namespace emulator::internal
