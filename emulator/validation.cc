// The checks a request body passes before the emulator stores it, refusing
// what the service itself refuses, in the service's own terms.
#include "emulator/emulator_internal.h"

#include <algorithm>
#include <charconv>

namespace emulator::internal {

namespace {

// Takes projects/P/secrets/S/versions/V with none of the three ids empty. What they contain is not
// checked, so "latest" is as good a version as "3".
bool validSecretVersion(std::string_view name) {
  auto parts = split(name, '/');
  return parts.size() == 6 && parts[0] == "projects" && parts[2] == "secrets" &&
         parts[4] == "versions" && !parts[1].empty() && !parts[3].empty() && !parts[5].empty();
}

}  // namespace

namespace {

bool lowerDigitOrHyphen(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// A project id as Google makes them: 6 to 30 lowercase letters, digits and
// hyphens, starting with a letter and not ending with a hyphen.
bool validPlainProjectId(std::string_view id) {
  // The size test comes first because front() and back() need a character to look at.
  return id.size() >= 6 && id.size() <= 30 && id.front() >= 'a' && id.front() <= 'z' &&
         id.back() != '-' && std::all_of(id.begin(), id.end(), lowerDigitOrHyphen);
}

// A DNS name of lowercase labels, as the domain of a legacy scoped project.
bool validDomain(std::string_view domain) {
  // At most 253 characters, in labels of 1 to 63 that neither start nor end with a hyphen. split
  // keeps empty parts, so a leading, trailing or doubled dot shows up as an empty label and is
  // refused.
  if (domain.empty() || domain.size() > 253) return false;
  for (std::string_view label : split(domain, '.')) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-' ||
        !std::all_of(label.begin(), label.end(), lowerDigitOrHyphen)) {
      return false;
    }
  }
  // A single label such as "localhost" is not enough.
  return domain.find('.') != std::string_view::npos;
}

}  // namespace

}  // namespace emulator::internal

namespace emulator {

// Three forms are tried in turn: digits, domain:id and plain id. They do not overlap, since a
// plain id starts with a letter and holds no colon. "example.com:my-project" is cut at its first
// colon; a second colon would fail the id's character test.
bool ValidProjectId(std::string_view project) {
  // A project number: a positive int64, without a leading zero.
  if (!project.empty() && project.size() <= 19 && project.front() != '0' &&
      std::all_of(project.begin(), project.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return true;
  }
  // The legacy domain-scoped form, example.com:my-project.
  if (auto colon = project.find(':'); colon != std::string_view::npos)
    return internal::validDomain(project.substr(0, colon)) &&
           internal::validPlainProjectId(project.substr(colon + 1));
  return internal::validPlainProjectId(project);
}

// Like a plain project id, but 1 to 63 characters long: a lowercase letter first and no hyphen
// last.
bool ValidLocationId(std::string_view location) {
  return !location.empty() && location.size() <= 63 && location.front() >= 'a' &&
         location.front() <= 'z' && location.back() != '-' &&
         std::all_of(location.begin(), location.end(), internal::lowerDigitOrHyphen);
}

}  // namespace emulator

namespace emulator::internal {

// An empty `state.locations` means no restriction, so any well-formed location passes; otherwise
// it must also be in the set. The location comes from outside and is therefore escaped and
// shortened in the message.
std::expected<void, Reply> CheckLocation(const State& state, std::string_view location) {
  if (ValidLocationId(location) && (state.locations.empty() || state.locations.contains(location)))
    return {};
  return std::unexpected(errorReply(400, "Location \"" + util::Escape(location, 128) +
                                             "\" is not a valid or supported location"));
}

// Connection ids as the service documents them: letters, digits and
// -._~%!$&'()*+,;=@ ; we also bound the length.
bool validResourceId(std::string_view id) {
  static constexpr std::string_view kPunct = "-._~%!$&'()*+,;=@";
  // The empty id is refused here because all_of is true for an empty range.
  if (id.empty() || id.size() > 63) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kPunct.find(c) != std::string_view::npos;
  });
}

// Checks a member's JSON kind; the message names the member the way the
// service's own refusals do.
Check checkKind(const json& object, const char* key, json::value_t kind, const std::string& where) {
  auto it = object.find(key);
  // Absent and null both pass, as JSON null stands for an unset field. A caller for whom the
  // member is required has to test for that itself, as checkCredential does.
  if (it == object.end() || it->is_null() || it->type() == kind) return {};
  return std::unexpected("invalid value at '" + where + "." + key + "'");
}

// `object` must be a JSON object, which callers make sure of first. Names are compared exactly, so
// the snake_case spelling of a known member is refused as unknown. The key is the sender's text
// and is escaped before it goes into the message.
Check checkUnknown(const json& object, std::initializer_list<std::string_view> known,
                   const std::string& where) {
  for (const auto& [key, value] : object.items()) {
    if (std::find(known.begin(), known.end(), key) == known.end()) {
      return std::unexpected("unknown field \"" + util::Escape(key) + "\" in '" + where + "'");
    }
  }
  return {};
}

Check checkAnnotations(const json& body, const std::string& where) {
  if (auto ok = checkKind(body, "annotations", json::value_t::object, where); !ok) return ok;
  // The kind check lets null through, so the object test is still needed before walking the
  // members.
  if (auto it = body.find("annotations"); it != body.end() && it->is_object()) {
    for (const auto& [key, value] : it->items()) {
      if (!value.is_string())
        return std::unexpected("annotation \"" + util::Escape(key) + "\" is not a string");
    }
  }
  return {};
}

namespace {

// Checks one of the two GitLab credentials. Unlike most members, the credential and its token
// version must be present: absent or null is refused here, while `username` stays optional.
Check checkCredential(const json& gitlab, const char* key) {
  const std::string where = std::string("connection.gitlab_config.") + key;
  auto it = gitlab.find(key);
  if (it == gitlab.end() || it->is_null()) return std::unexpected("'" + where + "' is required");
  if (!it->is_object()) return std::unexpected("invalid value at '" + where + "'");
  if (auto ok = checkUnknown(*it, {"username", "userTokenSecretVersion"}, where); !ok) return ok;
  if (auto ok = checkKind(*it, "username", json::value_t::string, where); !ok) return ok;
  auto version = it->find("userTokenSecretVersion");
  // The kind is tested before get_ref, which throws when the value is not a string. A wrong kind
  // or an empty string therefore gets the same "is required" answer as a missing member.
  if (version == it->end() || !version->is_string() ||
      version->get_ref<const std::string&>().empty()) {
    return std::unexpected("'" + where + ".user_token_secret_version' is required");
  }
  if (!validSecretVersion(version->get_ref<const std::string&>())) {
    return std::unexpected("'" + where +
                           ".user_token_secret_version' is not a secret version resource name");
  }
  return {};
}

}  // namespace

// Stops at the first refusal, so the order of the checks decides which message the client sees.
// The body is not changed; normaliseConnection does the rewriting. Only the GitLab settings have
// required members: for the other providers an empty object passes.
Check checkConnectionBody(const json& body) {
  if (!body.is_object()) return std::unexpected("the connection is not a JSON object");
  if (auto ok = checkUnknown(
          body,
          {"name", "createTime", "updateTime", "githubConfig", "githubEnterpriseConfig",
           "gitlabConfig", "bitbucketDataCenterConfig", "bitbucketCloudConfig", "installationState",
           "disabled", "reconciling", "annotations", "etag"},
          "connection");
      !ok) {
    return ok;
  }
  if (auto ok = checkKind(body, "name", json::value_t::string, "connection"); !ok) return ok;
  if (auto ok = checkKind(body, "disabled", json::value_t::boolean, "connection"); !ok) return ok;
  if (auto ok = checkAnnotations(body, "connection"); !ok) return ok;
  // Counts the provider members that are set. A null one does not count, so githubConfig as null
  // beside a gitlabConfig object is one provider. None at all is accepted too.
  int providers = 0;
  for (const char* key : {"githubConfig", "githubEnterpriseConfig", "gitlabConfig",
                          "bitbucketDataCenterConfig", "bitbucketCloudConfig"}) {
    if (auto ok = checkKind(body, key, json::value_t::object, "connection"); !ok) return ok;
    // contains() must come first, because operator[] on a const object requires the key to exist.
    if (body.contains(key) && !body[key].is_null()) ++providers;
  }
  if (providers > 1) return std::unexpected("a connection takes the settings of one provider only");

  if (auto it = body.find("installationState"); it != body.end() && !it->is_null()) {
    if (!it->is_object())
      return std::unexpected("invalid value at 'connection.installation_state'");
    if (auto ok =
            checkUnknown(*it, {"stage", "message", "actionUri"}, "connection.installation_state");
        !ok) {
      return ok;
    }
    if (auto stage = it->find("stage"); stage != it->end() && !stage->is_null()) {
      constexpr std::string_view kStages[] = {"STAGE_UNSPECIFIED", "PENDING_CREATE_APP",
                                              "PENDING_USER_OAUTH", "PENDING_INSTALL_APP",
                                              "COMPLETE"};
      // Numbers paired by position with kStages; COMPLETE is 10, not 4. normaliseConnection turns
      // the same numbers into the same names, so a new stage has to be added in both places.
      constexpr int kNumbers[] = {0, 1, 2, 3, 10};
      // The number must be a JSON integer: the string "10" is looked up among the names and fails.
      const bool named = stage->is_string() &&
                         std::find(std::begin(kStages), std::end(kStages),
                                   stage->get_ref<const std::string&>()) != std::end(kStages);
      // The integer test keeps 3.5 from being cut to 3 and accepted.
      const bool numbered =
          stage->is_number_integer() && std::find(std::begin(kNumbers), std::end(kNumbers),
                                                  stage->get<std::int64_t>()) != std::end(kNumbers);
      if (!named && !numbered) {
        // The value can be of any JSON kind, so it is dumped to text first, then escaped and cut
        // to keep the message short.
        return std::unexpected("invalid value at 'connection.installation_state.stage': " +
                               util::Escape(util::Dump(*stage), 128) +
                               " is not an InstallationState.Stage");
      }
    }
    for (const char* key : {"message", "actionUri"}) {
      if (auto ok = checkKind(*it, key, json::value_t::string, "connection.installation_state");
          !ok)
        return ok;
    }
  }
  // The members of the providers that the emulator stores as they come.
  if (auto it = body.find("githubEnterpriseConfig"); it != body.end() && it->is_object()) {
    // Only member names are checked here, not their kinds or values.
    if (auto ok = checkUnknown(*it,
                               {"hostUri", "apiKey", "appId", "appSlug", "privateKeySecretVersion",
                                "webhookSecretSecretVersion", "appInstallationId",
                                "serviceDirectoryConfig", "sslCa", "serverVersion"},
                               "connection.github_enterprise_config");
        !ok) {
      return ok;
    }
  }
  if (auto it = body.find("bitbucketDataCenterConfig"); it != body.end() && it->is_object()) {
    if (auto ok = checkUnknown(
            *it,
            {"hostUri", "webhookSecretSecretVersion", "readAuthorizerCredential",
             "authorizerCredential", "serviceDirectoryConfig", "sslCa", "serverVersion"},
            "connection.bitbucket_data_center_config");
        !ok) {
      return ok;
    }
  }
  if (auto it = body.find("bitbucketCloudConfig"); it != body.end() && it->is_object()) {
    if (auto ok = checkUnknown(*it,
                               {"workspace", "webhookSecretSecretVersion",
                                "readAuthorizerCredential", "authorizerCredential"},
                               "connection.bitbucket_cloud_config");
        !ok) {
      return ok;
    }
  }

  if (auto it = body.find("githubConfig"); it != body.end() && it->is_object()) {
    if (auto ok = checkUnknown(*it, {"appInstallationId", "authorizerCredential"},
                               "connection.github_config");
        !ok) {
      return ok;
    }
    // The credential may be absent or null, and its token version is not required, unlike the
    // GitLab credentials below.
    if (auto cred = it->find("authorizerCredential"); cred != it->end() && !cred->is_null()) {
      const std::string where = "connection.github_config.authorizer_credential";
      if (!cred->is_object()) return std::unexpected("invalid value at '" + where + "'");
      if (auto ok = checkUnknown(*cred, {"oauthTokenSecretVersion", "username"}, where); !ok)
        return ok;
    }
    // A 64-bit id may come as a JSON integer or as a decimal string, the form protobuf's JSON
    // mapping writes.
    if (auto id = it->find("appInstallationId"); id != it->end() && !id->is_null()) {
      std::int64_t value = 0;
      bool ok = id->is_number_integer();
      if (id->is_string()) {
        const std::string& s = id->get_ref<const std::string&>();
        auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
        // The whole string must be one number that fits: "12x" parses as 12 but stops before the
        // "x", "" has no digits, and a value beyond int64 sets `ec`.
        ok = !s.empty() && ec == std::errc() && ptr == s.data() + s.size();
      }
      if (!ok)
        return std::unexpected("invalid value at 'connection.github_config.app_installation_id'");
    }
  }
  if (auto it = body.find("gitlabConfig"); it != body.end() && it->is_object()) {
    const json& gitlab = *it;
    const std::string where = "connection.gitlab_config";
    if (auto ok = checkUnknown(
            gitlab,
            {"hostUri", "webhookSecretSecretVersion", "readAuthorizerCredential",
             "authorizerCredential", "serviceDirectoryConfig", "sslCa", "serverVersion"},
            where);
        !ok) {
      return ok;
    }
    if (auto ok = checkKind(gitlab, "hostUri", json::value_t::string, where); !ok) return ok;
    auto webhook = gitlab.find("webhookSecretSecretVersion");
    // The webhook secret must be given with GitLab settings; hostUri, checked above for its kind,
    // may be left out.
    if (webhook == gitlab.end() || !webhook->is_string() ||
        webhook->get_ref<const std::string&>().empty()) {
      return std::unexpected("'" + where + ".webhook_secret_secret_version' is required");
    }
    if (!validSecretVersion(webhook->get_ref<const std::string&>())) {
      return std::unexpected(
          "'" + where + ".webhook_secret_secret_version' is not a secret version resource name");
    }
    // Both credentials are required, and the read one is reported first when both are wrong.
    if (auto ok = checkCredential(gitlab, "readAuthorizerCredential"); !ok) return ok;
    if (auto ok = checkCredential(gitlab, "authorizerCredential"); !ok) return ok;
  }
  return {};
}

// Rewrites values in place to the one form that is stored. It expects a body that
// checkConnectionBody has accepted, and leaves a missing, null or differently typed member as it
// is. Running it twice changes nothing more, because the results are strings and only integers are
// converted.
void normaliseConnection(json& connection) {
  // Enums may come by number; the emulator keeps and compares their names.
  if (auto st = connection.find("installationState"); st != connection.end() && st->is_object()) {
    if (auto stage = st->find("stage"); stage != st->end() && stage->is_number_integer()) {
      // The number is read before the assignment turns the same element into a string: 10 becomes
      // "COMPLETE".
      switch (stage->get<std::int64_t>()) {
        case 0:
          *stage = "STAGE_UNSPECIFIED";
          break;
        case 1:
          *stage = "PENDING_CREATE_APP";
          break;
        case 2:
          *stage = "PENDING_USER_OAUTH";
          break;
        case 3:
          *stage = "PENDING_INSTALL_APP";
          break;
        case 10:
          *stage = "COMPLETE";
          break;
        // An unlisted number stays as it came; checkConnectionBody refuses such a stage.
        default:
          break;
      }
    }
  }
  if (auto gh = connection.find("githubConfig"); gh != connection.end() && gh->is_object()) {
    // An id sent as 12345 is kept as "12345", so both accepted spellings look alike afterwards.
    // One sent as a string is not touched, which means that leading zeros stay.
    if (auto id = gh->find("appInstallationId"); id != gh->end() && id->is_number_integer()) {
      *id = std::to_string(id->get<std::int64_t>());
    }
  }
}

}  // namespace emulator::internal
