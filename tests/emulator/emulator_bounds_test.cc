// What a local attacker or a careless test could throw at the emulator's
// data side: filters long enough to crash a recursive parser, globs that a
// backtracking match takes quadratic time over, files planted where the
// emulator writes, a state file grown past its bound, names and enum values
// the service would refuse, and seed text that would drive a terminal.
#include "emulator/emulator.h"
#include "tests/support/run_binary.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using emulator::Emulator;
using emulator::LocalReply;
using nlohmann::json;
using testing_support::TempDir;

// Both paths lack a leading and a trailing slash: each use puts "/v2/" in front and "/connections"
// or "/repositories" behind. The connection has to exist in the demo seed, because the linking
// calls below expect status 200 under it.
constexpr const char* kLocation = "projects/demo-project/locations/global";
constexpr const char* kConnection =
    "projects/demo-project/locations/global/connections/github-main";

// With no callback and exceptions turned off, a malformed body gives a discarded value here
// instead of throwing. Reading it with value() or a string key then throws a type error, which
// gtest reports as a failure of the running test.
json parse(const std::string& body) { return json::parse(body, nullptr, false); }

// Keeps the unreserved URL characters and turns each other byte into a percent sign and two hex
// digits: a space becomes %20 and a double quote %22. Without it, characters such as & or # in a
// filter would end the query parameter early.
std::string percentEncode(std::string_view text) {
  std::string out;
  // The byte must be unsigned: isalnum has no defined result for most negative values, and a
  // sign-extended 0xE2 would print as FFFFFFE2 instead of E2.
  for (unsigned char c : text) {
    if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      // Four bytes hold the result exactly: the percent sign, two hex digits and the terminating
      // NUL.
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// The demo state with linked repositories under github-main, served
// through Serve: the path every gRPC call takes, with no HTTP limits.
class Linked : public ::testing::Test {
 protected:
  // gtest makes a new fixture object for each test, so each one starts from the demo seed alone
  // and repositories linked by one test are not seen by another. A fatal failure in SetUp keeps
  // the test body from running.
  void SetUp() override {
    ASSERT_TRUE(emu.ok()) << emu.error();
    auto seeded = emu.LoadSeed(Emulator::DemoSeed());
    ASSERT_TRUE(seeded) << seeded.error();
  }
  LocalReply Call(const std::string& method, const std::string& target,
                  const std::string& body = "") {
    return emu.Serve({.method = method, .target = target, .body = body});
  }
  // The id goes into the query as it stands, so it must need no percent-encoding; the URI travels
  // in the JSON body, where dump() escapes it. The ASSERT leaves just this helper, so after a
  // failed link the calling test carries on and may report further mismatches.
  void Link(const std::string& id, const std::string& remoteUri) {
    auto r = Call("POST", std::string("/v2/") + kConnection + "/repositories?repositoryId=" + id,
                  json{{"remoteUri", remoteUri}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // Returns the whole reply without judging it, so a test can look at a refusal's status and
  // message. Listed builds on it for filters that must be accepted.
  LocalReply List(std::string_view filter) {
    return Call(
        "GET", std::string("/v2/") + kConnection + "/repositories?filter=" + percentEncode(filter));
  }
  std::vector<std::string> Listed(std::string_view filter) {
    auto r = List(filter);
    EXPECT_EQ(r.status, 200) << filter << ": " << r.body;
    std::vector<std::string> ids;
    // A reply without "repositories" counts as an empty list, which is how a filter that matches
    // nothing compares equal to {}. value() returns a copy that the loop keeps alive, so it does
    // not matter that the parsed reply is a temporary. Each id is what follows the connection's
    // path and the 14 characters of "/repositories/".
    for (const json& repo : parse(r.body).value("repositories", json::array()))
      ids.push_back(repo["name"].get<std::string>().substr(std::strlen(kConnection) + 14));
    return ids;
  }

  // The tests parse reply bodies and search them as plain text, so compression is switched off.
  Emulator emu{{.compressReplies = false}};
};

// --- filters ------------------------------------------------------------------

std::string terms(std::size_t count, std::string_view joiner) {
  // The joiner stands between terms and not after the last, so terms(2, " OR ") is "remote_uri:a
  // OR remote_uri:a". One term is 12 bytes, which makes the length count * 12 + (count - 1) *
  // joiner size.
  std::string filter;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) filter += joiner;
    filter += "remote_uri:a";
  }
  return filter;
}

// Each limit is tried on its own, with the other limits kept out of reach, so that the message
// shows which one refused the filter. The repository linked first gives the accepted filters
// something to be evaluated against.
TEST_F(Linked, FiltersAreBoundedNotRecursed) {
  Link("web", "https://github.com/demo-org/web.git");
  struct Case {
    const char* name;
    std::string filter;
    int status;
    const char* says;  // in a refusal's message
  };
  // 65 terms joined by " OR " take 65 * 12 + 64 * 4 = 1036 bytes, far below 8192, so the count of
  // comparisons is what refuses them. The 8193-byte filter is one comparison: 12 bytes up to the
  // opening quote, 8180 letters and the closing quote, one byte over. The run of NOT has 4012
  // bytes, so it too passes the length check and must be refused by the parser.
  const Case cases[] = {
      // The one that ended the emulator with SIGSEGV: 3.9 MB of implicit ANDs.
      {"300,000 terms", terms(300000, " "), 400, "longer than 8192 bytes"},
      {"65 comparisons", terms(65, " OR "), 400, "more than 64 comparisons"},
      {"64 comparisons", terms(64, " OR "), 200, ""},
      {"8193 bytes", "remote_uri=\"" + std::string(8180, 'a') + "\"", 400,
       "longer than 8192 bytes"},
      {"33 parentheses deep", std::string(33, '(') + "remote_uri:a" + std::string(33, ')'), 400,
       "nest deeper than 32"},
      {"32 parentheses deep", std::string(32, '(') + "remote_uri:a" + std::string(32, ')'), 200,
       ""},
      {"a long run of NOT", std::string(4000, '-') + "remote_uri:a", 400, "comparison"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // List is used here and not Listed, because Listed would record a failure for each refusal
    // that this table expects.
    auto r = List(c.filter);
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 300);
    if (c.status != 200) {
      const json error = parse(r.body)["error"];
      EXPECT_EQ(error["status"], "INVALID_ARGUMENT");
      EXPECT_NE(error["message"].get<std::string>().find(c.says), std::string::npos)
          << error["message"];
      EXPECT_LT(error["message"].get<std::string>().size(), 1000u) << "the filter is shown cut";
    }
  }
}

TEST_F(Linked, GlobsMatchAsStarsSay) {
  // The linking order matters: the vectors below are compared element by element, and the expected
  // lists name the repositories in this order, with web before api although that is not
  // alphabetical.
  for (const auto& [id, uri] : std::vector<std::pair<std::string, std::string>>{
           {"web", "https://github.com/demo-org/web.git"},
           {"api", "https://github.com/demo-org/api.git"},
           {"aab", "https://h/aab"},
           {"abab", "https://h/abab"}}) {
    Link(id, uri);
  }
  struct Case {
    const char* filter;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {R"(remote_uri="https://github.com/demo-org/web.git")", {"web"}},
      {R"(remote_uri="*.git")", {"web", "api"}},
      {R"(remote_uri="https://h/*")", {"aab", "abab"}},
      {R"(remote_uri="*a*b")", {"aab", "abab"}},
      {R"(remote_uri="*ab*ab")", {"abab"}},
      {R"(remote_uri="*aab*")", {"aab"}},
      // Pieces may not overlap: "ab" then "ba" needs "abba" or "ab...ba".
      {R"(remote_uri="*ab*ba*")", {}},
      {R"(remote_uri="https://h/a*b*b")", {"abab"}},
      {R"(remote_uri="https://h/aab*")", {"aab"}},
      {R"(remote_uri="**")", {"web", "api", "aab", "abab"}},
      {R"(remote_uri!="*.git" AND NOT remote_uri:"*ab*ab*")", {"aab"}},
      {R"(remote_uri:"*web*" OR remote_uri:"*api*")", {"web", "api"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    EXPECT_EQ(Listed(c.filter), c.ids);
  }
}

// A backtracking match takes pattern x text steps for "*aaa...b" against
// "aaa...a": seconds, under the state lock, for a 7,000-byte pattern and a
// 1 MB remote URI. The linear match answers it like any other.
TEST_F(Linked, LongGlobAgainstAHugeRemoteUri) {
  Link("huge", "https://h/" + std::string(1000000, 'a'));
  Link("web", "https://github.com/demo-org/web.git");
  // The whole filter is 12 + 1 + 7000 + 1 + 1 = 7015 bytes, below the 8192 limit, so it reaches
  // the matcher instead of being refused for its length. The final "b" makes it fail against a
  // text of a's; the second filter drops that "b" and must find the same repository.
  const std::string pattern = "*" + std::string(7000, 'a') + "b";
  EXPECT_EQ(Listed("remote_uri=\"" + pattern + "\""), std::vector<std::string>{});
  EXPECT_EQ(Listed("remote_uri=\"*" + std::string(7000, 'a') + "\""),
            std::vector<std::string>{"huge"});
  // The state stays usable by others meanwhile and after.
  EXPECT_EQ(Call("GET", std::string("/v2/") + kConnection).status, 200);
}

// --- names and enum values the service refuses --------------------------------

TEST(EmulatorNames, RefusesWhatTheServiceRefuses) {
  // No seed is loaded, so the status of each list call depends on the project and location names
  // and not on what is stored.
  Emulator emu;
  ASSERT_TRUE(emu.ok()) << emu.error();
  struct Case {
    std::string project, location;
    int status;
  };
  // A project name that is refused gives 403 and a location that is refused gives 400, so the
  // status tells which of the two was at fault. The accepted %3A case shows that the path is
  // decoded before the name is checked; %20 likewise stands for a space when it is refused.
  const Case cases[] = {
      {"demo-project", "global", 200},
      {"demo-project", "us-central1", 200},
      {"my-project-1234", "europe-west1", 200},
      {"a23456", "global", 200},                          // six characters
      {"a23456789012345678901234567890", "global", 200},  // thirty
      {"123456789012", "global", 200},                    // a project number
      {"example.com:my-project", "global", 200},          // legacy, domain-scoped
      {"example.com%3Amy-project", "global", 200},
      {"DEMO_PROJECT", "global", 403},
      {"Demo-project", "global", 403},
      {"demo-project-", "global", 403},  // a trailing hyphen
      {"1demo-project", "global", 403},
      {"a2345", "global", 403},                            // five
      {"a234567890123456789012345678901", "global", 403},  // thirty-one
      {"0123456", "global", 403},                          // not a project number
      {"example..com:my-project", "global", 403},
      {"example.com:P", "global", 403},
      {"demo%20project", "global", 403},
      {"demo-project", "us%20central", 400},
      {"demo-project", "US-CENTRAL1", 400},
      {"demo-project", "us_central1", 400},
      {"demo-project", "-global", 400},
      {"demo-project", "global-", 400},
      {"demo-project", "1global", 400},
      {"demo-project", "nowhere-land", 200},  // shaped like one: --locations narrows
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.project + " " + c.location);
    auto r = emu.Serve(
        {.method = "GET",
         .target = "/v2/projects/" + c.project + "/locations/" + c.location + "/connections"});
    EXPECT_EQ(r.status, c.status) << r.body;
    // Replies with status 200 carry no "error", so an empty object stands in for it and the lookup
    // does not throw. The status name is compared just in the two refusal branches.
    const json error = parse(r.body).value("error", json::object());
    if (c.status == 403) {
      EXPECT_EQ(error["status"], "PERMISSION_DENIED");
    } else if (c.status == 400) {
      EXPECT_EQ(error["status"], "INVALID_ARGUMENT");
    }
  }
  // A write is refused the same way, and creates nothing.
  auto r = emu.Serve({.method = "POST",
                      .target = "/v2/projects/DEMO_PROJECT/locations/global/connections?"
                                "connectionId=c",
                      .body = "{}"});
  EXPECT_EQ(r.status, 403);
  r = emu.Serve({.method = "POST",
                 .target = "/v2/projects/demo-project/locations/us%20central/connections?"
                           "connectionId=c",
                 .body = "{}"});
  EXPECT_EQ(r.status, 400);
  // Checked after both refused writes, so neither the bad project nor the bad location may have
  // left a connection behind.
  EXPECT_TRUE(emu.ConnectionNames().empty());
}

TEST(EmulatorNames, LocationsNarrowLikeProjects) {
  Emulator emu;
  ASSERT_TRUE(emu.ok()) << emu.error();
  // The same "nowhere-land" that gets 200 from an emulator without a location list must get 400
  // once this list is set, although its shape is valid.
  emu.ServeLocationsOnly({"us-central1", "global"});
  for (const auto& [location, status] : std::vector<std::pair<std::string, int>>{
           {"global", 200}, {"us-central1", 200}, {"nowhere-land", 400}, {"us-east1", 400}}) {
    SCOPED_TRACE(location);
    auto r =
        emu.Serve({.method = "GET",
                   .target = "/v2/projects/demo-project/locations/" + location + "/connections"});
    EXPECT_EQ(r.status, status) << r.body;
    if (status == 400) {
      // The body is searched as raw JSON text, where the quotes around the location are escaped.
      // The search string therefore needs a backslash before each quote.
      EXPECT_NE(r.body.find("Location \\\"" + location + "\\\""), std::string::npos) << r.body;
    }
  }
  // Operations live under a location too.
  EXPECT_EQ(emu.Serve({.method = "GET",
                       .target = "/v2/projects/demo-project/locations/us-east1/operations/o"})
                .status,
            400);
}

TEST(EmulatorNames, SeedsAreCheckedTheSameWay) {
  // The three %s marks are filled by the lambda below from left to right: project, location,
  // stage.
  const std::string conn = R"({"connections": [{"name": "projects/%s/locations/%s/connections/c",
                               "githubConfig": {}, "installationState": {"stage": "%s"}}]})";
  auto seed = [&](const std::string& project, const std::string& location,
                  const std::string& stage) {
    std::string text = conn;
    // Each pass replaces the first %s still left, so the order of the list must match the order of
    // the marks in the template. A part that itself held %s would be filled by the next pass.
    for (const std::string& part : {project, location, stage})
      text.replace(text.find("%s"), 2, part);
    return text;
  };
  struct Case {
    const char* name;
    std::string seed;
    const char* says;  // empty: loads
  };
  // Stages may come as names or as numbers: 10 is accepted and 4 is not. Names are matched with
  // their case, so "complete" is refused. The errors name fields in snake case, as in
  // "installation_state.message", although the seed spells them in camel case.
  const Case cases[] = {
      {"all good", seed("demo-project", "global", "COMPLETE"), ""},
      {"every stage the API defines",
       R"({"connections": [
         {"name": "projects/demo-project/locations/global/connections/a", "installationState": {"stage": "STAGE_UNSPECIFIED"}},
         {"name": "projects/demo-project/locations/global/connections/b", "installationState": {"stage": "PENDING_CREATE_APP"}},
         {"name": "projects/demo-project/locations/global/connections/c", "installationState": {"stage": "PENDING_USER_OAUTH"}},
         {"name": "projects/demo-project/locations/global/connections/d", "installationState": {"stage": "PENDING_INSTALL_APP"}},
         {"name": "projects/demo-project/locations/global/connections/e", "installationState": {"stage": 10}}]})",
       ""},
      {"a stage the API lacks", seed("demo-project", "global", "DONE"), "InstallationState.Stage"},
      {"a stage in lower case", seed("demo-project", "global", "complete"),
       "InstallationState.Stage"},
      {"a stage number the API lacks",
       R"({"connections": [{"name": "projects/demo-project/locations/global/connections/c",
                            "installationState": {"stage": 4}}]})",
       "InstallationState.Stage"},
      {"a message that is not text",
       R"({"connections": [{"name": "projects/demo-project/locations/global/connections/c",
                            "installationState": {"message": 4}}]})",
       "installation_state.message"},
      {"a project no one can have", seed("DEMO_PROJECT", "global", "COMPLETE"), "project"},
      {"a short project", seed("p", "global", "COMPLETE"), "project"},
      {"a location with a space", seed("demo-project", "us central", "COMPLETE"), "location"},
      {"linkable repositories of a bad project",
       R"({"linkableRepositories": [{"connection": "projects/P/locations/global/connections/c",
                                     "repositories": []}]})",
       "project"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new emulator for each case keeps connections loaded by an accepted seed out of the
    // emptiness check that follows a refused one.
    Emulator emu;
    auto loaded = emu.LoadSeed(c.seed);
    // The text is wrapped in a string so that its contents are compared; comparing the bare
    // pointer with "" would compare addresses.
    if (std::string(c.says).empty()) {
      EXPECT_TRUE(loaded) << loaded.error();
      continue;
    }
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().find(c.says), std::string::npos) << loaded.error();
    EXPECT_TRUE(emu.ConnectionNames().empty());
  }
  // A number is kept as the stage's name, which the installation flow reads.
  Emulator emu;
  // The stage goes in as the number 10 and is read back as "COMPLETE", so code that compares stage
  // names need not handle numbers as well.
  ASSERT_TRUE(emu.LoadSeed(
      R"({"connections": [{"name": "projects/demo-project/locations/global/connections/c",
                                                "installationState": {"stage": 10}}]})"));
  EXPECT_EQ(
      parse(*emu.ConnectionJson(
          "projects/demo-project/locations/global/connections/c"))["installationState"]["stage"],
      "COMPLETE");

  // --projects and --locations narrow what a seed may name.
  Emulator narrowed;
  // The seed used for both refusals is the one that loads in the first case of the table, so what
  // it lacks is not form: its project is not other-project, and its location global is not
  // us-central1.
  narrowed.ServeProjectsOnly({"other-project"});
  EXPECT_FALSE(narrowed.LoadSeed(seed("demo-project", "global", "COMPLETE")));
  narrowed.ServeProjectsOnly({});
  narrowed.ServeLocationsOnly({"us-central1"});
  EXPECT_FALSE(narrowed.LoadSeed(seed("demo-project", "global", "COMPLETE")));
}

TEST(EmulatorNames, SeedErrorsShowOutsideTextEscaped) {
  struct Case {
    const char* name;
    std::string seed;
    const char* shown;
  };
  const Case cases[] = {
      {"a key holding ESC", "{\"connections\": [], \"x\\u001b[2Jy\": 1}", "x\\x1b[2Jy"},
      {"a key holding U+202E", "{\"a\\u202eb\": 1}", "a\\u202eb"},
      {"a name holding CR", "{\"connections\": [{\"name\": \"projects/a\\r\\u001b[K\"}]}",
       "projects/a\\r\\x1b[K"},
      {"an annotation key holding BEL",
       "{\"connections\": [{\"name\": \"projects/demo-project/locations/global/connections/c\", "
       "\"annotations\": {\"k\\u0007\": 1}}]}",
       "k\\x07"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Emulator emu;
    auto loaded = emu.LoadSeed(c.seed);
    ASSERT_FALSE(loaded);
    const std::string& error = loaded.error();
    EXPECT_NE(error.find(c.shown), std::string::npos) << error;
    // The escaped form could be present along with the raw one, so the raw bytes are looked for
    // separately. U+202E takes three bytes in UTF-8 and needs the string search on the next line.
    for (char raw : {'\x1b', '\r', '\x07'}) EXPECT_EQ(error.find(raw), std::string::npos) << error;
    EXPECT_EQ(error.find("\xe2\x80\xae"), std::string::npos) << error;
  }
  // A huge key is shown cut.
  Emulator emu;
  // The key alone is 100,000 bytes, so an error below 1000 bytes shows that it was shortened, and
  // the "..." tells the reader so.
  auto loaded = emu.LoadSeed("{\"" + std::string(100000, 'k') + "\": 1}");
  ASSERT_FALSE(loaded);
  EXPECT_LT(loaded.error().size(), 1000u);
  EXPECT_NE(loaded.error().find("..."), std::string::npos);
}

// --- the state file ---------------------------------------------------------

struct stat statOf(const std::string& path) {
  // lstat describes the path itself, so a link put in the file's place would show its own inode
  // and not its target's. EXPECT is used because ASSERT cannot return from a function that has a
  // result; if lstat fails, the caller gets the zeroed struct.
  struct stat info = {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

TEST(EmulatorStateBounds, WritesThatChangeNothingLeaveTheFile) {
  TempDir dir;
  const std::string path = dir.path() + "/state.json";
  Emulator emu;
  ASSERT_TRUE(emu.CreateState(path));
  auto r = emu.Serve({.method = "POST",
                      .target = std::string("/v2/") + kLocation + "/connections?connectionId=gh",
                      .body = "{}"});
  ASSERT_EQ(r.status, 200) << r.body;
  // Taken after the first create, which does change the state. The inode is kept as well as the
  // text, since a file replaced by one with the same contents would pass a comparison of text
  // alone.
  const struct stat before = statOf(path);
  const std::string text = testing_support::ReadWholeFile(path);
  struct Call {
    const char* name;
    const char* method;
    std::string target;
    const char* body;
    int status;
  };
  // The calls mix two that succeed with three that are refused, and none of them changes what the
  // file has to hold. They run in turn on one emulator, so the file must stay the same through the
  // whole sequence.
  const Call calls[] = {
      {"a webhook", "POST", std::string("/v2/") + kLocation + "/connections:processWebhook",
       R"({"body": "x"})", 200},
      {"a refused create", "POST",
       std::string("/v2/") + kLocation + "/connections?connectionId=bad%20id", "{}", 400},
      {"a create of one that exists", "POST",
       std::string("/v2/") + kLocation + "/connections?connectionId=gh", "{}", 409},
      {"a read", "GET", std::string("/v2/") + kLocation + "/connections/gh", "", 200},
      {"a delete with a stale etag", "DELETE",
       std::string("/v2/") + kLocation + "/connections/gh?etag=old", "", 409},
  };
  for (const Call& c : calls) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(emu.Serve({.method = c.method, .target = c.target, .body = c.body}).status, c.status);
    const struct stat after = statOf(path);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced";
    EXPECT_EQ(testing_support::ReadWholeFile(path), text);
  }
  // The webhook is counted even though it left the state file as it was.
  EXPECT_EQ(emu.webhooksReceived(), 1u);
}

TEST(EmulatorStateBounds, AChangeOverTheBoundIsRefusedAndUndone) {
  TempDir dir;
  const std::string path = dir.path() + "/state.json";
  Emulator emu({.maxStateFileBytes = 8192});
  ASSERT_TRUE(emu.CreateState(path));
  // The annotation's size sets the size of the connection: 100 bytes fit easily under the bound of
  // 8192, and 10,000 exceed it on their own, whatever else the file holds.
  auto create = [&](const std::string& id, std::size_t annotationBytes) {
    return emu.Serve(
        {.method = "POST",
         .target = std::string("/v2/") + kLocation + "/connections?connectionId=" + id,
         .body = json{{"annotations", {{"a", std::string(annotationBytes, 'x')}}}}.dump()});
  };
  ASSERT_EQ(create("small", 100).status, 200);
  // This copy holds "small" and is what the file must still contain after the refused create.
  const std::string kept = testing_support::ReadWholeFile(path);
  auto refused = create("big", 10000);
  EXPECT_EQ(refused.status, 500) << refused.body;
  EXPECT_NE(refused.body.find("bound of 8192"), std::string::npos) << refused.body;
  EXPECT_EQ(testing_support::ReadWholeFile(path), kept);
  EXPECT_EQ(emu.ConnectionNames(),
            std::vector<std::string>{std::string(kLocation) + "/connections/small"})
      << "memory keeps what the file keeps";
  EXPECT_EQ(create("next", 100).status, 200) << "later changes that fit are kept";

  // A file over the bound is not read at all.
  const std::string large = dir.Write("large.json", std::string(9000, ' ') + kept);
  Emulator resumed({.maxStateFileBytes = 8192});
  auto loaded = resumed.ResumeState(large);
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().find("larger than the 8192 bytes"), std::string::npos) << loaded.error();
}

// Another user of a shared directory plants links where the emulator
// writes; the emulator refuses each by name and writes nothing through it.
TEST(EmulatorStateBounds, RefusesLinksWhereItWrites) {
  TempDir dir;
  // Each link in this test points at this one file, so the single comparison at the end covers all
  // the blocks.
  const std::string target = dir.Write("victim", "precious\n");
  // Removing first lets a name be used again, since create_symlink fails on an existing path.
  // remove() takes away a link itself and not its target, so the target's text outlives the
  // planting.
  auto planted = [&](const std::string& name) {
    const std::string link = dir.path() + "/" + name;
    std::filesystem::remove(link);
    std::filesystem::create_symlink(target, link);
    return link;
  };
  {
    Emulator emu;
    auto created = emu.CreateState(planted("state.json"));
    ASSERT_FALSE(created);
    EXPECT_NE(created.error().find("state.json is a symbolic link"), std::string::npos)
        << created.error();
  }
  {
    Emulator emu;
    auto resumed = emu.ResumeState(planted("resumed.json"));
    ASSERT_FALSE(resumed);
    EXPECT_NE(resumed.error().find("resumed.json is a symbolic link"), std::string::npos)
        << resumed.error();
  }
  {
    // The state path itself is left free here; the link sits at the same name with ".lock" added,
    // so the refusal has to come from opening the lock file.
    planted("locked.json.lock");
    Emulator emu;
    auto created = emu.CreateState(dir.path() + "/locked.json");
    ASSERT_FALSE(created);
    EXPECT_NE(created.error().find("locked.json.lock is a symbolic link"), std::string::npos)
        << created.error();
  }
  {
    // The names of old temporary files, guessable from the process id.
    const std::string path = dir.path() + "/kept.json";
    // The emulator runs inside the test process, so getpid() gives the id that it would see as
    // well. Creating the state and saving a connection must both work with these links in the way.
    planted("kept.json.tmp-" + std::to_string(::getpid()));
    planted("kept.json.tmp." + std::to_string(::getpid()));
    Emulator emu;
    ASSERT_TRUE(emu.CreateState(path));
    ASSERT_EQ(emu.Serve({.method = "POST",
                         .target = std::string("/v2/") + kLocation + "/connections?connectionId=c",
                         .body = "{}"})
                  .status,
              200);
    // is_symlink looks at the link and does not follow it, so this shows that the planted name was
    // neither replaced nor removed by the save.
    EXPECT_TRUE(
        std::filesystem::is_symlink(dir.path() + "/kept.json.tmp-" + std::to_string(::getpid())));
    // A link planted where the state file is, once it exists, is refused too.
    std::filesystem::remove(path);
    // CreateState accepted this path earlier, so the check must be made again at the time of a
    // write.
    std::filesystem::create_symlink(target, path);
    auto refused =
        emu.Serve({.method = "POST",
                   .target = std::string("/v2/") + kLocation + "/connections?connectionId=d",
                   .body = "{}"});
    EXPECT_EQ(refused.status, 500);
    EXPECT_NE(refused.body.find("kept.json is a symbolic link"), std::string::npos) << refused.body;
    // Moving a new file over the path would leave the target unharmed but turn the link into a
    // regular file, so the link must still be there.
    EXPECT_TRUE(std::filesystem::is_symlink(path));
  }
  EXPECT_EQ(testing_support::ReadWholeFile(target), "precious\n");
}

// --- the program ---------------------------------------------------------------

TEST(EmulatorProgramFiles, RefusesReadyFilesItCannotTrust) {
  TempDir dir;
  const std::string target = dir.Write("victim", "precious\n");
  const std::string link = dir.path() + "/ready-link";
  std::filesystem::create_symlink(target, link);
  const std::string directory = dir.path() + "/ready-dir";
  std::filesystem::create_directory(directory);
  const std::string stateLink = dir.path() + "/state-link";
  std::filesystem::create_symlink(target, stateLink);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string says;
  };
  // The cases cover files and names that have to stop the program at startup. In the last one the
  // project list is well formed, but the demo seed names demo-project, which the list leaves out.
  const Case cases[] = {
      {"a link at the ready file", {"--ready-file", link}, link + " is a symbolic link"},
      {"a stale ready file that cannot be removed",
       {"--ready-file", directory},
       directory + " is not a regular file"},
      {"a link at the state file", {"--state", stateLink}, stateLink + " is a symbolic link"},
      {"a link at a new state file", {"--new-state", stateLink}, stateLink + " is a symbolic link"},
      {"a project no one can have",
       {"--projects", "demo-project,DEMO_PROJECT"},
       "invalid project list"},
      {"a location with a space", {"--locations", "global,us central"}, "invalid location list"},
      {"a seed outside --projects",
       {"--projects", "other-project", "--demo"},
       "project \"demo-project\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = testing_support::RunBinary(CW_EMULATOR_BINARY, c.args,
                                        testing_support::CleanEnv(dir.path()));
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    // Standard output must be empty as well as the exit status nonzero, so that a caller reading
    // the output cannot take a failed start for a running emulator.
    EXPECT_EQ(r.out, "") << "nothing was served";
  }
  // Checked once after all the cases: no run may have written through either link, and the
  // directory given as a ready file must not have been removed.
  EXPECT_EQ(testing_support::ReadWholeFile(target), "precious\n");
  EXPECT_TRUE(std::filesystem::is_directory(directory));
}

}  // namespace
