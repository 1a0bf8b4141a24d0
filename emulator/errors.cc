// Google's error bodies: a google.rpc.Status whose details say why in the
// terms clients branch on: a google.rpc.ErrorInfo always, and a
// google.rpc.BadRequest naming the field of a bad argument.
#include "emulator/emulator_internal.h"

#include <algorithm>

namespace emulator {

using internal::json;

namespace internal {

namespace {

// Builds the JSON bodies of refusals from an HTTP status and a message. errorStatus assembles the
// object, and the reply functions and ErrorBody serialize it with dump; the replies also carry the
// HTTP status beside the body. invalidArgument edits the object before it is dumped, so it relies
// on the order in which errorStatus fills details.
constexpr const char* kService = "cloudbuild.googleapis.com";

// The field a refusal is about. The service's messages quote a field path
// ('connection.gitlab_config.host_uri') or name a parameter by its proto
// name (page_token); a message that does neither names no field.
std::string fieldOf(std::string_view message) {
  // The first quoted text wins over any bare parameter name. An empty pair of quotes names
  // nothing, so the search goes on to the words.
  if (auto open = message.find('\''); open != std::string_view::npos) {
    auto close = message.find('\'', open + 1);
    if (close != std::string_view::npos && close > open + 1)
      return std::string(message.substr(open + 1, close - open - 1));
  }
  for (std::string_view word : split(message, ' ')) {
    while (!word.empty() && (word.back() == ':' || word.back() == ',')) word.remove_suffix(1);
    // The underscore is required so that ordinary lowercase words are not taken for fields: in
    // "invalid page_token: x" the word "invalid" is passed over and "page_token:" loses its colon
    // and matches.
    bool path = word.find('_') != std::string_view::npos &&
                std::all_of(word.begin(), word.end(), [](char c) {
                  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
                });
    if (path) return std::string(word);
  }
  return "";
}

}  // namespace

const char* statusName(int httpStatus) {
  switch (httpStatus) {
    case 400:
      return "INVALID_ARGUMENT";
    case 401:
      return "UNAUTHENTICATED";
    case 403:
      return "PERMISSION_DENIED";
    case 404:
      return "NOT_FOUND";
    case 409:
      return "ALREADY_EXISTS";
    case 412:
      return "FAILED_PRECONDITION";
    case 429:
      return "RESOURCE_EXHAUSTED";
    case 499:
      return "CANCELLED";
    case 501:
      return "UNIMPLEMENTED";
    case 503:
      return "UNAVAILABLE";
    case 504:
      return "DEADLINE_EXCEEDED";
    // Any other 2xx is OK; the rest, such as 302, 418 or 500, fall to INTERNAL.
    default:
      return httpStatus >= 200 && httpStatus < 300 ? "OK" : "INTERNAL";
  }
}

json errorStatus(int httpStatus, std::string_view message, std::string_view statusName,
                 std::string_view reason) {
  json details = json::array();
  details.push_back({{"@type", "type.googleapis.com/google.rpc.ErrorInfo"},
                     {"reason", reason.empty() ? statusName : reason},
                     {"domain", "googleapis.com"},
                     {"metadata", {{"service", kService}}}});
  // Keyed on the status name, not the number: a 400 sent under another name gets no BadRequest.
  // The BadRequest is pushed second, at details[1], where invalidArgument expects it.
  if (statusName == "INVALID_ARGUMENT") {
    json violation = json::object();
    if (std::string field = fieldOf(message); !field.empty()) violation["field"] = field;
    violation["description"] = message;
    details.push_back({{"@type", "type.googleapis.com/google.rpc.BadRequest"},
                       {"fieldViolations", json::array({violation})}});
  }
  return {{"error",
           {{"code", httpStatus},
            {"message", message},
            {"status", statusName},
            {"details", std::move(details)}}}};
}

Reply errorReply(int status, std::string_view message) {
  return errorReply(status, message, statusName(status));
}

// Lets the caller pick a name that the HTTP status alone would not give; an empty reason repeats
// that name in ErrorInfo.
Reply errorReply(int status, std::string_view message, const char* statusName,
                 std::string_view reason) {
  return {status, dump(errorStatus(status, message, statusName, reason))};
}

Reply invalidArgument(std::string_view field, std::string_view message) {
  json status = errorStatus(400, message, "INVALID_ARGUMENT", "");
  // Replaces whatever fieldOf found in the message. For the filter "remote_uri =" the message ends
  // "remote_uri = needs a value", so fieldOf yields remote_uri, yet the argument at fault is
  // filter.
  status["error"]["details"][1]["fieldViolations"][0]["field"] = field;
  return {400, dump(status)};
}

}  // namespace internal

std::string ErrorBody(int httpStatus, std::string_view message) {
  return internal::dump(
      internal::errorStatus(httpStatus, message, internal::statusName(httpStatus), ""));
}

}  // namespace emulator
