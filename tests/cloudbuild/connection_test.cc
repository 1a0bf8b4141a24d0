// The client in process against the emulator: the listing's one deadline over
// all pages and the reading of its pages.
#include "cloudbuild/connection.h"

#include "auth/credentials.h"
#include "cloudbuild/connection_internal.h"
#include "emulator/emulator.h"
#include "platform/context.h"
#include "platform/json.h"
#include "platform/redact.h"
#include "tests/support/scoped_env.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
// listRepos passes "p", "global" and "gl" as separate arguments, so those three must stay in step
// with this full name; otherwise the client asks for a connection the emulator was not given.
constexpr const char* kConnection = "projects/p/locations/global/connections/gl";

// The emulator holding connection "gl", and a client of it whose listing
// deadline is `timeout` and whose listings have `limits`.
struct Fixture {
  // Only EXPECT is used here, because an ASSERT returns from its function with a value and so
  // cannot stand in a constructor. A failed setup therefore still yields a Fixture, with `client`
  // empty, and a test must assert `f.client` before it dereferences it.
  explicit Fixture(std::chrono::nanoseconds timeout, cloudbuild::ListingLimits limits = {}) {
    EXPECT_TRUE(emu.ok()) << emu.error();
    EXPECT_TRUE(emu.AddConnection(std::string(R"({"name": ")") + kConnection + R"("})"));
    // The same "t" is given to the client's token source below; a different string would leave the
    // requests without the token the emulator demands.
    emu.RequireBearerToken("t");
    auth::Credentials credentials;
    credentials.tokens = auth::NewFixedTokenSource("t");
    // The endpoint is read once, when the client is built.
    const testing_support::ScopedEnv endpoint("CLOUDSDK_API_ENDPOINT_OVERRIDES_CLOUDBUILD",
                                              emu.endpoint());
    // The scoped variable above lives until the constructor returns, so it is still set when the
    // client is built. After that the environment goes back, and a second Fixture in the same test
    // program sets its own endpoint.
    cloudbuild::ClientOptions options;
    options.listReposTimeout = timeout;
    options.listing = limits;
    auto made = cloudbuild::NewClientWithCredentials(std::move(credentials), options);
    EXPECT_TRUE(made) << made.error().message();
    if (made) client = *made;
  }
  // Members are destroyed in reverse order, so keeping `emu` above `client` means the client goes
  // first and its emulator outlives it.
  emulator::Emulator emu;
  // Stays empty when the client could not be built.
  std::optional<cloudbuild::Client> client;
};

// Lists connection "gl", noting each page's count as it is reported.
cloudbuild::Result<std::vector<cloudbuild::Repository>> listRepos(const cloudbuild::Client& client,
                                                                  std::vector<std::size_t>& pages) {
  // The callback holds `pages` by reference and runs during the call, so after a failed listing
  // `pages` still shows how many pages got through before the fault.
  return client.ListLinkableRepositories("p", "global", "gl",
                                         [&](std::size_t n) { pages.push_back(n); });
}

// Every page of one listing went over the same connection.
void expectOneConnection(const emulator::Emulator& emu) {
  // The client's port stands for the connection: requests sent over one kept-alive connection
  // share it, while a new connection would normally come from another port.
  auto sent = emu.requests();
  // With no requests the loop below would pass without checking a thing. The ASSERT leaves this
  // helper only; the calling test goes on.
  ASSERT_FALSE(sent.empty());
  for (const emulator::RecordedRequest& r : sent) {
    EXPECT_EQ(r.remotePort, sent[0].remotePort) << r.target;
  }
}

TEST(ListLinkableRepositories, ReturnsEveryPageInOrder) {
  // A minute is far more than three local pages need, so the deadline plays no part in this test.
  Fixture f(60s);
  // A full page holds 100 records, so 205 records come as 100, 100 and 5 and take three requests.
  f.emu.GenerateLinkableRepositories(kConnection, 205);
  std::vector<std::size_t> pages;
  ASSERT_TRUE(f.client);
  auto repos = listRepos(*f.client, pages);
  ASSERT_TRUE(repos) << repos.error().message();
  ASSERT_EQ(repos->size(), 205u);
  // Generated names count from 1, so `n` is raised before the comparison: the first record must
  // end in repo-1 and the last in repo-205. A swapped, dropped or repeated page shows up as a
  // wrong number.
  int n = 0;
  for (const cloudbuild::Repository& r : *repos) {
    ++n;
    EXPECT_EQ(r.name, std::string(kConnection) + "/repositories/repo-" + std::to_string(n));
  }
  EXPECT_EQ(n, 205);
  EXPECT_EQ(pages, (std::vector<std::size_t>{100, 100, 5}));
  EXPECT_EQ(f.emu.requests().size(), 3u);
  expectOneConnection(f.emu);
}

// A service that never stops paging is cut off by the one deadline.
TEST(ListLinkableRepositories, EndlessPagesEndAtTheDeadline) {
  // The emulator answers each of these pages, so a limit on single requests would not end the
  // listing; only a deadline counted from the start of the whole listing does.
  Fixture f(300ms);
  f.emu.SetEndlessRepositoryPages(true);
  std::vector<std::size_t> pages;
  ASSERT_TRUE(f.client);
  auto repos = listRepos(*f.client, pages);
  // The pages read before the deadline are not handed back as a partial list: the result is an
  // error and nothing else.
  ASSERT_FALSE(repos);
  EXPECT_EQ(repos.error().message(),
            "error fetching linkable repositories: context deadline exceeded");
  // Pages past the stored repositories carry no list, so nothing was received.
  EXPECT_TRUE(pages.empty());
  expectOneConnection(f.emu);
}

// A page that never comes fails the same way.
TEST(ListLinkableRepositories, HeldPageEndsAtTheDeadline) {
  Fixture f(300ms);
  // The request is taken in but its reply is held back, so here the client waits on one page,
  // where the endless case runs out of time between many.
  f.emu.AddFault(emulator::Fault::Hold().On(":fetchLinkableRepositories"));
  std::vector<std::size_t> pages;
  ASSERT_TRUE(f.client);
  auto repos = listRepos(*f.client, pages);
  ASSERT_FALSE(repos);
  EXPECT_EQ(repos.error().message(),
            "error fetching linkable repositories: context deadline exceeded");
  EXPECT_TRUE(pages.empty());
  // Proves that the request did reach the emulator, so the deadline passed while waiting for a
  // reply and not before anything was sent.
  EXPECT_TRUE(f.emu.WaitForHeld(1, 10s));
  // The held request is let go before `f`, and the emulator in it, is destroyed.
  f.emu.ReleaseHeld();
}

// A listing past any of its bounds ends with that bound's message before
// the page that passed it is reported; a token at its bound is sent as any
// other. The bounds are lowered here; the defaults are tried end to end.
TEST(ListingBounds, EndTheListingBeforeThePageIsReported) {
  struct Case {
    const char* name;
    bool repos;  // ListLinkableRepositories, else ListConnections
    cloudbuild::ListingLimits limits;
    // With 0, no repositories are generated and the pages come from `replies` or from the endless
    // mode.
    std::size_t generated;             // linkable repositories of "gl"
    bool endless;                      // SetEndlessRepositoryPages
    std::vector<std::string> replies;  // served in order before the emulator's own
    // The counts given to the callback. ListConnections is called without a callback, so its cases
    // leave this empty.
    std::vector<std::size_t> reported;
    // Includes the request whose reply broke the bound: a limit of 3 pages is noticed on the
    // fourth, so four requests are expected.
    std::size_t requests;
    const char* error;  // after the operation's prefix; null: none
  };
  // Takes the bounds in the order records, pages, reply bytes, token bytes. All four are plain
  // sizes, so a swapped pair would compile without complaint.
  auto limits = [](std::size_t records, std::size_t pages, std::size_t bytes, std::size_t token) {
    return cloudbuild::ListingLimits{.maxRecords = records,
                                     .maxPages = pages,
                                     .maxReplyBytes = bytes,
                                     .maxPageTokenBytes = token};
  };
  // About a thousand million, far beyond what a case here reaches, so that just the one bound set
  // lower can end the listing.
  const std::size_t big = std::size_t{1} << 30;
  const std::string conn = R"({"name": "projects/p/locations/global/connections/c"})";
  // Bounds are inclusive and count over the whole listing. With 150 records allowed, page one
  // brings 100 and is reported; page two makes 200, so the listing ends after two requests with
  // {100}. With 205 allowed, all three pages pass. For the connections' byte bound, the replies
  // are 41 and 22 bytes: each is under 50, but their sum of 63 is over. A token of 16 bytes is
  // sent on at a bound of 16, and one of 17 is refused after a single request.
  const Case cases[] = {
      {"records",
       true,
       limits(150, big, big, big),
       205,
       false,
       {},
       {100},
       2,
       "the listing has more than 150 records, the most one listing may hold"},
      {"records at the bound",
       true,
       limits(205, big, big, big),
       205,
       false,
       {},
       {100, 100, 5},
       3,
       nullptr},
      {"pages",
       true,
       limits(big, 3, big, big),
       0,
       true,
       {},
       {},
       4,
       "the listing has more than 3 pages, the most one listing may read"},
      {"bytes",
       true,
       limits(big, big, 20'000, big),
       205,
       false,
       {},
       {100},
       2,
       "the listing's replies hold more than 20000 bytes, the most one listing may read"},
      {"token at the bound",
       true,
       limits(big, big, big, 16),
       0,
       false,
       {R"({"repositories": [], "nextPageToken": "0123456789abcdef"})", R"({"repositories": []})"},
       {0, 0},
       2,
       nullptr},
      {"token past the bound",
       true,
       limits(big, big, big, 16),
       0,
       false,
       {R"({"repositories": [], "nextPageToken": "0123456789abcdefg"})"},
       {},
       1,
       "the service sent a page token of 17 bytes, more than the 16 bytes one may hold"},
      {"connections, records",
       false,
       limits(2, big, big, big),
       0,
       false,
       {R"({"connections": [)" + conn + "," + conn + R"(], "nextPageToken": "a"})",
        R"({"connections": [)" + conn + "]}"},
       {},
       2,
       "the listing has more than 2 records, the most one listing may hold"},
      {"connections, pages",
       false,
       limits(big, 2, big, big),
       0,
       false,
       {R"({"nextPageToken": "a"})", R"({"nextPageToken": "b"})", R"({"nextPageToken": "c"})"},
       {},
       3,
       "the listing has more than 2 pages, the most one listing may read"},
      {"connections, bytes",
       false,
       limits(big, big, 50, big),
       0,
       false,
       {R"({"nextPageToken": "a", "connections": []})", R"({"nextPageToken": "b"})"},
       {},
       2,
       "the listing's replies hold more than 50 bytes, the most one listing may read"},
      {"connections, token",
       false,
       limits(big, big, big, 4),
       0,
       false,
       {R"({"nextPageToken": "abcde"})"},
       {},
       1,
       "the service sent a page token of 5 bytes, more than the 4 bytes one may hold"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new emulator for each case, so its request log, queued replies and stored repositories
    // start empty and the counts below belong to this case alone.
    Fixture f(60s, c.limits);
    ASSERT_TRUE(f.client);
    if (c.generated > 0) f.emu.GenerateLinkableRepositories(kConnection, c.generated);
    f.emu.SetEndlessRepositoryPages(c.endless);
    for (const std::string& reply : c.replies) {
      // Each queued reply answers one request, in the order added. The pattern "/v2/" is broad
      // enough to catch both the repository listing and the connection listing.
      f.emu.AddFault(emulator::Fault::Respond(200, reply).On("/v2/"));
    }
    std::vector<std::size_t> reported;
    // Left empty when the listing succeeds, which is what the cases with a null `error` compare
    // against.
    std::string error;
    if (c.repos) {
      auto repos = listRepos(*f.client, reported);
      if (!repos) error = repos.error().message();
    } else {
      auto conns = f.client->ListConnections("p", "global");
      if (!conns) error = conns.error().message();
    }
    EXPECT_EQ(reported, c.reported);
    EXPECT_EQ(f.emu.requests().size(), c.requests);
    if (c.error == nullptr) {
      EXPECT_EQ(error, "");
    } else {
      // The bound messages are the same for both listings; the prefix alone tells which operation
      // failed.
      EXPECT_EQ(error, std::string(c.repos ? "error fetching linkable repositories: "
                                           : "error listing connections: ") +
                           c.error);
    }
  }
}

// How a page reads: the last of repeated members wins, null is absent,
// unknown members are skipped however deep, faults are reported list first,
// then the token, and a syntax fault anywhere wins over a value of the wrong
// kind. A bad page is never reported as received.
TEST(ListLinkableRepositories, DecodesAPageAsADocument) {
  struct Case {
    const char* name;
    const char* page;
    // The whole expected list in order; a member that is absent or null reads as "".
    std::vector<std::pair<std::string, std::string>> repos;  // name, remoteUri
    // Signed so that -1 can mean no report at all. That differs from 0: an empty list is reported
    // as 0 records, while a page whose list is absent or null succeeds without a report.
    int received;       // the count reported for the page; -1: not reported
    const char* error;  // after "error fetching linkable repositories: "; null: none
  };
  // Faults are judged on the members that remain after repeats are settled: [1] followed by a good
  // list decodes, while token "t" followed by 7 is an error. Indexes in messages count from 0, and
  // the first bad element is the one named, so in [{"name": "a"}, "b", {"name": 3}] it is
  // repositories[1]. The size in a syntax message is that of the whole body: {"repositories":
  // "x",} is 22 bytes, and its wrong kind goes unmentioned.
  const Case cases[] = {
      {"repeated list: the last wins",
       R"({"repositories": [{"name": "a"}], "repositories": [{"name": "b", "remoteUri": "u"}]})",
       {{"b", "u"}},
       1,
       nullptr},
      {"null after a list: no list",
       R"({"repositories": [{"name": "a"}], "repositories": null})",
       {},
       -1,
       nullptr},
      {"a later list clears a bad one",
       R"({"repositories": [1], "repositories": [{"name": "a"}]})",
       {{"a", ""}},
       1,
       nullptr},
      {"repeated members of a repository",
       R"({"repositories": [{"name": 7, "name": "a", "remoteUri": "x", "remoteUri": null}]})",
       {{"a", ""}},
       1,
       nullptr},
      {"unknown members at any depth, white space of every kind",
       "{\"kind\": {\"repositories\": \"x\", \"name\": true},\t\r\n"
       R"("repositories": [{"name": "a", "extra": {"name": false, "list": [{"remoteUri": null}]},)"
       R"( "more": [[], {}]}, {}], "etag": ["s", null, [true]]})",
       {{"a", ""}, {"", ""}},
       2,
       nullptr},
      {"a number after a repository",
       R"({"repositories": [{"name": "a"}, {"name": "b", "size": -2.5e3}]})",
       {{"a", ""}, {"b", ""}},
       2,
       nullptr},
      {"escapes and characters beyond ASCII",
       R"({"repositories": [{"name": "z"}, {"name": "caf\u00e9 \"q\"", "remoteUri": "h\/\u00e9\t"}]})",
       {{"z", ""}, {"caf\xC3\xA9 \"q\"", "h/\xC3\xA9\t"}},
       2,
       nullptr},
      {"a null token after a string",
       R"({"repositories": [], "nextPageToken": "t", "nextPageToken": null})",
       {},
       0,
       nullptr},
      {"a list of the wrong kind",
       R"({"repositories": {"name": "a"}})",
       {},
       -1,
       "decode reply: page.repositories is an object, not an array"},
      {"an element of the wrong kind",
       R"({"repositories": [{"name": "a"}, "b", {"name": 3}]})",
       {},
       -1,
       "decode reply: repositories[1] is a string, not an object"},
      {"name is checked before remoteUri",
       R"({"repositories": [{"remoteUri": true, "name": []}]})",
       {},
       -1,
       "decode reply: repositories[0].name is an array, not a string"},
      {"the list is checked before the token",
       R"({"nextPageToken": 5, "repositories": [{"remoteUri": {}}]})",
       {},
       -1,
       "decode reply: repositories[0].remoteUri is an object, not a string"},
      // The token is checked before the page is reported.
      {"a token of the wrong kind",
       R"({"repositories": [], "nextPageToken": false})",
       {},
       -1,
       "decode reply: page.nextPageToken is a boolean, not a string"},
      {"a number as the token after a good list",
       R"({"repositories": [{"name": "a"}], "nextPageToken": 7})",
       {},
       -1,
       "decode reply: page.nextPageToken is a number, not a string"},
      {"a string token replaced by a number",
       R"({"nextPageToken": "t", "repositories": [], "nextPageToken": 7})",
       {},
       -1,
       "decode reply: page.nextPageToken is a number, not a string"},
      {"a syntax fault after a wrong kind",
       R"({"repositories": "x",})",
       {},
       -1,
       "decode reply: the 200 reply is not valid JSON (22 bytes)"},
      {"a comma before a closing bracket",
       R"({"repositories": [{"name": "a"},]})",
       {},
       -1,
       "decode reply: the 200 reply is not valid JSON (34 bytes)"},
      {"text after the page",
       R"({"repositories": []} {})",
       {},
       -1,
       "decode reply: the 200 reply is not valid JSON (23 bytes)"},
      {"a control character in a string",
       "{\"repositories\": [{\"name\": \"a\x01\"}]}",
       {},
       -1,
       "decode reply: the 200 reply is not valid JSON (34 bytes)"},
      {"a top level that is not an object",
       R"("repositories")",
       {},
       -1,
       "decode reply: the page is not an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(60s);
    f.emu.AddFault(emulator::Fault::Respond(200, c.page).On(":fetchLinkableRepositories"));
    std::vector<std::size_t> pages;
    ASSERT_TRUE(f.client);
    auto repos = listRepos(*f.client, pages);
    // Also proves that no second page was asked for. In the case where "t" is followed by a null
    // token, keeping "t" would have cost another request.
    EXPECT_EQ(f.emu.requests().size(), 1u);
    if (c.received < 0) {
      EXPECT_TRUE(pages.empty());
    } else {
      // The braces make a vector of one element holding the count; with parentheses it would be
      // that many zeros.
      EXPECT_EQ(pages, std::vector<std::size_t>{static_cast<std::size_t>(c.received)});
    }
    if (c.error != nullptr) {
      ASSERT_FALSE(repos);
      EXPECT_EQ(repos.error().message(),
                std::string("error fetching linkable repositories: ") + c.error);
      // A failed result has no list to read, so the checks below are for decoded pages.
      continue;
    }
    ASSERT_TRUE(repos) << repos.error().message();
    std::vector<std::pair<std::string, std::string>> got;
    for (const cloudbuild::Repository& r : *repos) got.emplace_back(r.name, r.remoteUri);
    EXPECT_EQ(got, c.repos);
  }
}

// The bytes of one page: what is not JSON is refused with one message, what
// nests too deep or holds too many values is refused before it is parsed,
// and the strings of hostile but valid pages read right.
TEST(DecodeRepositoryPage, RefusesWhatIsNotJsonOrTooLarge) {
  // The page's own object is the first level, hence depth - 1 arrays inside it. For a depth of 64
  // that is 63 opening and 63 closing brackets.
  auto nested = [](std::size_t depth) {  // a page whose unknown member reaches `depth`
    return R"({"repositories": [{"name": "a"}], "x": )" + std::string(depth - 1, '[') +
           std::string(depth - 1, ']') + "}";
  };
  // Many tiny arrays: the shape that costs a parsed tree the most per byte.
  std::string tiny = R"({"repositories": [{"name": "a"}], "x": [)";
  // The loop alone adds kMaxJsonValues empty arrays and the line after it adds one more, so the
  // count is past the limit however the outer values are counted.
  for (std::size_t i = 0; i < platform::kMaxJsonValues; ++i) tiny += "[],";
  tiny += "[]]}";
  // Doubles as a marker: the loop below compares a case's `error` with it to choose the syntax
  // message, which is worded differently from the limit messages.
  const std::string notJson = "not valid JSON";
  struct Case {
    const char* name;
    // A std::string, so that a page may hold a NUL byte and carries its own length.
    std::string page;
    std::string error;      // what the message after "decode reply: " holds; empty: decoded
    // Null also serves pages that decode to an empty list, such as the one with the number 1e-400.
    const char* firstName;  // of the first record when decoded; null: no record
  };
  // The order of the checks shows in the messages. 20000 unclosed brackets are reported as too
  // deep and not as bad syntax, and one space more than 16 MiB as too large and not as blank. For
  // numbers, 1.8e308 lies just above the largest double, about 1.7977e308, and is refused, while
  // 1e-400 is too small for one and is accepted. The NUL case passes its length of 34, since a
  // plain literal would end at the NUL.
  const Case cases[] = {
      {"nesting at the limit", nested(platform::kMaxJsonDepth), "", "a"},
      {"nesting past the limit", nested(platform::kMaxJsonDepth + 1),
       "JSON nested more than 64 levels deep", nullptr},
      {"deep nesting, unclosed", std::string(20000, '['), "JSON nested more than 64 levels deep",
       nullptr},
      {"too many values", tiny, "JSON holds more than 1000000 values", nullptr},
      {"too large", std::string((16 << 20) + 1, ' '), "larger than the 16 MiB a reply may hold",
       nullptr},
      {"characters beyond ASCII",
       "{\"repositories\": [{\"name\": \"caf\xC3\xA9 \xF0\x9F\x98\x80\"}]}", "",
       "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"a cut sequence", "{\"repositories\": [{\"name\": \"caf\xC3\"}]}", notJson, nullptr},
      {"an overlong slash", "{\"repositories\": [{\"name\": \"\xC0\xAF\"}]}", notJson, nullptr},
      {"a surrogate in UTF-8", "{\"repositories\": [{\"name\": \"\xED\xA0\x80\"}]}", notJson,
       nullptr},
      {"past U+10FFFF", "{\"repositories\": [{\"name\": \"\xF4\x90\x80\x80\"}]}", notJson, nullptr},
      {"a stray continuation byte in a skipped member", "{\"x\": \"\x80\", \"repositories\": []}",
       notJson, nullptr},
      {"a byte above ASCII outside strings", "{\"repositories\": []}\xC3\xA9", notJson, nullptr},
      {"an escaped member name", R"({"repositories": [{"n\u0061me": "a\u00e9"}]})", "",
       "a\xC3\xA9"},
      {"a surrogate pair", R"({"repositories": [{"name": "\uD83D\uDE00"}]})", "",
       "\xF0\x9F\x98\x80"},
      {"a lone high surrogate", R"({"repositories": [{"name": "\uD800x"}]})", notJson, nullptr},
      {"a lone low surrogate", R"({"repositories": [{"name": "\uDC00"}]})", notJson, nullptr},
      {"a lone low surrogate in a member name", R"({"\uDFFF": 1, "repositories": []})", notJson,
       nullptr},
      {"an unknown escape", R"({"repositories": [{"name": "\q"}]})", notJson, nullptr},
      {"a byte order mark", "\xEF\xBB\xBF{\"repositories\": [{\"name\": \"a\"}]}", "", "a"},
      {"a byte order mark after white space", " \xEF\xBB\xBF{\"repositories\": []}", notJson,
       nullptr},
      {"a NUL inside a string", std::string("{\"repositories\": [{\"name\": \"a\0\"}]}", 34),
       notJson, nullptr},
      {"white space after the page", "{\"repositories\": [{\"name\": \"a\"}]} \r\n\t", "", "a"},
      {"nothing", "", notJson, nullptr},
      {"white space only", " \n", notJson, nullptr},
      {"a number too large for a double", R"({"size": 1e400, "repositories": []})", notJson,
       nullptr},
      {"a negative one", R"({"size": -1.8e308, "repositories": []})", notJson, nullptr},
      {"one that overflows only when rounded", R"({"size": 1.8e308, "repositories": []})", notJson,
       nullptr},
      {"a number too small for a double", R"({"size": 1e-400, "repositories": []})", "", nullptr},
      {"a long integer", R"({"size": 123456789012345678901234567890, "repositories": []})", "",
       nullptr},
      {"a leading zero", R"({"size": 01, "repositories": []})", notJson, nullptr},
      {"no digits after the point", R"({"size": 1., "repositories": []})", notJson, nullptr},
      {"a bare minus", R"({"size": -, "repositories": []})", notJson, nullptr},
      {"a plus sign", R"({"size": +1, "repositories": []})", notJson, nullptr},
      {"a comment", R"({"repositories": [] /* c */})", notJson, nullptr},
      {"single quotes", R"({'repositories': []})", notJson, nullptr},
      {"a bare word", R"({"repositories": [], "x": nul})", notJson, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Decoding appends. The record already here makes that visible: the first decoded record lands
    // at index 1, and after a refusal the size must still be 1.
    std::vector<cloudbuild::Repository> list = {{"earlier", ""}};
    auto page = cloudbuild::internal::decodeRepositoryPage(c.page, 200, list);
    if (!c.error.empty()) {
      ASSERT_FALSE(page);
      const std::string message = page.error().message();
      if (c.error == notJson) {
        // The expected size is taken from the page itself, so the empty page must read "(0
        // bytes)".
        EXPECT_EQ(message, "decode reply: the 200 reply is not valid JSON (" +
                               std::to_string(c.page.size()) + " bytes)");
      } else {
        EXPECT_EQ(message, "decode reply: the 200 reply (" + std::to_string(c.page.size()) +
                               " bytes): " + c.error);
      }
      EXPECT_EQ(list.size(), 1u);
      continue;
    }
    ASSERT_TRUE(page) << page.error().message();
    if (c.firstName != nullptr) {
      // Must stop the test when it fails, since the next line reads list[1].
      ASSERT_GE(list.size(), 2u);
      EXPECT_EQ(list[1].name, c.firstName);
    }
  }

  std::vector<cloudbuild::Repository> list;
  ASSERT_TRUE(cloudbuild::internal::decodeRepositoryPage(
      R"({"repositories": [{"name": "a\u0000b"}]})", 200, list));
  ASSERT_EQ(list.size(), 1u);
  // The length of 3 is given because a view made from the bare literal would end at the NUL and
  // compare with "a" alone.
  EXPECT_EQ(list[0].name, std::string_view("a\0b", 3));
}

// What the list keeps reads back whole and in order, across pages, with
// bytes of every value; a failed page leaves the list as it was.
TEST(DecodeRepositoryPage, KeepsEveryRecordAsItCame) {
  using Records = std::vector<std::pair<std::string, std::string>>;
  // Turns the list into pairs so that it can be compared with `all` in one step.
  auto read = [](const std::vector<cloudbuild::Repository>& list) {
    Records got;
    for (const cloudbuild::Repository& r : list) got.emplace_back(r.name, r.remoteUri);
    return got;
  };
  // Every ASCII byte but NUL, and characters whose bytes are all above it.
  std::string binary = "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
  // Control characters, the quote and the backslash are among these, so dump() writes them as
  // escapes and the decoder has to undo them. The string ends up 136 bytes long: 9 from the line
  // above and 127 from here.
  for (int b = 1; b < 128; ++b) binary += static_cast<char>(b);
  // The same record twice in one page must stay two records, and an empty name or uri must not
  // shift its neighbours. The very long pair stands before a short last page, so a slip in lengths
  // or offsets would spoil what follows.
  const std::vector<Records> pages = {
      {{"n1", "u1"}},
      {{"projects/p/repositories/r1", "https://h/o/r1.git"},
       {"projects/p/repositories/r1", "https://h/o/r1.git"},
       {"projects/p/repositories/r2", ""},
       {"", "https://h/o/r2.git"},
       {std::string(300, 'x'), std::string(20000, 'y')}},
      {{"s", "u"}},
  };
  std::vector<cloudbuild::Repository> list;
  // Grows in step with `list` and is compared once, at the end, so later pages must not disturb
  // earlier records either.
  Records all;
  for (const Records& records : pages) {
    nlohmann::json page = {{"repositories", nlohmann::json::array()}, {"nextPageToken", "t"}};
    for (const auto& [name, uri] : records) {
      // The braces become a JSON object because each inner pair starts with a string.
      page["repositories"].push_back({{"name", name}, {"remoteUri", uri}});
      all.emplace_back(name, uri);
    }
    auto decoded = cloudbuild::internal::decodeRepositoryPage(page.dump(), 200, list);
    ASSERT_TRUE(decoded) << decoded.error().message();
    // Counts this page alone: after the second page it is 5, while the list already holds 6.
    EXPECT_EQ(decoded->received, records.size());
    EXPECT_EQ(decoded->nextPageToken, "t");
  }
  auto decoded = cloudbuild::internal::decodeRepositoryPage(
      R"({"repositories": [{"name": "a\u0000b", "remoteUri": "\u00e9t\u00e9"}, {"name": "ab"}]})",
      200, list);
  ASSERT_TRUE(decoded) << decoded.error().message();
  // The record after this one is named "ab", so a reader that dropped the NUL would give both the
  // same name.
  all.emplace_back(std::string("a\0b", 3), "\xc3\xa9t\xc3\xa9");
  all.emplace_back("ab", "");
  ASSERT_TRUE(cloudbuild::internal::decodeRepositoryPage(
      nlohmann::json{{"repositories", {{{"name", binary}, {"remoteUri", binary + binary}}}}}.dump(),
      200, list));
  all.emplace_back(binary, binary + binary);

  // In each of these a good record "x" comes before the fault, which sits in the token, in the
  // next element or after the page. None of the three may leave its "x" in the list.
  for (const char* bad : {R"({"repositories": [{"name": "x"}], "nextPageToken": 7})",
                          R"({"repositories": [{"name": "x"}, {"name": 7}]})",
                          R"({"repositories": [{"name": "x"}]} x)"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(cloudbuild::internal::decodeRepositoryPage(bad, 200, list));
  }
  auto none = cloudbuild::internal::decodeRepositoryPage(R"({"nextPageToken": "t2"})", 200, list);
  ASSERT_TRUE(none) << none.error().message();
  // No value, as opposed to a count of 0: the page had no list, yet its token is still read.
  EXPECT_FALSE(none->received);
  EXPECT_EQ(none->nextPageToken, "t2");

  // Ten records by now: seven from the three pages, two from the escaped page and one of binary
  // text.
  EXPECT_EQ(read(list), all);
}

// A member name from a reply is shown whole past a NUL, escaped, and cut
// with a mark only where it is long.
TEST(DecodeConnection, QuotesAnnotationKeysEscapedAndBounded) {
  struct Case {
    const char* name;
    std::string key;
    // The key as the message must show it, with bytes such as NUL and ESC as \x00 and \x1b.
    std::string shown;
  };
  const std::string bound(platform::kMaxQuotedBytes, 'k');
  // The bound counts bytes. In the last case the key is one byte over it, and a cut exactly there
  // would keep half of the two-byte character, so the cut falls before it and one byte less than
  // the bound is shown.
  const Case cases[] = {
      {"NUL and ESC", std::string("ab\0\x1b[2Jcd", 9), "ab\\x00\\x1b[2Jcd"},
      {"a huge key", std::string(8u << 20, 'k'), bound + "..."},
      {"the bound's length", bound, bound},
      {"a cut that would split a character",
       std::string(platform::kMaxQuotedBytes - 1, 'k') + "\xC3\xA9",
       std::string(platform::kMaxQuotedBytes - 1, 'k') + "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The number 1 is of the wrong kind for an annotation, which forces the error that quotes the
    // key.
    const nlohmann::json reply = {{"name", "n"}, {"annotations", {{c.key, 1}}}};
    auto conn = cloudbuild::internal::decodeConnection(reply, "connection");
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().message(), "decode reply: connection.annotations[\"" + c.shown +
                                          "\"] is a number, not a string");
  }
}

// The empty type cannot come from the command line (the file's empty type
// reads as GITHUB), so it is checked here: refused, nothing sent.
TEST(CreateConnection, RefusesAnEmptyTypeUnsent) {
  Fixture f(60s);
  ASSERT_TRUE(f.client);
  auto created = f.client->CreateConnection("p", "global", "gh", "");
  ASSERT_FALSE(created);
  // The message ends after the colon and space because the type quoted there is the empty string.
  EXPECT_EQ(created.error().message(), "unsupported connection type: ");
  EXPECT_TRUE(f.emu.requests().empty());
}

}  // namespace
