/*
 * Checks the fields of a parsed JSON object one at a time and hands them back as plain C++ values.
 * A getter looks its name up through find, tests the JSON kind before touching the value, and
 * turns a mismatch into an error through Problem, which adds the credential type and origin. Field
 * puts the nesting path in front of a name, and Object passes that path on to a reader for the
 * nested object. The JSON and the options are held by reference, so both must outlive a reader and
 * the nested readers made from it.
 */
#include "auth/credential_file.h"

#include "auth/token_endpoint.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/percent.h"
#include "platform/redact.h"
#include "platform/url.h"

#include <algorithm>
#include <cctype>

namespace auth::internal {
namespace {

// Fields that hold a secret in every credential type; remembered as soon as
// they are read, before anything could quote them.
bool isSecretField(std::string_view name) {
  return name == "private_key" || name == "client_secret" || name == "refresh_token";
}

using nlohmann::json;

// Messages carry the kind of a wrong value, never the value.
std::string kindOf(const json& value) { return platform::JsonKindName(value.type()); }

std::string quoteName(std::string_view name) {
  // Built by appending: g++ 12 at -O2 misreads "\"" + std::string as an
  // overlapping copy (-Wrestrict).
  std::string quoted;
  quoted.reserve(name.size() + 2);
  quoted += '"';
  quoted += name;
  quoted += '"';
  return quoted;
}

// The Basic credentials the HTTP client builds from a URL's user info, read
// as a request reads it; the password alone is remembered with the URL
// itself.
void rememberBasicCredentials(std::string_view url) {
  const platform::UrlUserInfo split = platform::TakeUserInfo(url, platform::UrlKind::kResource);
  // Without a user there is no pair to build, so nothing is remembered.
  if (!split.user) return;
  RememberBasicCredentials(platform::PercentDecode(*split.user, false),
                           platform::PercentDecode(split.password.value_or(""), false));
}

}  // namespace

bool IsDomainName(std::string_view text) {
  // The emptiness test comes first because front() on an empty view is undefined. "example.com"
  // passes; ".com", "-a.com" and "a.com/x" do not.
  return !text.empty() && text.front() != '.' && text.front() != '-' &&
         std::all_of(text.begin(), text.end(), [](char c) {
           // isalnum is undefined for negative values, which a plain char above 127 can be.
           return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
         });
}

// The pointer leads into the caller's JSON and is null only when the name is absent. A member
// holding JSON null is found, so the getters refuse it for its kind instead of taking it as
// missing.
const json* CredentialFile::find(std::string_view name) const {
  auto it = fields_.find(name);
  return it == fields_.end() ? nullptr : &*it;
}

bool CredentialFile::Has(std::string_view name) const { return find(name) != nullptr; }

std::string CredentialFile::Field(std::string_view name) const {
  return quoteName(prefix_ + std::string(name));
}

platform::Result<std::string> CredentialFile::Required(std::string_view name) const {
  const json* value = find(name);
  if (value == nullptr) return Problem("no " + Field(name) + " field");
  // The kind is tested before get_ref, which throws on a value that is not a string.
  if (!value->is_string()) return Problem(Field(name) + " is " + kindOf(*value) + ", not a string");
  if (value->get_ref<const std::string&>().empty()) return Problem(Field(name) + " is empty");
  if (isSecretField(name)) platform::RememberSecret(value->get_ref<const std::string&>());
  return value->get<std::string>();
}

platform::Result<std::string> CredentialFile::Optional(std::string_view name,
                                                       std::string_view fallback) const {
  const json* value = find(name);
  if (value == nullptr) return std::string(fallback);
  if (!value->is_string()) return Problem(Field(name) + " is " + kindOf(*value) + ", not a string");
  // An empty string counts as absent here, where Required refuses it.
  if (value->get_ref<const std::string&>().empty()) return std::string(fallback);
  if (isSecretField(name)) platform::RememberSecret(value->get_ref<const std::string&>());
  return value->get<std::string>();
}

platform::Result<std::string> CredentialFile::SecureUrl(std::string_view name,
                                                        std::string_view fallback) const {
  auto url = Optional(name, fallback);
  if (!url) return url;
  // Field(name) gives the check the full field name; Problem then adds the type and origin to its
  // message.
  if (auto secure = platform::CheckSecureUrl(*url, Field(name)); !secure) {
    return Problem(secure.error().message());
  }
  rememberBasicCredentials(*url);
  return url;
}

platform::Result<std::optional<long long>> CredentialFile::Integer(std::string_view name) const {
  const json* value = find(name);
  if (value == nullptr) return std::optional<long long>();
  // The parser stores non-negative integers as unsigned, and is_number_integer is true for them
  // too, so this case goes first. 1000000000000 is still accepted; the bound also keeps the cast
  // to long long from overflowing.
  if (value->is_number_unsigned()) {
    if (value->get<unsigned long long>() > 1'000'000'000'000ull) {
      return Problem(Field(name) + " is out of range");
    }
    return std::optional<long long>(static_cast<long long>(value->get<unsigned long long>()));
  }
  // Only negative numbers arrive here. They are returned as they are, so a caller with a lower
  // limit must check it.
  if (value->is_number_integer()) return std::optional<long long>(value->get<long long>());
  // A number written with a fraction or exponent is refused even when its value is whole, such as
  // 3600.0.
  if (value->is_number()) return Problem(Field(name) + " is not a whole number");
  return Problem(Field(name) + " is " + kindOf(*value) + ", not a number");
}

platform::Result<std::vector<std::string>> CredentialFile::StringList(std::string_view name) const {
  const json* value = find(name);
  std::vector<std::string> out;
  if (value == nullptr) return out;
  if (!value->is_array()) return Problem(Field(name) + " is " + kindOf(*value) + ", not an array");
  for (const json& item : *value) {
    // One bad item refuses the whole list, so a caller never gets part of it.
    if (!item.is_string() || item.get_ref<const std::string&>().empty()) {
      return Problem(Field(name) + " holds " +
                     (item.is_string() ? std::string("an empty string") : kindOf(item)) +
                     ", not only strings");
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

platform::Result<std::vector<std::pair<std::string, std::string>>> CredentialFile::StringMap(
    std::string_view name) const {
  const json* value = find(name);
  std::vector<std::pair<std::string, std::string>> out;
  if (value == nullptr) return out;
  if (!value->is_object())
    return Problem(Field(name) + " is " + kindOf(*value) + ", not an object");
  for (const auto& [key, item] : value->items()) {
    // Unlike StringList, this lets empty strings through.
    if (!item.is_string()) {
      return Problem(Field(name) + " member " + quoteName(platform::Quoted(key)) + " is " +
                     kindOf(item) + ", not a string");
    }
    out.emplace_back(key, item.get<std::string>());
  }
  return out;
}

platform::Result<std::optional<CredentialFile>> CredentialFile::Object(
    std::string_view name) const {
  const json* value = find(name);
  if (value == nullptr) return std::optional<CredentialFile>();
  if (!value->is_object())
    return Problem(Field(name) + " is " + kindOf(*value) + ", not an object");
  // The prefix grows with each level: "url" inside "credential_source" is reported as
  // "credential_source.url".
  return std::optional<CredentialFile>(
      CredentialFile(*value, type_, origin_, options_, prefix_ + std::string(name) + "."));
}

platform::Result<std::string> CredentialFile::Universe() const {
  auto universe = Optional("universe_domain", kDefaultUniverse);
  if (!universe) return universe;
  // Callers build host names from the result, so a slash or colon must not get in.
  if (!IsDomainName(*universe)) return Problem(Field("universe_domain") + " is not a domain name");
  return universe;
}

platform::Error CredentialFile::Problem(std::string_view problem) const {
  return platform::Error(type_ + " credentials in " + origin_ + ": " + std::string(problem));
}

}  // namespace auth::internal
