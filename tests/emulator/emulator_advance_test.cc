// `connwright-emulator advance` against a hostile server: whatever the
// server says (a stage, an error message, a body that is not JSON) and the
// names it is given are printed escaped by the client's rule, never raw.
#include "tests/support/fake_server.h"
#include "tests/support/run_binary.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

using nlohmann::json;
using testing_support::FakeServer;

// An ESC colour sequence, an OSC-8 link, a carriage return that clears the
// line, and U+202E (right-to-left override).
const std::string kHostile =
    "\x1b[31mred\x1b[0m \x1b]8;;https://attacker.example/\x07link\x1b]8;;\x07 \r\x1b[K "
    "\xe2\x80\xae"
    "fdp.exe";

void ExpectNothingRaw(const std::string& text) {
  for (const std::string& raw :
       {std::string("\x1b"), std::string("\r"), std::string("\x07"), std::string("\xe2\x80\xae")}) {
    EXPECT_EQ(text.find(raw), std::string::npos) << json(text).dump();
  }
}

TEST(EmulatorAdvance, ServerTextIsPrintedEscaped) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string shown;  // what must appear, escaped
  };
  const Case cases[] = {
      {"stage", 200, json{{"installationState", {{"stage", kHostile}}}}.dump(),
       "\\x1b[31mred\\x1b[0m \\x1b]8;;https://attacker.example/\\x07link"},
      {"error message", 400, json{{"error", {{"code", 400}, {"message", kHostile}}}}.dump(),
       "\\r\\x1b[K \\u202efdp.exe"},
      {"a body that is not JSON", 502, kHostile, "\\x1b[31mred"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    server.routes().Post(".*", [&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body, "application/json");
    });
    testing_support::TempDir home;
    auto r = testing_support::RunBinary(CW_EMULATOR_BINARY,
                                        {"advance", "--port", std::to_string(server.port()),
                                         "projects/proj-p/locations/global/connections/c\x1b[2J"},
                                        testing_support::CleanEnv(home.path()));
    EXPECT_EQ(r.status, c.status == 200 ? 0 : 1) << r.err;
    ExpectNothingRaw(r.out);
    ExpectNothingRaw(r.err);
    EXPECT_NE((r.out + r.err).find(c.shown), std::string::npos) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find("connections/c\\x1b[2J"), std::string::npos) << r.out << r.err;
  }
}

}  // namespace
