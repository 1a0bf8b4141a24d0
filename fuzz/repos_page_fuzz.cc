// The linkable-repository page decoder against the full JSON parser: the
// event-driven reader (and its quick scan of plain pages) must give exactly
// what decoding the parsed document gives, records, token and messages alike.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The page reader is file-local to the listing; it is compiled here, where
// this target can reach it. The library's copy is not linked in, as nothing
// else in the target refers to the listing.
#include "cloudbuild/connection_repos.cc"  // NOLINT(bugprone-suspicious-include)
#include "fuzz/fuzz_check.h"

namespace {

using nlohmann::json;

struct Decoded {
  std::string error;  // empty on success
  std::optional<std::size_t> received;
  std::string token;
  std::vector<cloudbuild::Repository> repositories;
};

Decoded viaReader(const platform::HttpResponse& reply) {
  Decoded d;
  auto page = cloudbuild::readPage(reply, d.repositories);
  if (!page) {
    d.error = page.error().message();
    return d;
  }
  auto received = page->repositories();
  if (!received) {
    d.error = received.error().message();
    return d;
  }
  d.received = *received;
  auto next = page->nextPageToken();
  if (!next) {
    d.error = next.error().message();
    return d;
  }
  d.token = std::move(*next);
  return d;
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
                                    cloudbuild::kindName(item.type()));
        return d;
      }
      const JsonFields fields(item, platform::Sprintf("repositories[%zu]", i));
      cloudbuild::Repository repo;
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
