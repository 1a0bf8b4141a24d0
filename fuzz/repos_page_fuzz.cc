// The linkable-repository page decoder against the full JSON parser: both
// must give the same records, token and messages, bar the few texts the
// decoder refuses on purpose (see `knownStricter`).
#include "cloudbuild/connection_internal.h"
#include "fuzz/fuzz_check.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/log.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

struct Record {
  std::string name;
  std::string remoteUri;
};

struct Decoded {
  std::string error;  // empty on success
  std::optional<std::size_t> received;
  std::string token;
  std::vector<Record> repositories;
};

Decoded viaReader(const platform::HttpResponse& reply) {
  Decoded d;
  cloudbuild::RepositoryList list;
  auto page = cloudbuild::decodeRepositoryPage(reply.body, reply.status, list);
  if (!page) {
    d.error = page.error().message();
    return d;
  }
  d.received = page->received;
  d.token = page->nextPageToken;
  for (const cloudbuild::Repository& repo : list) {
    d.repositories.push_back({std::string(repo.name), std::string(repo.remoteUri)});
  }
  return d;
}

// The page reader refuses, as not JSON, a few texts the full parser takes:
// nesting deeper than it opens, a NUL after the page (where the full parser
// stops reading), and numbers it finds out of range before their exponent
// brings them back.
bool knownStricter(const std::string& body) {
  if (body.find('\0') != std::string::npos) return true;
  int depth = 0;
  int deepest = 0;
  bool inString = false;
  bool exponent = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"')
      inString = true;
    else if (c == '[' || c == '{')
      deepest = std::max(deepest, ++depth);
    else if (c == ']' || c == '}')
      --depth;
    else if (c == 'e' || c == 'E')
      exponent = true;
  }
  return deepest > 1000 || exponent;
}

Decoded viaDocument(const platform::HttpResponse& reply) {
  using cloudbuild::JsonFields;
  Decoded d;
  const json doc = json::parse(reply.body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) {
    d.error = cloudbuild::notJsonError(reply).message();
    return d;
  }
  if (!doc.is_object()) {
    d.error = "decode reply: the page is not an object";
    return d;
  }
  const JsonFields page(doc, "page");
  auto list = page.Array("repositories");
  if (!list) {
    d.error = list.error().message();
    return d;
  }
  if (*list != nullptr) {
    for (std::size_t i = 0; i < (*list)->size(); ++i) {
      const json& item = (**list)[i];
      if (!item.is_object()) {
        d.error = platform::Sprintf("decode reply: repositories[%zu] is %s, not an object", i,
                                    platform::JsonKindName(item.type()));
        return d;
      }
      const JsonFields fields(item, platform::Sprintf("repositories[%zu]", i));
      Record repo;
      if (auto ok = fields.String("name", repo.name); !ok) {
        d.error = ok.error().message();
        return d;
      }
      if (auto ok = fields.String("remoteUri", repo.remoteUri); !ok) {
        d.error = ok.error().message();
        return d;
      }
      d.repositories.push_back(std::move(repo));
    }
    d.received = d.repositories.size();
  }
  std::string next;
  if (auto ok = page.String("nextPageToken", next); !ok) {
    d.error = ok.error().message();
    return d;
  }
  d.token = std::move(next);
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const platform::HttpResponse reply{200, std::string(reinterpret_cast<const char*>(data), size)};
  const Decoded reader = viaReader(reply);
  const Decoded document = viaDocument(reply);
  if (!reader.error.empty() && document.error.empty() &&
      reader.error == cloudbuild::notJsonError(reply).message() && knownStricter(reply.body)) {
    return 0;
  }
  FUZZ_CHECK(reader.error == document.error, reader.error + " | " + document.error);
  if (!reader.error.empty()) return 0;
  FUZZ_CHECK(reader.received == document.received, reply.body);
  FUZZ_CHECK(reader.token == document.token, reply.body);
  FUZZ_CHECK(reader.repositories.size() == document.repositories.size(), reply.body);
  for (std::size_t i = 0; i < reader.repositories.size(); ++i) {
    FUZZ_CHECK(reader.repositories[i].name == document.repositories[i].name, reply.body);
    FUZZ_CHECK(reader.repositories[i].remoteUri == document.repositories[i].remoteUri, reply.body);
  }
  return 0;
}
