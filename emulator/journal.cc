// The request journal: the most recent requests, within a count and a byte
// bound, for the C++ tests (Emulator::requests) and for GET
// /emulator/v1/requests, which shows each without the values of the
// credentials it carried: a test learns whether one was given and taken.
#include "emulator/emulator_internal.h"

#include <algorithm>
#include <array>

namespace emulator::internal {

namespace {

// What an entry holds besides its strings.
constexpr std::size_t kEntryOverhead = 256;
constexpr std::string_view kRedacted = "REDACTED";

// Headers whose values are credentials (names compared case-insensitively);
// and any header whose name speaks of a token, a secret or a signature,
// such as a provider's webhook token.
constexpr std::array<std::string_view, 4> kSecretHeaders = {"authorization", "proxy-authorization",
                                                            "cookie", "set-cookie"};

bool containsIgnoreCase(std::string_view text, std::string_view part) {
  if (part.size() > text.size()) return false;
  for (std::size_t i = 0; i + part.size() <= text.size(); ++i) {
    if (equalsIgnoreCase(text.substr(i, part.size()), part)) return true;
  }
  return false;
}

bool secretHeader(std::string_view name) {
  return std::any_of(kSecretHeaders.begin(), kSecretHeaders.end(),
                     [&](std::string_view s) { return equalsIgnoreCase(name, s); }) ||
         containsIgnoreCase(name, "token") || containsIgnoreCase(name, "secret") ||
         containsIgnoreCase(name, "signature") || containsIgnoreCase(name, "api-key");
}

// Members of a JSON body that carry a credential, and the form fields and
// query parameters that do: OAuth's and STS's, and the token parameters
// Google's front end takes.
constexpr std::array<std::string_view, 16> kSecretMembers = {
    "access_token",  "accessToken",  "refresh_token", "refreshToken",
    "client_secret", "clientSecret", "assertion",     "subject_token",
    "subjectToken",  "actor_token",  "actorToken",    "id_token",
    "idToken",       "password",     "private_key",   "privateKey"};
constexpr std::array<std::string_view, 8> kSecretParameters = {
    "$access_token", "oauth_token",   "$oauth_token",     "key",
    "code",          "code_verifier", "client_assertion", "token"};

bool secretMember(std::string_view name) {
  return std::find(kSecretMembers.begin(), kSecretMembers.end(), name) != kSecretMembers.end();
}

bool secretField(std::string_view name) {
  return secretMember(name) || std::find(kSecretParameters.begin(), kSecretParameters.end(),
                                         name) != kSecretParameters.end();
}

// A query or form body with the value of every credential replaced.
std::string redactForm(std::string_view text) {
  std::string out;
  for (std::string_view pair : split(text, '&')) {
    if (!out.empty()) out += '&';
    const auto eq = pair.find('=');
    const std::string_view rawName = pair.substr(0, eq);
    auto name = percentDecode(rawName, Plus::kSpace);
    if (eq != std::string_view::npos && (!name || secretField(*name))) {
      out += std::string(rawName) + "=" + std::string(kRedacted);
    } else {
      out += pair;
    }
  }
  return out;
}

void redactJson(json& value) {
  if (value.is_object()) {
    for (auto& [name, member] : value.items()) {
      if (secretMember(name) && (member.is_string() || member.is_number())) {
        member = kRedacted;
      } else {
        redactJson(member);
      }
    }
  } else if (value.is_array()) {
    for (json& element : value) redactJson(element);
  }
}

std::string redactHeader(std::string_view name, std::string_view value) {
  if (!secretHeader(name)) return std::string(value);
  // The scheme says what kind of credential came ("Bearer", "Basic").
  if (equalsIgnoreCase(name, "authorization") || equalsIgnoreCase(name, "proxy-authorization")) {
    if (auto space = value.find(' '); space != std::string_view::npos)
      return std::string(value.substr(0, space)) + " " + std::string(kRedacted);
  }
  return std::string(kRedacted);
}

const char* transportName(Transport transport) {
  return transport == Transport::kGrpc ? "GRPC" : "REST";
}

}  // namespace

std::uint64_t Journal::Add(JournalEntry entry) {
  entry.bodyBytes = entry.request.body.size();
  if (entry.request.body.size() > maxBody) entry.request.body.resize(maxBody);
  entry.seq = nextSeq++;
  entry.bytes = kEntryOverhead + entry.request.target.size() * 2 + entry.request.body.size();
  for (const auto& [name, value] : entry.request.headers) entry.bytes += name.size() + value.size();
  bytes += entry.bytes;
  entries.push_back(std::move(entry));
  while (!entries.empty() && (entries.size() > maxRequests || bytes > maxBytes)) {
    bytes -= entries.front().bytes;
    entries.pop_front();
    ++dropped;
  }
  return nextSeq - 1;
}

JournalEntry* Journal::Find(std::uint64_t seq) {
  // Entries are in seq order, with no gaps between the first and the last.
  if (entries.empty() || seq < entries.front().seq || seq > entries.back().seq) return nullptr;
  return &entries[seq - entries.front().seq];
}

void Journal::Clear() {
  entries.clear();
  bytes = 0;
  dropped = 0;
}

json journalView(const JournalEntry& entry) {
  const RecordedRequest& r = entry.request;
  json headers = json::object();
  for (const auto& [name, value] : r.headers) {
    std::string shown = redactHeader(name, value);
    if (auto it = headers.find(name); it != headers.end()) {
      *it = it->get<std::string>() + ", " + shown;
    } else {
      headers[name] = shown;
    }
  }
  json view = {{"method", entry.method},       {"transport", transportName(entry.transport)},
               {"httpMethod", r.method},       {"path", r.path},
               {"query", redactForm(r.query)}, {"headers", std::move(headers)}};
  const bool cut = entry.bodyBytes > r.body.size();
  json body = cut || r.body.empty() ? json() : json::parse(r.body, nullptr, false);
  if (r.body.empty()) {
    view["body"] = nullptr;
  } else if (!body.is_discarded() && !cut) {
    redactJson(body);
    view["body"] = std::move(body);
  } else if (startsWithIgnoreCase(r.Header("Content-Type"), "application/x-www-form-urlencoded") ||
             entry.method == "Token") {
    view["body"] = redactForm(r.body);
  } else {
    // Cut JSON is text; a cut that splits a credential's value cannot hide
    // it member by member, so a cut body that names one is not shown.
    bool names =
        std::any_of(kSecretMembers.begin(), kSecretMembers.end(), [&](std::string_view member) {
          return r.body.find("\"" + std::string(member) + "\"") != std::string::npos;
        });
    view["body"] = names ? std::string(kRedacted) : r.body;
  }
  if (cut) {
    view["bodyTruncated"] = true;
    view["bodyBytes"] = entry.bodyBytes;
  }
  view["status"] = entry.status.empty() ? json() : json(entry.status);
  view["credential"] = !entry.credentialGiven     ? "NONE"
                       : entry.status.empty()     ? "PENDING"
                       : !entry.credentialChecked ? "UNCHECKED"
                       : entry.credentialAccepted ? "ACCEPTED"
                                                  : "REFUSED";
  view["time"] = entry.time;
  if (!entry.faultId.empty()) view["fault"] = entry.faultId;
  return view;
}

}  // namespace emulator::internal
