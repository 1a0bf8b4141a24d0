/*
 * Parses, loads, encodes and saves the JSON configuration and compares whole records, exact text
 * or exact error messages. ParseConfig works on text in memory and leaves absent members empty;
 * LoadConfig adds the file reading, the defaults for location and type, and a prefix on each kind
 * of failure. EncodeConfig gives the text that SaveConfig puts on disk. Most checks are tables of
 * cases run through a loop or a shared helper, with a trace naming the case. The later tests join
 * the two directions: what is saved or encoded must read back as the same record, apart from a few
 * stated differences.
 */
#include "config/config.h"

#include "platform/redact.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace config {
namespace {

using testing_support::ReadWholeFile;
using testing_support::TempDir;

// The indented form, byte for byte; no newline after the last brace.
constexpr std::string_view kExampleText = R"({
  "project_id": "my-project",
  "location": "us-central1",
  "default_conn_type": "GITLAB",
  "connections": [
    {
      "name": "gitlab-main",
      "disabled": false,
      "annotations": {
        "owner": "platform"
      },
      "gitlab_config": {
        "host_uri": "",
        "webhook_secret_version": "projects/my-project/secrets/gitlab-webhook/versions/1",
        "read_token_version": "projects/my-project/secrets/gitlab-read/versions/1",
        "auth_token_version": "projects/my-project/secrets/gitlab-api/versions/1"
      }
    }
  ]
})";

// The same record as kExampleText, so one pair serves the reading, writing and saving tests. A
// change to either needs the matching change in the other.
Config ExampleConfig() {
  ConnectionConfig conn;
  conn.Name = "gitlab-main";
  conn.Annotations = AnnotationMap{{"owner", "platform"}};
  // Filled by position: host, webhook secret, read token, auth token. All four are strings, so the
  // compiler would not notice a swap.
  conn.GitlabConfig =
      GitlabConnectionConfig{"", "projects/my-project/secrets/gitlab-webhook/versions/1",
                             "projects/my-project/secrets/gitlab-read/versions/1",
                             "projects/my-project/secrets/gitlab-api/versions/1"};
  return Config{"my-project", "us-central1", "GITLAB", {conn}};
}

// Leaves Annotations and GitlabConfig unset. That is not the same as present but empty, which
// tests ask for with emplace(), and equality tells the two apart.
ConnectionConfig Conn(std::string name, bool disabled = false) {
  ConnectionConfig c;
  c.Name = std::move(name);
  c.Disabled = disabled;
  return c;
}

// ---------------------------------------------------------------------------
// Loading

TEST(LoadConfig, ReadsTheIndentedForm) {
  TempDir dir;
  auto cfg = LoadConfig(dir.Write("cfg.json", kExampleText));
  ASSERT_TRUE(cfg) << cfg.error().message();
  // The text names both location and type, so LoadConfig has nothing to fill in and the record
  // must match exactly.
  EXPECT_EQ(*cfg, ExampleConfig());
}

// A default is used when the value is absent, null or exactly empty. A single space is a value and
// stays, and a type is neither checked nor put in upper case: "svn" and "gitlab" come back as
// written. The project has no default and stays "".
TEST(LoadConfig, FillsOnlyLocationAndType) {
  struct Case {
    const char* name;
    const char* json;
    const char* project;
    const char* location;
    const char* type;
  };
  const Case cases[] = {
      {"empty object", "{}", "", "global", "GITHUB"},
      {"top-level null", "null", "", "global", "GITHUB"},
      {"whitespace around", " \t\r\n{}\n\n", "", "global", "GITHUB"},
      {"empty location", R"({"location": ""})", "", "global", "GITHUB"},
      {"null location", R"({"location": null})", "", "global", "GITHUB"},
      {"one-space location kept", R"({"location": " "})", "", " ", "GITHUB"},
      {"type kept in lower case", R"({"default_conn_type": "gitlab"})", "", "global", "gitlab"},
      {"type not checked", R"({"default_conn_type": "svn"})", "", "global", "svn"},
      {"empty type", R"({"default_conn_type": ""})", "", "global", "GITHUB"},
      {"project kept", R"({"project_id": "p", "location": "eu"})", "p", "eu", "GITHUB"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same file is rewritten for each case, and its new path goes straight to LoadConfig.
    auto cfg = LoadConfig(dir.Write("cfg.json", c.json));
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->ProjectID, c.project);
    EXPECT_EQ(cfg->Location, c.location);
    EXPECT_EQ(cfg->DefaultConnType, c.type);
    EXPECT_TRUE(cfg->Connections.empty());
  }
}

// The counterpart of the test above: the same "{}" that LoadConfig turns into global and GITHUB
// stays wholly empty here. Later tests rely on this when they expect "" for members they do not
// name.
TEST(ParseConfig, FillsNoDefaults) {
  auto cfg = ParseConfig("{}");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(*cfg, Config{});
}

TEST(LoadConfig, KeepsEntriesAsWritten) {
  // Duplicate names, missing names and missing GitLab settings all load, in file order.
  auto cfg = ParseConfig(R"({"connections": [
      {"name": "a", "disabled": true},
      {"name": "a"},
      {},
      {"name": "b", "gitlab_config": {}, "annotations": {}}]})");
  ASSERT_TRUE(cfg) << cfg.error().message();
  ConnectionConfig last = Conn("b");
  // "gitlab_config": {} in the text gives a present record of empty strings and "annotations": {}
  // a present empty map; the other three entries have neither.
  last.GitlabConfig.emplace();
  last.Annotations.emplace();
  EXPECT_EQ(cfg->Connections,
            (std::vector<ConnectionConfig>{Conn("a", true), Conn("a"), Conn(""), last}));
}

TEST(LoadConfig, ReportsReadFailures) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string path;
    // The underlying error alone; the loop puts the load prefix before it to get the full message.
    std::string cause;
  };
  // The verb tells which step failed: a path that does not exist fails on open, while a directory
  // can be opened and fails on the first read.
  const Case cases[] = {
      {"missing file", dir.path() + "/nope.json",
       "open " + dir.path() + "/nope.json: no such file or directory"},
      {"directory", dir.path(), "read " + dir.path() + ": is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = LoadConfig(c.path);
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().message(), "failed to read config file: " + c.cause);
    // The cause is kept as an error of its own and is also part of the outer message. This must be
    // an ASSERT, since the next line follows the pointer.
    ASSERT_NE(cfg.error().cause(), nullptr);
    EXPECT_EQ(cfg.error().cause()->message(), c.cause);
  }
}

TEST(LoadConfig, WrapsParseFailures) {
  TempDir dir;
  // An empty file and a blank one are both errors, not an empty configuration; the text "{}" is
  // the smallest object that loads.
  for (const char* text : {"", "   \n\t "}) {
    SCOPED_TRACE(testing::Message() << "text \"" << text << "\"");
    auto cfg = LoadConfig(dir.Write("cfg.json", text));
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().message(), "failed to parse config file: unexpected end of JSON input");
    ASSERT_NE(cfg.error().cause(), nullptr);
    EXPECT_EQ(cfg.error().cause()->message(), "unexpected end of JSON input");
  }
  // The top-level "disabled" is no known member there, so its number is passed over. The one
  // inside the first connection is known and must be a boolean, so it is the one reported, with
  // its path.
  auto cfg = LoadConfig(
      dir.Write("cfg.json", R"({"disabled": 1, "connections": [{"disabled": "true"}]})"));
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().message(),
            "failed to parse config file: cannot use a string as a boolean at "
            "\"connections[0].disabled\"");
}

// ---------------------------------------------------------------------------
// Keys

TEST(ParseConfig, MatchesKeysIgnoringAsciiCase) {
  // Letter case is ignored for the known member names at each of the three levels. Inside
  // "annotations" the keys are data, so "Owner" and "owner" stay two entries with their own
  // values.
  auto cfg = ParseConfig(R"({
    "PROJECT_ID": "p", "Location": "l", "Default_Conn_Type": "t",
    "CONNECTIONS": [{"NAME": "n", "Disabled": true,
                     "ANNOTATIONS": {"Owner": "A", "owner": "a"},
                     "Gitlab_Config": {"HOST_URI": "h", "Webhook_Secret_Version": "w",
                                       "READ_TOKEN_VERSION": "r", "auth_TOKEN_version": "x"}}]})");
  ASSERT_TRUE(cfg) << cfg.error().message();
  ConnectionConfig conn = Conn("n", true);
  conn.Annotations = AnnotationMap{{"Owner", "A"}, {"owner", "a"}};  // annotation keys are exact
  conn.GitlabConfig = GitlabConnectionConfig{"h", "w", "r", "x"};
  EXPECT_EQ(*cfg, (Config{"p", "l", "t", {conn}}));
}

TEST(ParseConfig, IgnoresUnknownKeysAndTheirValues) {
  // Near-misses of real keys, and ignored values of every shape, at every level.
  auto cfg = ParseConfig(R"({
    "projectId": "wrong", "project-id": "wrong", "project_id ": "wrong", "ſroject_id": "wrong",
    "extra": {"project_id": "nested", "connections": [{"name": "x"}], "deep": [[[{"a": [1]}]]]},
    "list": [1, "two", true, null, {}, [], -1.5e300],
    "number": 12, "flag": false, "nothing": null,
    "connections": [{
      "name": "n", "title": {"name": "x"}, "disabled_": "yes",
      "gitlab_config": {"host": ["h"], "host_uri": "h", "other": {"host_uri": "x"}},
      "annotation": {"a": 1}
    }],
    "location": "l"
  })");
  // A known name counts only at its own place: the "project_id" and "connections" inside "extra"
  // do not reach the record. Nor does an ignored member cause an error by its kind, as "host" does
  // not with its array.
  ASSERT_TRUE(cfg) << cfg.error().message();
  ConnectionConfig conn = Conn("n");
  conn.GitlabConfig = GitlabConnectionConfig{"h", "", "", ""};
  EXPECT_EQ(*cfg, (Config{"", "l", "", {conn}}));
}

// ---------------------------------------------------------------------------
// Repeated keys and nulls

struct DecodeCase {
  const char* name;
  const char* json;
  // Compared with the result of ParseConfig, so members the text leaves out are "" here and not
  // the defaults.
  Config want;
};

// A case that fails to parse ends this helper, and with it the rest of the table; a case that
// parses to the wrong record is noted and the loop goes on.
void ExpectDecodes(const std::vector<DecodeCase>& cases) {
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = ParseConfig(c.json);
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(*cfg, c.want);
  }
}

TEST(ParseConfig, DecodesRepeatedKeysOverEarlierOnes) {
  ConnectionConfig merged = Conn("n");
  // Maps merge key by key: {"a": "1", "b": "2"} followed by {"b": "new", "c": "3"} keeps a,
  // replaces b and adds c.
  merged.Annotations = AnnotationMap{{"a", "1"}, {"b", "new"}, {"c", "3"}};
  ConnectionConfig gitlab = Conn("n");
  // The second object names the host and the auth token, so h becomes h2 and the token is added,
  // while the webhook secret "w" stays from the first.
  gitlab.GitlabConfig = GitlabConnectionConfig{"h2", "w", "", "a"};
  // Lists merge by position. The second element was {"name": "x"} with host "h"; the later list
  // gives it a new name and the flag, and its gitlab_config remains.
  ConnectionConfig kept = Conn("second", true);
  kept.GitlabConfig = GitlabConnectionConfig{"h", "", "", ""};
  // The third element of the later list has no earlier one to build on, so it holds just what it
  // names.
  ConnectionConfig fresh = Conn("new");
  fresh.Annotations = AnnotationMap{{"k", "v"}};
  // The later list sets the length even though its elements build on the old ones: entries a, b
  // and c followed by [{"disabled": true}] leave one entry, still named "a" and now disabled. An
  // empty later list leaves none.
  ExpectDecodes({
      {"text takes the last value", R"({"project_id": "a", "project_id": "b"})", {"b", "", "", {}}},
      {"case variant repeats a key",
       R"({"project_id": "a", "PROJECT_ID": "b"})",
       {"b", "", "", {}}},
      {"flag takes the last value",
       R"({"connections": [{"disabled": true, "disabled": false, "name": "n"}]})",
       {"", "", "", {Conn("n")}}},
      {"annotations merge",
       R"({"connections": [{"name": "n", "annotations": {"a": "1", "b": "2"},
                            "annotations": {"b": "new", "c": "3"}}]})",
       {"", "", "", {merged}}},
      {"gitlab_config merges",
       R"({"connections": [{"name": "n", "gitlab_config": {"host_uri": "h", "webhook_secret_version": "w"},
                            "gitlab_config": {"host_uri": "h2", "auth_token_version": "a"}}]})",
       {"", "", "", {gitlab}}},
      {"later list is shorter",
       R"({"connections": [{"name": "a"}, {"name": "b"}, {"name": "c"}],
           "connections": [{"disabled": true}]})",
       {"", "", "", {Conn("a", true)}}},
      {"elements keep members the later one does not name",
       R"({"connections": [{"name": "first"}, {"name": "x", "gitlab_config": {"host_uri": "h"}}],
           "connections": [{}, {"name": "second", "disabled": true}, {"name": "new", "annotations": {"k": "v"}}]})",
       {"", "", "", {Conn("first"), kept, fresh}}},
      {"empty later list empties",
       R"({"connections": [{"name": "a"}], "connections": []})",
       {"", "", "", {}}},
      {"null then object starts afresh",
       R"({"connections": [{"name": "n", "annotations": {"a": "1"}, "annotations": null,
                            "annotations": {"k": "v"}}]})",
       {"", "", "", {[] {
          ConnectionConfig c = Conn("n");
          // The null drops {"a": "1"} before the third object is read, so "k" is the only key
          // left. Without the null the two maps would have merged.
          c.Annotations = AnnotationMap{{"k", "v"}};
          return c;
        }()}}},
  });
}

// For text and flags null is as if the member had not been written, so an earlier value stays. For
// the connection list, annotations and gitlab_config it removes what was there.
TEST(ParseConfig, NullLeavesScalarsAndClearsContainers) {
  // Expected twice: once where a null follows the flag, and once where a whole null element lies
  // over an earlier entry. Neither changes that entry.
  ConnectionConfig bare = Conn("n", true);
  ConnectionConfig withAnnotations = Conn("n");
  // Comes from {"a": "1", "a": null, "b": null}: a null neither removes the earlier "a" nor
  // creates an empty "b".
  withAnnotations.Annotations = AnnotationMap{{"a", "1"}};
  ExpectDecodes({
      {"null text keeps the earlier value",
       R"({"project_id": "p", "project_id": null})",
       {"p", "", "", {}}},
      {"null flag keeps the earlier value",
       R"({"connections": [{"name": "n", "disabled": true, "disabled": null}]})",
       {"", "", "", {bare}}},
      {"null connections",
       R"({"connections": [{"name": "n"}], "connections": null})",
       {"", "", "", {}}},
      {"null annotations and gitlab_config",
       R"({"connections": [{"name": "n", "annotations": {"a": "1"}, "gitlab_config": {"host_uri": "h"},
                            "annotations": null, "gitlab_config": null}]})",
       {"", "", "", {Conn("n")}}},
      {"null annotation value adds nothing",
       R"({"connections": [{"name": "n", "annotations": {"a": "1", "a": null, "b": null}}]})",
       {"", "", "", {withAnnotations}}},
      {"null element is an empty entry",
       R"({"connections": [null, {"name": "n"}]})",
       {"", "", "", {Conn(""), Conn("n")}}},
      {"null element keeps the earlier one",
       R"({"connections": [{"name": "n", "disabled": true}], "connections": [null]})",
       {"", "", "", {bare}}},
      {"null gitlab members",
       R"({"connections": [{"gitlab_config": {"host_uri": null}}]})",
       {"", "", "", {[] {
          ConnectionConfig c;
          // A null host is an empty string, but the object around it was written, so gitlab_config
          // is present and not unset.
          c.GitlabConfig.emplace();
          return c;
        }()}}},
  });
}

// ---------------------------------------------------------------------------
// Faults

struct FaultCase {
  const char* name;
  // A view, so that a text may contain NUL bytes and still have its full length.
  std::string_view json;
  // Both this and `json` only point at their text; strings built at run time have to outlive the
  // call to ExpectFaults.
  const char* message;
};

// Messages are compared in full, so the wording, the path and the byte offset are all fixed by
// these tables. A text that parses after all ends the helper at that case.
void ExpectFaults(const std::vector<FaultCase>& cases) {
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = ParseConfig(c.json);
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().message(), c.message);
  }
}

TEST(ParseConfig, RejectsValuesOfTheWrongKind) {
  // The path gives each member as the file spells it, so "DISABLED" stays in capitals, and counts
  // elements from 0. An annotation key of plain letters follows a dot; one such as a.b/c'd goes in
  // brackets and single quotes, with its own quote escaped. Of two wrong kinds the earlier in the
  // text is reported. A syntax fault outranks both, even further on: in the last case the stray
  // brace is at offset 34, after the bad location.
  ExpectFaults({
      {"string for a flag", R"({"connections": [{"disabled": "true"}]})",
       R"(cannot use a string as a boolean at "connections[0].disabled")"},
      {"number for a flag", R"({"connections": [{}, {"DISABLED": 0}]})",
       R"(cannot use a number as a boolean at "connections[1].DISABLED")"},
      {"number for text", R"({"project_id": 12})",
       R"(cannot use a number as a string at "project_id")"},
      {"boolean for text", R"({"location": true})",
       R"(cannot use a boolean as a string at "location")"},
      {"object for text", R"({"default_conn_type": {}})",
       R"(cannot use an object as a string at "default_conn_type")"},
      {"array for text", R"({"connections": [{"name": ["a"]}]})",
       R"(cannot use an array as a string at "connections[0].name")"},
      {"gitlab member", R"({"connections": [{"gitlab_config": {"host_uri": 1.5}}]})",
       R"(cannot use a number as a string at "connections[0].gitlab_config.host_uri")"},
      {"number annotation", R"({"connections": [{"annotations": {"owner": 1}}]})",
       R"(cannot use a number as a string at "connections[0].annotations.owner")"},
      {"odd annotation key", R"({"connections": [{"annotations": {"a.b/c'd": false}}]})",
       R"(cannot use a boolean as a string at "connections[0].annotations['a.b/c\'d']")"},
      {"object for connections", R"({"connections": {}})",
       R"(cannot use an object as an array at "connections")"},
      {"string element", R"({"connections": ["a"]})",
       R"(cannot use a string as an object at "connections[0]")"},
      {"array element", R"({"connections": [[]]})",
       R"(cannot use an array as an object at "connections[0]")"},
      {"array for annotations", R"({"connections": [{"annotations": []}]})",
       R"(cannot use an array as an object at "connections[0].annotations")"},
      {"string for gitlab_config", R"({"connections": [{"gitlab_config": "x"}]})",
       R"(cannot use a string as an object at "connections[0].gitlab_config")"},
      {"top-level array", "[]", "cannot use an array as an object at the top level"},
      {"top-level string", R"("x")", "cannot use a string as an object at the top level"},
      {"top-level number", "1", "cannot use a number as an object at the top level"},
      {"first fault reported", R"({"location": 1, "project_id": true})",
       R"(cannot use a number as a string at "location")"},
      {"syntax fault wins", R"({"location": 1, "project_id": "p",})",
       "syntax error at byte offset 34: unexpected '}'"},
  });
}

// An annotation key from the file is shown whole past a NUL, escaped, and
// cut with a mark only where it is long.
TEST(ParseConfig, QuotesAnnotationKeysEscapedAndBounded) {
  // The key goes into the text unescaped, so it suits keys that JSON allows as they are. The NUL
  // and ESC case spells its escapes out in its own text.
  auto withKey = [](const std::string& key) {
    return R"({"connections": [{"annotations": {")" + key + R"(": 1}}]})";
  };
  // Ends inside the quoted path: the opening double quote is here, and each message built from it
  // supplies the closing one.
  const std::string at = R"(cannot use a number as a string at "connections[0].annotations)";
  const std::string kBound(platform::kMaxQuotedBytes, 'k');
  const std::string qBound(platform::kMaxQuotedBytes, 'q');
  const std::string huge = withKey(std::string(1 << 20, 'k'));
  // The key would need quoting because of its last character, but the cut removes that character.
  // The shortened key is still shown in brackets and quotes, with the mark inside them.
  const std::string cutBeforeQuote = withKey(std::string(300, 'q') + "'");
  const std::string atBound = withKey(kBound);
  const std::string hugeMessage = at + "['" + kBound + "...']\"";
  const std::string cutMessage = at + "['" + qBound + "...']\"";
  // A key of exactly the bound's length is neither cut nor quoted: it follows a dot like any other
  // plain key.
  const std::string atBoundMessage = at + "." + kBound + "\"";
  ExpectFaults({
      {"NUL and ESC in a key", R"({"connections": [{"annotations": {"ab\u0000\u001b[2Jcd": 1}}]})",
       R"(cannot use a number as a string at "connections[0].annotations['ab\x00\x1b[2Jcd']")"},
      {"a huge plain key", huge, hugeMessage.c_str()},
      {"a long key cut before its quote", cutBeforeQuote, cutMessage.c_str()},
      {"a key of the bound's length is whole", atBound, atBoundMessage.c_str()},
  });
}

TEST(ParseConfig, RejectsSyntaxFaults) {
  using namespace std::string_view_literals;
  // Offsets count bytes from 0. In {"a": 1,} the closing brace is byte 8. A broken number such as
  // - or 1. is reported at the byte after what could be read, while 1e999, well formed but out of
  // range, is reported at its start. In 01 the zero is a complete number, so the 1 after it is the
  // unexpected one. In the last case the two invalid bytes count as two, giving 9; their
  // replacements take six bytes and would have given 13.
  ExpectFaults({
      {"empty", "", "unexpected end of JSON input"},
      {"whitespace only", " \n\t\r ", "unexpected end of JSON input"},
      {"truncated object", R"({"project_id": "p")", "unexpected end of JSON input"},
      {"truncated string", R"({"project_id": "p)", "unexpected end of JSON input"},
      {"truncated list", R"({"connections": [{}, )", "unexpected end of JSON input"},
      {"trailing comma in object", R"({"a": 1,})", "syntax error at byte offset 8: unexpected '}'"},
      {"trailing comma in array", R"({"connections": [{},]})",
       "syntax error at byte offset 20: unexpected ']'"},
      {"line comment", "{\"a\": 1 // note\n}", "syntax error at byte offset 8: invalid literal"},
      {"block comment", "/* c */ {}", "syntax error at byte offset 0: invalid literal"},
      {"second object", "{} {}",
       "syntax error at byte offset 3: unexpected data after the top-level value"},
      {"second word", "{}\nx",
       "syntax error at byte offset 3: unexpected data after the top-level value"},
      {"missing colon", R"({"a" "b"})", "syntax error at byte offset 5: unexpected string"},
      {"missing comma", R"({"a": 1 "b": 2})", "syntax error at byte offset 8: unexpected string"},
      {"number after number", "[1 2]", "syntax error at byte offset 3: unexpected number"},
      {"literal out of place", R"({"a": true false})",
       "syntax error at byte offset 11: unexpected false"},
      {"string with escaped quote out of place", R"({"a" "b\"c\\"})",
       "syntax error at byte offset 5: unexpected string"},
      {"bare word", R"({"a": yes})", "syntax error at byte offset 6: invalid literal"},
      {"capitalised literal", R"({"a": True})", "syntax error at byte offset 6: invalid literal"},
      {"single quotes", R"({'a': 1})", "syntax error at byte offset 1: invalid literal"},
      {"bad number", R"({"a": -})",
       "syntax error at byte offset 7: invalid number; expected digit after '-'"},
      {"leading zero", R"({"a": 01})", "syntax error at byte offset 7: unexpected number"},
      {"no digit after the point", R"({"a": 1.})",
       "syntax error at byte offset 8: invalid number; expected digit after '.'"},
      {"no exponent", R"({"a": 1e})",
       "syntax error at byte offset 8: invalid number; expected '+', '-', or digit after exponent"},
      {"no digit after the exponent sign", R"({"a": 1e+})",
       "syntax error at byte offset 9: invalid number; expected digit after exponent sign"},
      {"cut literal", R"({"a": nul})", "syntax error at byte offset 9: invalid literal"},
      {"huge number", R"({"a": 1e999})", "syntax error at byte offset 6: number out of range"},
      {"bad escape", R"({"a": "\q"})",
       "syntax error at byte offset 8: invalid string: forbidden character after backslash"},
      {"short unicode escape", R"({"a": "\u12G4"})",
       "syntax error at byte offset 11: invalid string: '\\u' must be followed by 4 hex digits"},
      {"raw tab in string", "{\"a\": \"x\ty\"}",
       "syntax error at byte offset 8: invalid string: control character U+0009 (HT) must be "
       "escaped to \\u0009 or \\t"},
      {"raw newline in string", "{\"a\": \"x\ny\"}",
       "syntax error at byte offset 8: invalid string: control character U+000A (LF) must be "
       "escaped to \\u000A or \\n"},
      {"byte order mark", "\xEF\xBB\xBF{}",
       "syntax error at byte offset 0: unexpected byte order mark"},
      {"stray byte before the value", "\xEF{}", "syntax error at byte offset 0: invalid literal"},
      {"nul byte after the value", "{}\0"sv,
       "syntax error at byte offset 2: unexpected data after the top-level value"},
      {"nul byte before the value", "\0{}"sv, "syntax error at byte offset 0: invalid literal"},
      {"nul byte alone", "\0"sv, "syntax error at byte offset 0: invalid literal"},
      {"nul byte in a string", "{\"a\": \"\0\"}"sv,
       "syntax error at byte offset 7: invalid string: control character U+0000 (NUL) must be "
       "escaped to \\u0000"},
      // The offset counts the file's bytes, not the repaired text's.
      {"offset past a repaired byte", "{\"\xFF\xFE\": 1,}",
       "syntax error at byte offset 9: unexpected '}'"},
  });
}

// ---------------------------------------------------------------------------
// Strings

TEST(ParseConfig, ReadsEscapesAndRepairsInvalidUtf8) {
  struct Case {
    const char* name;
    std::string_view json;  // the project_id value as it stands in the file, quotes included
    // A view with its own length, because one expected value has a NUL in the middle.
    std::string_view want;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"html escapes", R"("\u003cb\u003e \u0026 \u003C")", "<b> & <"},
      {"short escapes", R"("\" \\ \/ \b \f \n \r \t")", "\" \\ / \b \f \n \r \t"},
      {"nul escape", R"("a\u0000b")", "a\0b"sv},
      {"surrogate pair", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {"line separator", R"("\u2028")", "\xE2\x80\xA8"},
      {"valid multi-byte kept", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"lone continuation byte", "\"a\x80z\"", "a\xEF\xBF\xBDz"},
      {"invalid lead bytes", "\"\xFF\xC0\xF5\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"truncated sequence, one per byte", "\"\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong slash", "\"\xC0\xAF\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"encoded surrogate", "\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"above U+10FFFF", "\"\xF4\x90\x80\x80\"",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"sequence cut by the closing quote", "\"\xF0\x9F\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"lone high surrogate escape", R"("a\ud800b")",
       "a\xEF\xBF\xBD"
       "b"},
      {"lone low surrogate escape", R"("\udc00")", "\xEF\xBF\xBD"},
      {"high surrogate before a non-surrogate", R"("\uD800\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {"two high surrogates then a low", R"("\ud800\ud83d\ude00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {"escaped backslash before u", R"("\\ud800")", "\\ud800"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's bytes are placed in the object as they are, so invalid ones reach the parser
    // unchanged.
    auto cfg = ParseConfig("{\"project_id\": " + std::string(c.json) + "}");
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->ProjectID, c.want);
  }
}

TEST(ParseConfig, RepairsKeysToo) {
  // A repaired annotation key is kept; a repaired member key matches nothing.
  auto cfg = ParseConfig(
      "{\"connections\": [{\"annotations\": {\"k\xFF\": \"v\"}}], \"location\xFF\": \"x\"}");
  ASSERT_TRUE(cfg) << cfg.error().message();
  // Stops the test before the next line reads the first element.
  ASSERT_EQ(cfg->Connections.size(), 1u);
  EXPECT_EQ(cfg->Connections[0].Annotations, (AnnotationMap{{"k\xEF\xBF\xBD", "v"}}));
  // The repaired key is "location" followed by U+FFFD, which is not the known name, so its "x" is
  // ignored. ParseConfig adds no default, hence "".
  EXPECT_EQ(cfg->Location, "");
}

// ---------------------------------------------------------------------------
// Writing

TEST(EncodeConfig, WritesTheIndentedForm) {
  // Compared byte for byte, so indentation, member order and the absence of a final newline all
  // count.
  EXPECT_EQ(EncodeConfig(ExampleConfig()), kExampleText);
}

// The list of connections and the annotations are left out when they hold nothing. The three
// top-level strings, and the name and flag of an entry, are written even when empty or false.
TEST(EncodeConfig, LeavesOutEmptyMembers) {
  ConnectionConfig emptyAnnotations = Conn("e", true);
  // Present but empty, and yet the expected text has no "annotations" for this entry: on writing
  // it looks the same as an unset map.
  emptyAnnotations.Annotations.emplace();
  ConnectionConfig emptyGitlab = Conn("g");
  // Unlike an empty map, a present gitlab_config is written with its four empty strings, so its
  // presence survives a round trip.
  emptyGitlab.GitlabConfig.emplace();
  struct Case {
    const char* name;
    Config config;
    const char* want;
  };
  const Case cases[] = {
      {"empty record", Config{}, R"({
  "project_id": "",
  "location": "",
  "default_conn_type": ""
})"},
      {"bare entries", Config{"p", "l", "t", {Conn("a"), emptyAnnotations, emptyGitlab}}, R"({
  "project_id": "p",
  "location": "l",
  "default_conn_type": "t",
  "connections": [
    {
      "name": "a",
      "disabled": false
    },
    {
      "name": "e",
      "disabled": true
    },
    {
      "name": "g",
      "disabled": false,
      "gitlab_config": {
        "host_uri": "",
        "webhook_secret_version": "",
        "read_token_version": "",
        "auth_token_version": ""
      }
    }
  ]
})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeConfig(c.config), c.want);
  }
}

TEST(EncodeConfig, EscapesStrings) {
  struct Case {
    const char* name;
    std::string_view value;
    const char* want;  // the quoted form
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"html characters", "a<b&c>d", R"("a\u003cb\u0026c\u003ed")"},
      {"quote and backslash", "say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"short escapes", "\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {"other controls", "\x01\x1f\x0b\0"sv, R"("\u0001\u001f\u000b\u0000")"},
      {"delete and slash kept", "\x7f/", "\"\x7f/\""},
      {"line and paragraph separators", "\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"other non-ASCII kept", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD",
       "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\""},
      {"each invalid byte", "a\xFF\xE2\x82z\xED\xA0\x80",
       R"("a\ufffd\ufffd\ufffdz\ufffd\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.ProjectID = std::string(c.value);
    const std::string text = EncodeConfig(cfg);
    // The search takes in the line break before and the comma and line break after, so text added
    // on either side of the value would fail it.
    const std::string line = std::string("\n  \"project_id\": ") + c.want + ",\n";
    EXPECT_NE(text.find(line), std::string::npos) << text;
  }
}

TEST(EncodeConfig, SortsAndEscapesAnnotationKeys) {
  ConnectionConfig conn = Conn("n");
  // Given out of order on purpose. The expected order is that of the bytes: "B" (42) before "a"
  // (61), "a" before the longer "a<", then "b", and last "é", whose first byte is C3.
  conn.Annotations =
      AnnotationMap{{"b", "1"}, {"a<", "2"}, {"B", "3"}, {"\xC3\xA9", "4"}, {"a", "5"}};
  const std::string text = EncodeConfig(Config{"", "", "", {conn}});
  const std::string want = R"(      "annotations": {
        "B": "3",
        "a": "5",
        "a\u003c": "2",
        "b": "1",
        "é": "4"
      })";
  EXPECT_NE(text.find(want), std::string::npos) << text;
}

// ---------------------------------------------------------------------------
// Saving

class SaveConfigTest : public testing::Test {
 protected:
  // Builds the name only; the file need not exist, as the tests for new and failing saves require.
  std::string Path(const char* name) const { return dir_.path() + "/" + name; }
  // Gives the permission bits without the file type. It returns a value, so it can use EXPECT but
  // not ASSERT; if stat fails, the zeroed struct makes the result 0.
  static mode_t Mode(const std::string& path) {
    struct stat st = {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  // Directory order is unspecified, so results are compared only where one name or none is
  // expected. A test expecting several would have to sort them first.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }
  // The framework makes a new fixture object for each test, so each starts with a directory of its
  // own.
  TempDir dir_;
};

TEST_F(SaveConfigTest, WritesTheIndentedForm) {
  const std::string path = Path("cfg.json");
  ASSERT_TRUE(SaveConfig(ExampleConfig(), path));
  EXPECT_EQ(ReadWholeFile(path), kExampleText);
  EXPECT_EQ(Entries(), std::vector<std::string>{"cfg.json"});  // no temporary left behind
}

TEST_F(SaveConfigTest, RoundTrips) {
  ConnectionConfig odd = Conn("odd<&>\n\"name\"", true);
  // An empty key with an empty value is still an entry, so this map must come back with all three.
  odd.Annotations = AnnotationMap{{"", ""}, {"k\t", "a<b&c"}, {"\xE2\x80\xA8", "\xF0\x9F\x98\x80"}};
  ConnectionConfig emptyAnnotations = Conn("e");
  emptyAnnotations.Annotations.emplace();
  emptyAnnotations.GitlabConfig = GitlabConnectionConfig{"https://gitlab.example", "w", "r", "a"};
  // The empty strings are written as "" and LoadConfig fills them on the way back, so what loads
  // is `defaulted` and not what was saved.
  Config emptyDefaults{"p", "", "", {}};
  Config defaulted{"p", "global", "GITHUB", {}};
  // A copy with the map unset: saving leaves the empty map out, so loading finds none. The GitLab
  // settings must come back unchanged.
  ConnectionConfig noAnnotations = emptyAnnotations;
  noAnnotations.Annotations.reset();
  // The byte FF is not valid UTF-8. It is replaced when written, so the reader gets the value in
  // `repaired` from text that is already valid.
  Config invalidBytes{"a\xFFz", "l", "t", {}};
  Config repaired{"a\xEF\xBF\xBDz", "l", "t", {}};
  struct Case {
    const char* name;
    Config saved;
    Config loaded;
  };
  const Case cases[] = {
      {"example", ExampleConfig(), ExampleConfig()},
      {"escapes", Config{"p", "l", "t", {odd, Conn("odd<&>\n\"name\"")}},
       Config{"p", "l", "t", {odd, Conn("odd<&>\n\"name\"")}}},
      {"empty location and type come back defaulted", emptyDefaults, defaulted},
      {"empty annotations come back absent", Config{"p", "l", "t", {emptyAnnotations}},
       Config{"p", "l", "t", {noAnnotations}}},
      {"invalid bytes come back as U+FFFD", invalidBytes, repaired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path("cfg.json");
    // Saved over the previous case's file, so content left behind by a longer one would spoil the
    // load below.
    ASSERT_TRUE(SaveConfig(c.saved, path));
    auto cfg = LoadConfig(path);
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(*cfg, c.loaded);
  }
  // The writer and the reader treat an invalid byte alike: saved or raw, it loads the same.
  auto raw = LoadConfig(dir_.Write("raw.json",
                                   "{\"project_id\": \"a\xFFz\", \"location\": \"l\", "
                                   "\"default_conn_type\": \"t\"}"));
  ASSERT_TRUE(raw) << raw.error().message();
  EXPECT_EQ(*raw, repaired);
}

TEST_F(SaveConfigTest, OverwritesWholeFileAndKeepsItsMode) {
  // 10001 bytes, far longer than the record saved next, so a save that wrote over the start
  // without shortening the file would leave a tail of x.
  const std::string path = dir_.Write("cfg.json", std::string(10000, 'x') + "\n");
  // Differs from the 0644 a new file gets under the usual mask, so the check at the end can tell a
  // kept mode from a fresh one.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_TRUE(SaveConfig(Config{}, path));
  EXPECT_EQ(ReadWholeFile(path), EncodeConfig(Config{}));
  EXPECT_EQ(Mode(path), 0600u);
}

TEST_F(SaveConfigTest, CreatesWith0644LessTheUmask) {
  // A mask of 022 takes nothing away from 0644; 027 also removes reading by others and gives 0640;
  // 0 shows that the file is still not made writable for group or others.
  for (mode_t mask : {mode_t{022}, mode_t{027}, mode_t{0}}) {
    SCOPED_TRACE(testing::Message() << "umask " << std::oct << mask);
    // The mask belongs to the whole process, so it is changed only around the save.
    const mode_t old = ::umask(mask);
    const std::string path = Path("new.json");
    auto saved = SaveConfig(Config{}, path);
    ::umask(old);
    // Comes after the mask is restored: an ASSERT returns from the test, and before that point it
    // would leave the changed mask to the tests that follow.
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ(Mode(path), 0644u & ~mask);
    // The next round has to create the file again; saving over an existing one would keep its old
    // mode and tell nothing about the mask.
    std::filesystem::remove(path);
  }
}

TEST_F(SaveConfigTest, FailsWithoutTheDirectory) {
  const std::string path = Path("missing/cfg.json");
  auto saved = SaveConfig(ExampleConfig(), path);
  ASSERT_FALSE(saved);
  // The message names the path the caller gave, even though the save could not start.
  EXPECT_EQ(saved.error().message(),
            "failed to write config file: open " + path + ": no such file or directory");
  ASSERT_NE(saved.error().cause(), nullptr);
  EXPECT_EQ(saved.error().cause()->message(), "open " + path + ": no such file or directory");
  // The directory "missing" was not created, and no partial file was left in its parent.
  EXPECT_TRUE(Entries().empty());
}

// ---------------------------------------------------------------------------
// Robustness

// What a successful parse must survive: writing it and reading it back gives
// the same record, except that an empty annotation map is not written.
Config Normalized(Config cfg) {
  // Works on its own copy, since the record is passed by value. An empty gitlab_config is left
  // alone because the writer does keep it.
  for (ConnectionConfig& conn : cfg.Connections) {
    if (conn.Annotations && conn.Annotations->empty()) conn.Annotations.reset();
  }
  return cfg;
}

TEST(ParseConfig, SurvivesMutatedInput) {
  // The seeds already hold repeated lists, null elements, lone surrogates and invalid bytes, so
  // that small edits land near the unusual paths as well as the plain ones.
  const std::string seeds[] = {
      std::string(kExampleText),
      R"({"connections": [{"name": "a", "annotations": {"k": "\u003c\ud800"}}, null],
          "CONNECTIONS": [{}, {"gitlab_config": {"host_uri": "h"}}], "x": [1, {"y": [true]}]})",
      "{\"project_id\": \"\xFF\xE2\x82\", \"location\": null, \"default_conn_type\": \"\\u2028\"}",
  };
  const std::string_view pieces[] = {"{",
                                     "}",
                                     "[",
                                     "]",
                                     ",",
                                     ":",
                                     "\"",
                                     "\\",
                                     "\\u",
                                     "null",
                                     "true",
                                     "1e999",
                                     "-",
                                     "\xFF",
                                     "\xE2\x82",
                                     "\xEF\xBB\xBF",
                                     " ",
                                     "\"annotations\"",
                                     "\"connections\"",
                                     "\"gitlab_config\"",
                                     "\"disabled\"",
                                     "/*"};
  std::mt19937 rng(20240601);  // fixed: the same inputs on every run
  for (int iteration = 0; iteration < 20000; ++iteration) {
    std::string text = seeds[rng() % std::size(seeds)];
    // From 1 to 4 edits, each applied to the result of the one before. They stop early if the text
    // becomes empty, and the empty text is still parsed.
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits && !text.empty(); ++e) {
      // May equal the size, one past the last byte. erase, insert and resize all accept that
      // position, and an insertion there appends; writing to a byte does not, hence the test in
      // case 2.
      const std::size_t at = rng() % (text.size() + 1);
      switch (rng() % 4) {
        case 0:  // delete a run
          // Removes 1 to 8 bytes; a run that would pass the end is cut off there.
          text.erase(at, 1 + rng() % 8);
          break;
        case 1:  // insert a structural piece
          text.insert(at, pieces[rng() % std::size(pieces)]);
          break;
        case 2:  // flip a byte
          if (at < text.size()) text[at] = static_cast<char>(rng() & 0xFF);
          break;
        default:  // truncate
          text.resize(at);
      }
    }
    auto cfg = ParseConfig(text);
    if (!cfg) {
      // Most kinds of damage are allowed to fail; what is required then is an error that says
      // something.
      EXPECT_FALSE(cfg.error().message().empty());
      continue;
    }
    // Uses ParseConfig and not LoadConfig, so no defaults are filled in and empty strings must
    // come back empty.
    auto again = ParseConfig(EncodeConfig(*cfg));
    ASSERT_TRUE(again) << again.error().message() << "\ninput: " << text;
    // Invalid bytes do not upset this comparison, because the first parse has already replaced
    // them in `*cfg`. The input is printed, since the damaged text cannot be told from the seed.
    ASSERT_EQ(*again, Normalized(*cfg)) << "input: " << text;
  }
}

TEST(ParseConfig, HandlesDeepNesting) {
  // Ignored subtrees may nest deeply without harm; a wrong-kind one is still reported.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // 100000 levels, where a parser or a cleanup that called itself once for each level could run
  // out of stack. Repository pages have a depth limit, but here the depth is accepted and the
  // member after it is still read.
  auto ignored = ParseConfig("{\"x\": " + deep + ", \"project_id\": \"p\"}");
  ASSERT_TRUE(ignored) << ignored.error().message();
  EXPECT_EQ(ignored->ProjectID, "p");
  // Here the deep value sits in a known member, so its kind matters: the outermost array is what
  // gets reported, not something inside it.
  auto wrong = ParseConfig("{\"location\": " + deep + "}");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), R"(cannot use an array as a string at "location")");
}

}  // namespace
}  // namespace config
