// The binary end to end against a server that never stops paging or sends a
// page token of any size: "list" and "listrepos" end with their own prefix
// once the listing passes its bounds, before the page that passed them is
// reported and before any line quotes the token.
#include "tests/support/cli_case.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using testing_support::CliCase;
using testing_support::kCanaryToken;

constexpr const char* kPreamble =
    "<ts> Using command-line project ID: 'p'\n"
    "<ts> Using provided access token for authentication\n";
constexpr const char* kReposProgress =
    "Fetching linkable repositories for connection: projects/p/locations/global/connections/gl\n"
    "Starting to fetch repositories - this may take a moment...\n";

// A page of `records` records under `member` ("connections" or
// "repositories"), with `token` as its next page token.
std::string page(const char* member, std::size_t records, const std::string& token) {
  std::string text = std::string(R"({")") + member + R"(": [)";
  for (std::size_t i = 0; i < records; ++i)
    text += i == 0 ? R"({"name": "c"})" : R"(,{"name": "c"})";
  return text + R"(], "nextPageToken": ")" + token + R"("})";
}

TEST(CliListingBounds, EndlessOrHugeListingsAreRefused) {
  // `reply`: page n (from 0) of the listing; `requests`: how many the
  // server saw; `err`: the last line of stderr.
  auto row = [](const char* name, const std::string& action, std::function<std::string(int)> reply,
                int requests, const std::string& out, const std::string& err) {
    return CliCase{
        .name = name,
        .args = {"-project", "p", "-action", action, "-name", "gl", "-token", kCanaryToken},
        .env = {{"CLOUDSDK_API_ENDPOINT_OVERRIDES_CLOUDBUILD", "{service}/"}},
        .service =
            [reply = std::move(reply)](httplib::Server& server) {
              auto served = std::make_shared<std::atomic<int>>(0);
              server.Get(".*", [reply, served](const httplib::Request&, httplib::Response& res) {
                res.set_content(reply((*served)++), "application/json");
              });
            },
        .out = out,
        .err = kPreamble + err,
        .status = err.empty() ? 0 : 1,
        .serviceRequests = static_cast<std::size_t>(requests)};
  };
  const std::string megabyteToken(1u << 20, 't');
  const std::string thousand = page("repositories", 1000, "");
  const std::string thousandConnections = page("connections", 1000, "");
  // The page of a thousand records, with the next page token `n`.
  auto numbered = [](const std::string& full, int n) {
    return full.substr(0, full.size() - 2) + std::to_string(n) + R"("})";
  };
  std::string fiftyPages;
  for (int i = 0; i < 50; ++i) fiftyPages += "Received 1000 repositories in this page\n";
  const std::vector<CliCase> cases = {
      // Every page new, each with a thousand records: the 51st passes 50,000.
      row(
          "listrepos, endless pages", "listrepos", [&](int n) { return numbered(thousand, n); }, 51,
          kReposProgress + fiftyPages,
          "<ts> Failed to list linkable repositories: error fetching linkable repositories: the "
          "listing has more than 50000 records, the most one listing may hold\n"),
      row(
          "list, endless pages", "list", [&](int n) { return numbered(thousandConnections, n); },
          51, "",
          "<ts> Failed to list connections: error listing connections: the listing has more than "
          "50000 records, the most one listing may hold\n"),
      // A token past its bound is never sent, nor reported, nor shown.
      row(
          "listrepos, a page token of a MiB", "listrepos",
          [&](int) { return page("repositories", 1, megabyteToken); }, 1, kReposProgress,
          "<ts> Failed to list linkable repositories: error fetching linkable repositories: the "
          "service sent a page token of 1048576 bytes, more than the 8 KiB one may hold\n"),
      row(
          "list, a page token of a MiB", "list",
          [&](int) { return page("connections", 1, megabyteToken); }, 1, "",
          "<ts> Failed to list connections: error listing connections: the service sent a page "
          "token of 1048576 bytes, more than the 8 KiB one may hold\n"),
  };
  for (const CliCase& c : cases) testing_support::RunCase(c);
}

}  // namespace
