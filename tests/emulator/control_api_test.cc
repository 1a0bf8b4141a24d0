// The control API under /emulator/v1 as a CI job drives it, over HTTP: the
// request journal, faults on demand, reset and seeding at run time.
#include "emulator/emulator.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using emulator::Emulator;
using emulator::Fault;
using nlohmann::json;

// A string found nowhere else, so that the journal test can search the raw journal for it and take
// a hit as a leak. The fixture makes it the token the emulator requires.
constexpr const char* kToken = "bearer-canary-7f3a";
constexpr const char* kParent = "projects/demo-project/locations/us-central1";
// The REST path of the collection. Seeds and resource names use kParent without the "/v2/" prefix,
// which is why the two are kept apart.
const std::string kConnections = std::string("/v2/") + kParent + "/connections";

// With exceptions off, a body that is not JSON gives a discarded value. On it is_object() and
// contains() are false, but indexing it by key still throws.
json parse(const std::string& body) { return json::parse(body, nullptr, false); }

// A call makes a client of its own, and so a connection of its own. An empty token leaves the
// Authorization header out altogether, which is how the tests make an unauthenticated caller.
std::unique_ptr<httplib::Client> clientFor(const Emulator& emu, const std::string& token = "") {
  auto c = std::make_unique<httplib::Client>(emu.url());
  // Paths and queries go out as written. The tests compare them with the journal character by
  // character, and they spell out the percent escapes they need themselves.
  c->set_url_encode(false);
  if (!token.empty()) c->set_bearer_token_auth(token);
  return c;
}

// The field a Google error body's BadRequest names, or "".
std::string badField(const httplib::Result& r) {
  // The result must hold a response, since it is dereferenced unchecked. Indexing the parsed value
  // adds null for a missing key, so an error without details gives null, the loop does not run and
  // "" comes back.
  json details = parse(r->body)["error"]["details"];
  for (const json& d : details) {
    // This index is on a const value and must find its key, so the helper relies on each detail
    // having an "@type". Details of another type, such as ErrorInfo, are passed over.
    if (d["@type"] == "type.googleapis.com/google.rpc.BadRequest")
      return d["fieldViolations"][0].value("field", "");
  }
  return "";
}

// An emulator that requires kToken, with two clients: api sends the token and control sends none.
// Tests act through api, then look at or steer the emulator through control, and at times compare
// that with the C++ view in emu. GoogleTest builds a new fixture per test, so journals, faults and
// connections do not carry over.
class ControlApiTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so tests need not check again that
  // the emulator started.
  void SetUp() override {
    ASSERT_TRUE(emu.ok()) << emu.error();
    emu.RequireBearerToken(kToken);
  }
  // The query brings its own "?", as in "?method=GetConnection". A transport failure returns null,
  // whose ["requests"] counts as empty, so the expectation inside is what reports it when a caller
  // wants an empty list. It is EXPECT because ASSERT cannot be used in a function that returns a
  // value.
  json Journal(const std::string& query = "") {
    auto r = control->Get("/emulator/v1/requests" + query);
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : httplib::to_string(r.error()));
    return r ? parse(r->body) : json();
  }
  // Hands back the raw result, so that a caller can check the status or read the id the emulator
  // gave the fault. Without "times" a fault applies once.
  httplib::Result AddFault(const json& fault) {
    return control->Post("/emulator/v1/faults", fault.dump(), "application/json");
  }
  // Creates a connection with a fixed body. The journal test compares the recorded query and body
  // with exactly these, so a change here has to be made there too.
  httplib::Result Create(const std::string& id) {
    return api->Post(kConnections + "?connectionId=" + id, R"({"githubConfig": {}})",
                     "application/json");
  }

  // Declared before the clients, whose initializers read its URL; members are initialized in order
  // of declaration and destroyed in reverse.
  Emulator emu;
  std::unique_ptr<httplib::Client> api = clientFor(emu, kToken);
  // The control API takes no token.
  std::unique_ptr<httplib::Client> control = clientFor(emu);
};

// Sends six requests with different outcomes and secrets in different places: bearer header, form
// body, webhook header and query. It then reads the journal once as raw text for leaks and once as
// JSON for its contents. Reads under /emulator/v1 are not recorded themselves, which keeps the
// counts exact.
TEST_F(ControlApiTest, JournalShowsEachRequestInOrderWithoutCredentials) {
  constexpr const char* kAssertion = "assertion-canary-91c2";
  constexpr const char* kSecret = "client-secret-canary-55d0";
  constexpr const char* kHookToken = "hook-token-canary-0b7e";
  ASSERT_EQ(Create("first")->status, 200);
  // The token is good and the call still fails, so this entry shows that credential and status are
  // recorded separately: ACCEPTED beside NOT_FOUND.
  ASSERT_EQ(api->Get(kConnections + "/none")->status, 404);
  // A client keeps its token, so the wrong one needs another client. A refused token must stay out
  // of the journal as much as a good one.
  auto refused = clientFor(emu, "wrong-token-canary")->Get(kConnections);
  ASSERT_EQ(refused->status, 401);
  // Asks just for an answer here. The assertion is no JWT, and the refusal is checked further down
  // through the journal's INVALID_ARGUMENT.
  ASSERT_TRUE(control->Post("/token",
                            std::string("grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-"
                                        "bearer&assertion=") +
                                kAssertion + "&client_secret=" + kSecret,
                            "application/x-www-form-urlencoded"));
  // Sent without a bearer token. The webhook's own token header does not count as an API
  // credential, so the journal is to say NONE while still redacting the header.
  ASSERT_EQ(
      control
          ->Post(kConnections + ":processWebhook?webhookKey=k1", {{"X-Gitlab-Token", kHookToken}},
                 R"({"object_kind": "push"})", "application/json")
          ->status,
      200);
  // The control client sends no Authorization header, so the token in the query is what makes this
  // request ACCEPTED. The path is unknown, hence method "Unknown" and 404.
  ASSERT_EQ(control->Get("/nowhere?access_token=" + std::string(kToken))->status, 404);

  auto raw = control->Get("/emulator/v1/requests");
  ASSERT_TRUE(raw && raw->status == 200);
  // Searching the text before parsing covers paths, queries, headers and bodies at once, wherever
  // a secret might turn up.
  for (const char* secret : {kToken, kAssertion, kSecret, kHookToken, "wrong-token-canary"})
    EXPECT_EQ(raw->body.find(secret), std::string::npos) << secret << " in " << raw->body;

  json journal = parse(raw->body);
  EXPECT_EQ(journal["dropped"], 0);
  const json& list = journal["requests"];
  struct Want {
    const char* method;
    const char* httpMethod;
    const char* status;
    const char* credential;
  };
  // One row per request above, in the order they were sent; the loop pairs row i with entry i. A
  // new request above needs a row at the same place.
  const Want want[] = {
      {"CreateConnection", "POST", "OK", "ACCEPTED"},
      {"GetConnection", "GET", "NOT_FOUND", "ACCEPTED"},
      {"ListConnections", "GET", "UNAUTHENTICATED", "REFUSED"},
      {"Token", "POST", "INVALID_ARGUMENT", "REFUSED"},
      {"ProcessWebhook", "POST", "OK", "NONE"},
      {"Unknown", "GET", "NOT_FOUND", "ACCEPTED"},
  };
  // Fatal, because the loop below indexes the list by the table's length.
  ASSERT_EQ(list.size(), std::size(want)) << list.dump(1);
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(list[i]["method"], want[i].method);
    EXPECT_EQ(list[i]["transport"], "REST");
    EXPECT_EQ(list[i]["httpMethod"], want[i].httpMethod);
    // The journal gives the name of the status, not the HTTP number: 404 shows as NOT_FOUND and
    // 401 as UNAUTHENTICATED.
    EXPECT_EQ(list[i]["status"], want[i].status);
    EXPECT_EQ(list[i]["credential"], want[i].credential);
    EXPECT_TRUE(list[i]["time"].get<std::string>().ends_with("Z")) << list[i]["time"];
  }
  EXPECT_EQ(list[0]["path"], kConnections);
  EXPECT_EQ(list[0]["query"], "connectionId=first");
  // A JSON body is recorded as structured JSON, so it compares as a value and not by spacing. The
  // form body of entry 3 is recorded as a string.
  EXPECT_EQ(list[0]["body"], json::parse(R"({"githubConfig": {}})"));
  EXPECT_EQ(list[0]["headers"]["Authorization"], "Bearer REDACTED");
  // Redaction replaces the value and keeps the key, so a reader can still see which parameters
  // were sent.
  EXPECT_NE(list[3]["body"].get<std::string>().find("&assertion=REDACTED&client_secret=REDACTED"),
            std::string::npos)
      << list[3]["body"];
  EXPECT_EQ(list[4]["body"], json({{"object_kind", "push"}}));
  EXPECT_EQ(list[4]["headers"]["X-Gitlab-Token"], "REDACTED");
  EXPECT_EQ(list[4]["query"], "webhookKey=k1");
  EXPECT_EQ(list[5]["query"], "access_token=REDACTED");

  // The C++ view is the same journal.
  EXPECT_EQ(emu.requests().size(), std::size(want));

  // The filter takes known method names. One that has no entries, such as DeleteConnection here,
  // gives an empty list, while an unknown name is refused.
  json created = Journal("?method=CreateConnection")["requests"];
  ASSERT_EQ(created.size(), 1U);
  EXPECT_EQ(created[0]["query"], "connectionId=first");
  EXPECT_TRUE(Journal("?method=DeleteConnection")["requests"].empty());
  for (const char* query : {"?method=Nothing", "?methods=GetConnection"}) {
    auto bad = control->Get(std::string("/emulator/v1/requests") + query);
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400) << query;
    // Index 7 is the character after "?method": "=" in the first query and "s" in the second. So a
    // bad value names the parameter "method", and an unknown parameter is named as it was sent.
    EXPECT_EQ(badField(bad), query[7] == 's' ? "methods" : "method") << bad->body;
  }

  // Clearing over HTTP must empty the C++ view as well, since both read one journal.
  ASSERT_EQ(control->Delete("/emulator/v1/requests")->status, 200);
  EXPECT_TRUE(Journal()["requests"].empty());
  EXPECT_TRUE(emu.requests().empty());
}

TEST(ControlApiJournal, KeepsTheMostRecentWithinItsBounds) {
  // Small bounds, so that a few requests reach them.
  Emulator emu({.journalRequests = 4, .journalBytes = 4000, .journalBodyBytes = 1000});
  ASSERT_TRUE(emu.ok()) << emu.error();
  auto client = clientFor(emu);
  // These connections do not exist, and their 404s are recorded like other answers. Six requests
  // against a bound of four leave c2 to c5 and count c0 and c1 as dropped.
  for (int i = 0; i < 6; ++i) client->Get(kConnections + "/c" + std::to_string(i));
  json journal = parse(client->Get("/emulator/v1/requests")->body);
  ASSERT_EQ(journal["requests"].size(), 4U);
  EXPECT_EQ(journal["dropped"], 2);
  EXPECT_EQ(journal["requests"][0]["path"], kConnections + "/c2");
  EXPECT_EQ(journal["requests"][3]["path"], kConnections + "/c5");

  // A long body is kept cut, with a mark; bytes push older entries out.
  const std::string longBody = R"({"annotations": {"k": ")" + std::string(3000, 'x') + "\"}}";
  // The body is 3026 bytes long, 23 before the x's and 3 after, and is kept as 1000. Three of
  // these beside the older entries pass the bound of 4000 bytes before the bound of four entries
  // alone would explain the result.
  for (int i = 0; i < 3; ++i)
    client->Post(kConnections + "?connectionId=long" + std::to_string(i), longBody,
                 "application/json");
  journal = parse(client->Get("/emulator/v1/requests")->body);
  const json& list = journal["requests"];
  ASSERT_FALSE(list.empty());
  EXPECT_LT(list.size(), 4U) << "the byte bound let every entry stay";
  // Nine requests have been recorded: 2 dropped before, 4 then kept and 3 new. Those no longer
  // listed must be counted, so 3 left means 6 dropped. The count adds up over reads, and the casts
  // keep the sum signed.
  EXPECT_EQ(journal["dropped"].get<int>(), 2 + 4 + 3 - static_cast<int>(list.size()));
  const json& last = list.back();
  EXPECT_EQ(last["bodyTruncated"], true);
  EXPECT_EQ(last["bodyBytes"], longBody.size());
  // Cut JSON no longer parses, so the body is kept as a string: the first 1000 bytes as sent.
  // bodyBytes still gives the full length.
  EXPECT_EQ(last["body"].get<std::string>(), longBody.substr(0, 1000));
  EXPECT_EQ(emu.requests().back().body.size(), 1000U);
}

TEST(ControlApiJournal, CutsABodyOver64KiBByDefault) {
  Emulator emu;
  ASSERT_TRUE(emu.ok()) << emu.error();
  auto client = clientFor(emu);
  // 102400 y's and 26 bytes around them make 102426 bytes, of which the default bound keeps 65536.
  const std::string body = R"({"annotations": {"k": ")" + std::string(100 << 10, 'y') + "\"}}";
  client->Post(kConnections + "?connectionId=big", body, "application/json");
  json entry = parse(client->Get("/emulator/v1/requests")->body)["requests"][0];
  EXPECT_EQ(entry["bodyTruncated"], true);
  EXPECT_EQ(entry["bodyBytes"], body.size());
  EXPECT_EQ(entry["body"].get<std::string>().size(), 64U << 10);
}

TEST_F(ControlApiTest, RefusesAMalformedFaultNamingTheField) {
  struct Case {
    const char* body;
    const char* field;  // "" when the refusal names no one field
  };
  // Each row goes wrong in one way. A nested key is named by its dotted path, an unknown key by
  // itself. Zero times is refused, though -1 is a valid count in the next test. A delay needs a
  // unit and must lie in range, so "250", "31s" and "-1s" fail. A fault with no effect, or with
  // both a status and a delay, names no field.
  const Case cases[] = {
      {R"({"method": "GetConnection", "status": "UNAVAILABLE", "extra": 1})", "extra"},
      {R"({"status": "UNAVAILABLE"})", "method"},
      {R"({"method": 7, "status": "UNAVAILABLE"})", "method"},
      {R"({"method": "GetConection", "status": "UNAVAILABLE"})", "method"},
      {R"({"method": "GetConnection", "transport": "HTTP", "status": "UNAVAILABLE"})", "transport"},
      {R"({"method": "Token", "transport": "GRPC", "status": "UNAVAILABLE"})", "transport"},
      {R"({"method": "GetConnection", "times": 0, "status": "UNAVAILABLE"})", "times"},
      {R"({"method": "GetConnection", "times": "2", "status": "UNAVAILABLE"})", "times"},
      {R"({"method": "GetConnection", "status": "OK"})", "status"},
      {R"({"method": "GetConnection", "status": 14})", "status"},
      {R"({"method": "GetConnection", "status": "UNAVAILABLE", "message": 1})", "message"},
      {R"({"method": "GetConnection", "message": "m", "delay": "1s"})", "message"},
      {R"({"method": "GetConnection", "delay": "250"})", "delay"},
      {R"({"method": "GetConnection", "delay": "31s"})", "delay"},
      {R"({"method": "GetConnection", "delay": "-1s"})", "delay"},
      {R"({"method": "GetConnection", "closeConnection": false})", "closeConnection"},
      {R"({"method": "GetConnection", "operationError": {"code": 13}})", "operationError"},
      {R"({"method": "CreateConnection", "operationError": {"code": 0}})", "operationError.code"},
      {R"({"method": "CreateConnection", "operationError": {"code": 13, "why": ""}})",
       "operationError.why"},
      {R"({"method": "GetConnection"})", ""},
      {R"({"method": "GetConnection", "status": "UNAVAILABLE", "delay": "1s"})", ""},
      {R"([])", ""},
      {R"({"method": )", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = control->Post("/emulator/v1/faults", c.body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << r->body;
    EXPECT_EQ(parse(r->body)["error"]["status"], "INVALID_ARGUMENT") << r->body;
    EXPECT_EQ(badField(r), c.field) << r->body;
  }
  // A refused fault must not be stored, not even in part, or it would hit later requests.
  EXPECT_TRUE(parse(control->Get("/emulator/v1/faults")->body)["faults"].empty());
}

// Two faults wait on one method, and the older is used up before the newer begins. With counts of
// 1 and 2, four reads give 503, 403, 403 and 200.
TEST_F(ControlApiTest, FaultsApplyInOrderAndCountTheirHits) {
  ASSERT_EQ(Create("c")->status, 200);
  const std::string get = kConnections + "/c";
  auto first =
      AddFault({{"method", "GetConnection"}, {"status", "UNAVAILABLE"}, {"message", "try later"}});
  ASSERT_TRUE(first && first->status == 200) << first->body;
  // The id is the emulator's choice. It leads to the fault's own URL and marks the journal entries
  // the fault touched.
  const std::string id = parse(first->body)["id"];
  ASSERT_EQ(AddFault({{"method", "GetConnection"}, {"status", "PERMISSION_DENIED"}, {"times", 2}})
                ->status,
            200);

  auto r = api->Get(get);
  EXPECT_EQ(r->status, 503);
  json error = parse(r->body)["error"];
  EXPECT_EQ(error["status"], "UNAVAILABLE");
  EXPECT_EQ(error["message"], "try later");
  EXPECT_EQ(error["details"][0]["@type"], "type.googleapis.com/google.rpc.ErrorInfo");
  EXPECT_EQ(api->Get(get)->status, 403);
  EXPECT_EQ(api->Get(get)->status, 403);
  EXPECT_EQ(api->Get(get)->status, 200);
  // Another method is left be.
  EXPECT_EQ(api->Get(kConnections)->status, 200);

  json shown = parse(control->Get("/emulator/v1/faults/" + id)->body);
  // Comparing the whole object also fails on an extra key. It shows the default count of 1, and
  // that a used-up fault stays listed with its hits until it is deleted.
  EXPECT_EQ(shown, json({{"id", id},
                         {"method", "GetConnection"},
                         {"times", 1},
                         {"remaining", 0},
                         {"hits", 1},
                         {"status", "UNAVAILABLE"},
                         {"message", "try later"}}));
  json all = parse(control->Get("/emulator/v1/faults")->body)["faults"];
  ASSERT_EQ(all.size(), 2U);
  EXPECT_EQ(all[1]["hits"], 2);
  json journal = Journal("?method=GetConnection")["requests"];
  ASSERT_EQ(journal.size(), 4U);
  // An entry names the fault that answered it. The fourth read met none, so its key is absent, not
  // empty.
  EXPECT_EQ(journal[0]["fault"], id);
  EXPECT_EQ(journal[0]["status"], "UNAVAILABLE");
  EXPECT_FALSE(journal[3].contains("fault"));

  // Until deleted; the C++ faults are the same list.
  auto every = AddFault({{"method", "ListConnections"}, {"status", "INTERNAL"}, {"times", -1}});
  const std::string everyId = parse(every->body)["id"];
  // A count of -1 does not run out: remaining stays -1 while hits goes to 3.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(api->Get(kConnections)->status, 500);
  // Added through C++ to check that it shows up over HTTP in fourth place. No request after this
  // has "/c?" in its path, so it is listed but not met.
  emu.AddFault(Fault::Respond(418).On("/c?").Times(2));
  all = parse(control->Get("/emulator/v1/faults")->body)["faults"];
  ASSERT_EQ(all.size(), 4U);
  EXPECT_EQ(all[2]["remaining"], -1);
  EXPECT_EQ(all[2]["hits"], 3);
  EXPECT_EQ(all[3]["httpStatus"], 418);
  EXPECT_EQ(all[3]["pathContains"], "/c?");
  // Deleting by id ends the fault at once, as the 200 on the next line shows. A second delete of
  // that id is a 404.
  ASSERT_EQ(control->Delete("/emulator/v1/faults/" + everyId)->status, 200);
  EXPECT_EQ(api->Get(kConnections)->status, 200);
  EXPECT_EQ(control->Get("/emulator/v1/faults/" + everyId)->status, 404);
  EXPECT_EQ(control->Delete("/emulator/v1/faults/" + everyId)->status, 404);
  ASSERT_EQ(control->Delete("/emulator/v1/faults")->status, 200);
  EXPECT_TRUE(parse(control->Get("/emulator/v1/faults")->body)["faults"].empty());
}

TEST(ControlApiFaults, OperationErrorEndsTheOperationOfASuccessfulWrite) {
  // With no delay the operation is already done in the first answer; with 50 ms it has to be
  // fetched until it ends. The error must arrive both ways.
  for (int delayMs : {0, 50}) {
    SCOPED_TRACE(delayMs);
    // The delay is given at construction, so each value gets an emulator of its own.
    Emulator emu({.operationDelay = std::chrono::milliseconds(delayMs)});
    ASSERT_TRUE(emu.ok()) << emu.error();
    auto client = clientFor(emu);
    ASSERT_EQ(client
                  ->Post("/emulator/v1/faults",
                         R"({"method": "CreateConnection",
                             "operationError": {"code": 9, "message": "quota gone"}})",
                         "application/json")
                  ->status,
              200);
    auto r = client->Post(kConnections + "?connectionId=c", "{}", "application/json");
    ASSERT_EQ(r->status, 200) << r->body;
    json op = parse(r->body);
    // An unfinished operation may leave "done" out, which value() reads as false.
    EXPECT_EQ(op.value("done", false), delayMs == 0) << op;
    json ended = op;
    // With a delay of 0 this does not run. Otherwise it fetches the operation by name, which lacks
    // the "/v2/" prefix, until done is true.
    while (!ended.value("done", false))
      ended = parse(client->Get("/v2/" + op["name"].get<std::string>())->body);
    EXPECT_EQ(ended["error"], json({{"code", 9}, {"message", "quota gone"}}));
    EXPECT_FALSE(ended.contains("response")) << ended;
    // The write itself happened.
    EXPECT_EQ(client->Get(kConnections + "/c")->status, 200);
  }
}

// Two clients, each on a kept-alive connection: the fault closes the one
// whose request it met, and the other connection serves on.
TEST_F(ControlApiTest, CloseConnectionClosesOnlyItsOwnConnection) {
  ASSERT_EQ(Create("c")->status, 200);
  auto victim = clientFor(emu, kToken);
  auto bystander = clientFor(emu, kToken);
  victim->set_keep_alive(true);
  bystander->set_keep_alive(true);
  ASSERT_EQ(bystander->Get(kConnections)->status, 200);
  ASSERT_EQ(victim->Get(kConnections)->status, 200);
  // The bystander's request was the last but one, so the order of the two reads above matters. A
  // client port belongs to one TCP connection, so seeing it again later proves that connection was
  // kept.
  const int bystanderPort = emu.requests().end()[-2].remotePort;
  ASSERT_EQ(AddFault({{"method", "GetConnection"}, {"closeConnection", true}})->status, 200);

  auto closed = victim->Get(kConnections + "/c");
  // The message is built when the expectation fails, that is when there is a response, so the
  // dereference does not meet an empty result.
  EXPECT_FALSE(closed) << closed->status;
  ASSERT_EQ(bystander->Get(kConnections)->status, 200);
  EXPECT_EQ(emu.requests().back().remotePort, bystanderPort) << "the bystander had to reconnect";
  json journal = Journal("?method=GetConnection")["requests"];
  // A single entry also shows that the request did not arrive a second time. It is recorded as
  // UNAVAILABLE though the client got no answer at all.
  ASSERT_EQ(journal.size(), 1U);
  EXPECT_EQ(journal[0]["status"], "UNAVAILABLE");
}

TEST_F(ControlApiTest, DelayAnswersNormallyAfterwards) {
  ASSERT_EQ(Create("c")->status, 200);
  auto fault = AddFault({{"method", "GetConnection"}, {"delay", "0.05s"}});
  ASSERT_EQ(fault->status, 200);
  // The delay is parsed and written back in the emulator's own form, so "0.05s" returns as "50ms".
  EXPECT_EQ(parse(fault->body)["delay"], "50ms");
  EXPECT_EQ(api->Get(kConnections + "/c")->status, 200);
  EXPECT_EQ(parse(control->Get("/emulator/v1/faults")->body)["faults"][0]["hits"], 1);
}

TEST(ControlApiReset, RestoresTheStartStateAndClearsTheRest) {
  Emulator emu;
  ASSERT_TRUE(emu.ok()) << emu.error();
  // A seed loaded from C++ belongs to the start state a reset goes back to. One posted while
  // running does not, as the seeding test below shows.
  ASSERT_TRUE(emu.LoadSeed(Emulator::DemoSeed()));
  auto client = clientFor(emu);
  const std::string demo = "/v2/projects/demo-project/locations/global/connections";
  // Kept as text, so the comparison after the reset covers order and every field of the listed
  // connections.
  const std::string before = client->Get(demo)->body;
  // One connection is added and one removed, so the reset has to undo both kinds of change.
  ASSERT_EQ(client->Post(demo + "?connectionId=extra", "{}", "application/json")->status, 200);
  ASSERT_EQ(client->Delete(demo + "/github-main")->status, 200);
  // No GetConnection request comes before the reset, so this fault is still waiting then. If it
  // survived, the later read of github-main would meet it and fail.
  ASSERT_EQ(client
                ->Post("/emulator/v1/faults",
                       R"({"method": "GetConnection", "status": "INTERNAL"})", "application/json")
                ->status,
            200);

  // Readers run throughout; each gets a whole answer, before or after.
  std::atomic<bool> stop = false;
  // The readers count failures, and the main thread judges the sum once they have ended.
  std::atomic<int> failures = 0;
  constexpr int kReaders = 3;
  std::vector<std::thread> readers;
  readers.reserve(kReaders);
  for (int t = 0; t < kReaders; ++t) {
    readers.emplace_back([&] {
      // A client per thread, so that the readers do not share a connection.
      auto reader = clientFor(emu);
      while (!stop) {
        auto r = reader->Get(demo);
        if (!r || r->status != 200 || !parse(r->body).contains("connections")) ++failures;
      }
    });
  }
  auto reset = client->Post("/emulator/v1:reset", "", "application/json");
  // Stopping and joining come before the fatal assertion. Returning early with threads still
  // joinable would end the whole program through std::terminate.
  stop = true;
  for (std::thread& t : readers) t.join();
  ASSERT_TRUE(reset && reset->status == 200) << (reset ? reset->body : "");
  EXPECT_EQ(failures, 0);

  EXPECT_EQ(client->Get(demo)->body, before);
  EXPECT_EQ(client->Get(demo + "/github-main")->status, 200) << "the fault outlived the reset";
  EXPECT_TRUE(parse(client->Get("/emulator/v1/faults")->body)["faults"].empty());
  // Filtered, because the readers and the reads just above may have added entries since the reset.
  // The one CreateConnection was sent before it.
  json created = parse(client->Get("/emulator/v1/requests?method=CreateConnection")->body);
  EXPECT_TRUE(created["requests"].empty()) << "the journal outlived the reset";
}

TEST(ControlApiReset, PutsBackTheStateFileItStartedFrom) {
  testing_support::TempDir dir;
  const std::string path = dir.path() + "/state.json";
  {
    // The inner scopes matter: each emulator is destroyed before the next one resumes from the
    // same file.
    Emulator first;
    ASSERT_TRUE(first.CreateState(path));
    ASSERT_TRUE(first.LoadSeed(Emulator::DemoSeed()));
  }
  const std::string demo = "/v2/projects/demo-project/locations/global/connections";
  std::string before;
  {
    Emulator emu;
    ASSERT_TRUE(emu.ResumeState(path));
    auto client = clientFor(emu);
    // Taken from the resumed emulator, so the reset is compared with what was read from the file.
    before = client->Get(demo)->body;
    ASSERT_EQ(client->Delete(demo + "/gitlab-main")->status, 200);
    ASSERT_EQ(client->Post("/emulator/v1:reset", "", "application/json")->status, 200);
    EXPECT_EQ(client->Get(demo)->body, before);
  }
  // The file holds the start state again.
  Emulator again;
  ASSERT_TRUE(again.ResumeState(path));
  EXPECT_EQ(clientFor(again)->Get(demo)->body, before);
}

TEST_F(ControlApiTest, SeedAddsAtRunTimeOrChangesNothing) {
  const std::string conn = std::string(kParent) + "/connections/seeded";
  // In these initializers a list of pairs with string keys becomes an object, and a further pair
  // of braces around it makes an array of one. Dropping a pair changes the shape of the seed
  // without a compile error.
  const json good = {
      {"connections", {{{"name", conn}, {"githubConfig", {{"appInstallationId", "123"}}}}}},
      {"linkableRepositories",
       {{{"connection", conn},
         {"repositories",
          {{{"name", conn + "/repositories/r1"},
            {"remoteUri", "https://github.com/o/r1.git"}}}}}}}};
  auto r = control->Post("/emulator/v1:seed", good.dump(), "application/json");
  ASSERT_TRUE(r && r->status == 200) << r->body;
  EXPECT_EQ(api->Get("/v2/" + conn)->status, 200);
  json linkable = parse(api->Get("/v2/" + conn + ":fetchLinkableRepositories")->body);
  EXPECT_EQ(linkable["repositories"].size(), 1U) << linkable;

  // A bad entry after a good one: neither is applied.
  const std::string other = std::string(kParent) + "/connections/other";
  struct Case {
    json seed;
    const char* field;
  };
  // Each seed starts with a valid connection, so a seed applied entry by entry would leave "other"
  // behind. The last one has an unknown top-level key, and its "" means that the field is not
  // compared.
  const Case cases[] = {
      {{{"connections", {{{"name", other}}, {{"name", "nope"}}}}}, "connections[1]"},
      {{{"connections", {{{"name", other}}}},
        {"linkableRepositories", {{{"connection", other}, {"repositories", 5}}}}},
       "linkableRepositories[0].repositories"},
      {{{"connections", {{{"name", other}}}}, {"colour", "red"}}, ""},
  };
  const std::string listed = api->Get(kConnections)->body;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed.dump());
    auto bad = control->Post("/emulator/v1:seed", c.seed.dump(), "application/json");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400) << bad->body;
    if (*c.field != '\0') {
      EXPECT_EQ(badField(bad), c.field) << bad->body;
    }
    // The list is compared as text with the one from before, and it still holds the connection
    // seeded earlier.
    EXPECT_EQ(api->Get(kConnections)->body, listed);
  }
  // Reset goes back past the seed.
  ASSERT_EQ(control->Post("/emulator/v1:reset", "", "")->status, 200);
  // The fixture loads no seed of its own, so its start state has no such connection.
  EXPECT_EQ(api->Get("/v2/" + conn)->status, 404);
}

TEST_F(ControlApiTest, AnswersJsonAndGoogleErrorsWithoutAToken) {
  struct Case {
    const char* method;
    const char* path;
    int status;
  };
  // A wrong HTTP method on a control path is a 404 here, not a 405. An unknown query parameter and
  // an empty seed are 400.
  const Case cases[] = {
      {"GET", "/emulator/v1/requests", 200},  {"GET", "/emulator/v1/faults", 200},
      {"PUT", "/emulator/v1/faults", 404},    {"GET", "/emulator/v1:reset", 404},
      {"GET", "/emulator/v1/faults/99", 404}, {"GET", "/emulator/v1/faults?x=1", 400},
      {"POST", "/emulator/v1:seed", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    // Built by hand so that one loop can send different HTTP methods.
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    auto r = control->send(req);
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, c.status) << r->body;
    EXPECT_TRUE(r->get_header_value("Content-Type").starts_with("application/json"));
    json body = parse(r->body);
    ASSERT_TRUE(body.is_object()) << r->body;
    if (c.status != 200) {
      // Google's error body repeats the HTTP status as its code, and clients may read either.
      EXPECT_EQ(body["error"]["code"], c.status);
    }
  }
  // None of it is in the journal.
  EXPECT_TRUE(emu.requests().empty());
}

}  // namespace
