/*
 * Feeds command lines to the flag parser and compares the values, the exit status and the exact
 * text written to the error stream. A successful parse yields values and writes nothing; a failure
 * yields status 0 for help or 2 for a bad command line, with usage text in both cases. The later
 * tests pass the parsed values back together with the same argv, so that secrets and unread
 * arguments can be overwritten with NUL bytes in place. Those checks need the argument storage to
 * stay alive and keep its lengths, which a small owning wrapper provides.
 */
#include "platform/flags.h"

#include "tests/support/capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using platform::FlagSpec;
using platform::FlagValues;
using platform::ParseFlags;
using testing_support::MemStream;

// The tests' own table, in definition order (not sorted), so the usage check
// below also shows the sorting; the program's flags are checked end to end.
constexpr FlagSpec kFlags[] = {
    {"project", "", "Project to work in"},
    {"location", "global", "Where the project lives (e.g., global)"},
    {"name", "", "Name of the thing"},
    {"mode", "fast", "How to go about it"},
    {"token", "", "A secret (optional)"},
};

// The expected text is written out by hand in sorted order, so it does not depend on the code
// under test. A default is shown only when it is not empty: location and mode have one, the other
// three do not.
std::string usageOf(const std::string& program) {
  return "Usage of " + program + ":\n" +
         "  -location string\n"
         "    \tWhere the project lives (e.g., global) (default \"global\")\n"
         "  -mode string\n"
         "    \tHow to go about it (default \"fast\")\n"
         "  -name string\n"
         "    \tName of the thing\n"
         "  -project string\n"
         "    \tProject to work in\n"
         "  -token string\n"
         "    \tA secret (optional)\n";
}

// A writable argv, like the one main receives.
class Argv {
 public:
  Argv(std::string program, const std::vector<std::string>& args) {
    storage_.push_back(std::move(program));
    storage_.insert(storage_.end(), args.begin(), args.end());
    // Pointers are taken only once storage_ is complete. Growing the vector moves the strings, and
    // a short string may keep its characters inside the object, so a pointer taken earlier could
    // dangle.
    for (std::string& s : storage_) pointers_.push_back(s.data());
    // As in main, a null pointer follows the last argument; argc() does not count it.
    pointers_.push_back(nullptr);
  }
  // A copy's pointers_ would still point into the storage of the object it was copied from.
  Argv(const Argv&) = delete;
  Argv& operator=(const Argv&) = delete;

  int argc() const { return static_cast<int>(storage_.size()); }
  char** argv() { return pointers_.data(); }
  // All bytes of argument i, NULs included.
  const std::string& bytes(int i) const { return storage_[static_cast<std::size_t>(i)]; }

 private:
  std::vector<std::string> storage_;
  std::vector<char*> pointers_;
};

// The outcome of one parse: either the values or the exit status, along with everything written to
// the error stream.
struct Parsed {
  std::expected<platform::FlagValues, int> values;
  std::string err;
};

Parsed parse(const std::vector<std::string>& args, std::string program = "connwright") {
  // This argv is destroyed when the function returns, yet callers read the values afterwards, so
  // the values must not point into it.
  Argv argv(std::move(program), args);
  MemStream err;
  auto values = ParseFlags(kFlags, argv.argc(), argv.argv(), err.get());
  return {std::move(values), err.str()};
}

TEST(ParseFlags, ReadsValues) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // Lists only the flags that matter to the case, as name and value pairs; flags left out are
    // not checked.
    std::vector<std::pair<const char*, const char*>> want;
  };
  // A flag written without an equals sign takes the next argument whatever it looks like. With
  // -name -project p, name becomes "-project", and p is then a plain word that ends the flags, so
  // project keeps its empty default.
  const Case cases[] = {
      {"nothing given keeps defaults",
       {},
       {{"project", ""}, {"location", "global"}, {"mode", "fast"}}},
      {"one dash, separate value", {"-project", "p"}, {{"project", "p"}}},
      {"two dashes, separate value", {"--project", "p"}, {{"project", "p"}}},
      {"one dash, equals", {"-project=p"}, {{"project", "p"}}},
      {"two dashes, equals", {"--project=p"}, {{"project", "p"}}},
      {"empty value after equals replaces the default", {"-location="}, {{"location", ""}}},
      {"empty separate value", {"-mode", ""}, {{"mode", ""}}},
      {"value after equals keeps later equals signs", {"-name=a=b"}, {{"name", "a=b"}}},
      {"value after equals may start with one", {"-name==b"}, {{"name", "=b"}}},
      {"separate value with equals", {"-name", "a=b"}, {{"name", "a=b"}}},
      {"separate value that looks like a flag", {"-name", "-x"}, {{"name", "-x"}}},
      {"separate value that is a known flag",
       {"-name", "-project", "p"},
       {{"name", "-project"}, {"project", ""}}},
      {"separate value that is a double dash",
       {"-name", "--", "-project", "p"},
       {{"name", "--"}, {"project", "p"}}},
      {"separate value that is a lone dash", {"-name", "-"}, {{"name", "-"}}},
      {"separate value that asks for help", {"-name", "-h"}, {{"name", "-h"}}},
      {"last value wins",
       {"-name", "a", "--name=b", "-project", "p"},
       {{"name", "b"}, {"project", "p"}}},
      {"a word ends the flags", {"list", "-project", "p"}, {{"project", ""}, {"mode", "fast"}}},
      {"a word after flags ends them",
       {"-name", "n", "list", "-project", "p"},
       {{"name", "n"}, {"project", ""}}},
      {"an empty argument ends the flags", {"", "-project", "p"}, {{"project", ""}}},
      {"a lone dash ends the flags",
       {"-name", "n", "-", "-project", "p"},
       {{"name", "n"}, {"project", ""}}},
      {"a double dash ends the flags", {"--", "-project", "p"}, {{"project", ""}}},
      {"nothing after the end is checked",
       {"-name", "n", "x", "---bad", "-nope", "-h"},
       {{"name", "n"}}},
      {"all five",
       {"-project", "p", "-location=us-central1", "--name", "n", "--mode=slow", "-token", "t"},
       {{"project", "p"},
        {"location", "us-central1"},
        {"name", "n"},
        {"mode", "slow"},
        {"token", "t"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed got = parse(c.args);
    ASSERT_TRUE(got.values) << "status " << got.values.error() << "\n" << got.err;
    for (const auto& [flag, value] : c.want) EXPECT_EQ(got.values->Get(flag), value) << flag;
    // A successful parse stays silent.
    EXPECT_EQ(got.err, "");
  }
}

TEST(ParseFlags, RejectsBadCommandLine) {
  struct Case {
    std::vector<std::string> args;
    const char* line;
  };
  // Parsing stops at the first bad argument, so only one message appears: in the case with
  // -project=p, ---x and -project, the last flag's missing value is not reported. Undefined flags
  // and missing values are named with one dash even if two were typed. Bad syntax is echoed with
  // its own dashes, but only up to and including the first equals sign, so ---name=x=y shows as
  // ---name=.
  const Case cases[] = {
      {{"---x"}, "bad flag syntax: ---x"},
      {{"----"}, "bad flag syntax: ----"},
      {{"-=x"}, "bad flag syntax: -="},
      {{"--=x"}, "bad flag syntax: --="},
      {{"-="}, "bad flag syntax: -="},
      {{"--="}, "bad flag syntax: --="},
      {{"-project=p", "---x", "-project"}, "bad flag syntax: ---x"},
      {{"-bogus", "v"}, "flag provided but not defined: -bogus"},
      {{"--bogus=v"}, "flag provided but not defined: -bogus"},
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"-Project", "p"}, "flag provided but not defined: -Project"},
      {{"-hh"}, "flag provided but not defined: -hh"},
      {{"-bogus", "-h"}, "flag provided but not defined: -bogus"},
      {{"-project", "p", "-nope=1", "---x"}, "flag provided but not defined: -nope"},
      {{"-name"}, "flag needs an argument: -name"},
      {{"--project"}, "flag needs an argument: -project"},
      {{"-project", "p", "-name"}, "flag needs an argument: -name"},
      // The message stays one line: the bytes of a hostile argument show as escapes.
      {{"-he\nlp\x1b[2J"}, "flag provided but not defined: -he\\nlp\\x1b[2J"},
      {{"---\r"}, "bad flag syntax: ---\\r"},
      // No value is quoted, whatever the name: a refused flag may well have
      // been the token, misspelt.
      {{"---token=ya29.canary"}, "bad flag syntax: ---token="},
      {{"-----token=ya29.canary"}, "bad flag syntax: -----token="},
      {{"---TOKEN=ya29.canary=x"}, "bad flag syntax: ---TOKEN="},
      {{"-=token=ya29.canary"}, "bad flag syntax: -="},
      {{"---access_token=ya29.canary"}, "bad flag syntax: ---access_token="},
      {{"---token"}, "bad flag syntax: ---token"},
      {{"---name=x=y"}, "bad flag syntax: ---name="},
      {{"---tokn=ya29.canary"}, "bad flag syntax: ---tokn="},
      {{"-=ya29.canary"}, "bad flag syntax: -="},
      {{"--=ya29.canary"}, "bad flag syntax: --="},
      {{"---\x1b=ya29.canary"}, "bad flag syntax: ---\\x1b="},
      {{"-tokn=ya29.canary"}, "flag provided but not defined: -tokn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Parsed got = parse(c.args);
    ASSERT_FALSE(got.values);
    // Status 2 separates a bad command line from a request for help, which gives 0.
    EXPECT_EQ(got.values.error(), 2);
    EXPECT_EQ(got.err, std::string(c.line) + "\n" + usageOf("connwright"));
  }
}

TEST(ParseFlags, HelpWritesUsage) {
  // Arguments are handled from left to right: -help before -bogus gives help, while the rejection
  // test has -bogus before -h and gets an error. A value attached to the help flag is ignored, so
  // even --help=false prints the usage.
  const std::vector<std::string> cases[] = {
      {"-h"},
      {"-help"},
      {"--h"},
      {"--help"},
      {"-h=1"},
      {"--help=false"},
      {"-help", "-bogus"},  // help comes first, the bad flag is never looked at
      {"-project", "p", "-h"},
  };
  for (const auto& args : cases) {
    std::string joined;
    for (const std::string& a : args) joined += a + " ";
    SCOPED_TRACE(joined);
    Parsed got = parse(args);
    ASSERT_FALSE(got.values);
    // Help also comes back as the error side of the result, since there are no values to go on
    // with; its status of 0 tells the caller that nothing went wrong.
    EXPECT_EQ(got.values.error(), 0);
    EXPECT_EQ(got.err, usageOf("connwright"));
  }
}

TEST(ParseFlags, UsageNamesProgramAsTyped) {
  // The program name is not shortened to its last path component, and an empty name simply leaves
  // nothing between "of " and the colon.
  for (const char* program : {"./bin/cw", "/usr/local/bin/connwright", ""}) {
    SCOPED_TRACE(program);
    Parsed help = parse({"-help"}, program);
    EXPECT_EQ(help.err, usageOf(program));
    Parsed bad = parse({"-x"}, program);
    EXPECT_EQ(bad.err, "flag provided but not defined: -x\n" + usageOf(program));
  }
}

// argv[0] is whatever the caller exec'd with: a title-setting escape or a
// right-to-left override there shows as escapes.
TEST(ParseFlags, UsageShowsHostileProgramNameVisibly) {
  const std::pair<std::string, std::string> cases[] = {
      {"\x1b]0;X\a", "\\x1b]0;X\\x07"},
      {"cw\ntwo", "cw\\ntwo"},
      {"\xe2\x80\xae"
       "cw",
       "\\u202ecw"},
      {"cw\xf3\xa0\x80\x81", "cw\\U000e0001"},
      {"cw\xff", "cw\\xff"},
  };
  for (const auto& [program, shown] : cases) {
    SCOPED_TRACE(shown);
    EXPECT_EQ(parse({"-help"}, program).err, usageOf(shown));
    EXPECT_EQ(parse({"-bogus"}, program).err,
              "flag provided but not defined: -bogus\n" + usageOf(shown));
  }
}

// The built-in help applies only when the table does not define these names. Here both are
// defined, so they take values like other flags and no usage is written.
TEST(ParseFlags, DefinedHelpFlagIsOrdinary) {
  constexpr FlagSpec specs[] = {{"help", "", "topic"}, {"h", "", "short topic"}};
  Argv argv("prog", {"-help", "flags", "-h=x"});
  MemStream err;
  auto values = ParseFlags(specs, argv.argc(), argv.argv(), err.get());
  ASSERT_TRUE(values);
  EXPECT_EQ(values->Get("help"), "flags");
  EXPECT_EQ(values->Get("h"), "x");
  EXPECT_EQ(err.str(), "");
}

TEST(ParseFlags, EmptyArgv) {
  MemStream err;
  // With an argc of 0 there is not even a program name, only the terminating null pointer. Parsing
  // must still succeed and leave the defaults in place.
  char* argv[] = {nullptr};
  auto values = ParseFlags(kFlags, 0, argv, err.get());
  ASSERT_TRUE(values);
  EXPECT_EQ(values->Get("mode"), "fast");
  // Asking for a name that is not in the table gives an empty string, the same as a flag whose
  // value is empty.
  EXPECT_EQ(values->Get("undefined"), "");
}

TEST(FlagUsage, SortsByNameAndQuotesNonEmptyDefaults) {
  // The table begins with project and the expected text with location, so output in definition
  // order would fail here.
  EXPECT_EQ(platform::FlagUsage(kFlags, "./bin/cw"), usageOf("./bin/cw"));
}

TEST(BlankFlagValue, OverwritesEveryValueInPlace) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // argIndex counts from the program name at 0, and offset is where the value starts inside that
    // argument.
    FlagValues::Position last;  // what PositionOf("token") reports
    const char* value;          // what Get("token") reports, before and after
    // Every argument afterwards, '#' standing for a NUL byte.
    std::vector<std::string> after;
  };
  // For -token=s3cret as the third argument the position is {3, 7}, because "-token=" has 7
  // characters; with two dashes the offset is 8. A separate value starts at offset 0 of its own
  // argument. A flag that was not given has index -1, while -token= with nothing after it still
  // has a position, just past the equals sign.
  const Case cases[] = {
      {"separate value",
       {"-token", "s3cret", "-name", "n"},
       {2, 0},
       "s3cret",
       {"-token", "######", "-name", "n"}},
      {"one dash, equals",
       {"-name", "n", "-token=s3cret"},
       {3, 7},
       "s3cret",
       {"-name", "n", "-token=######"}},
      {"two dashes, equals", {"--token=s3cret"}, {1, 8}, "s3cret", {"--token=######"}},
      {"given twice: both blanked, the last one reported",
       {"-token=old", "-name", "n", "--token", "new1"},
       {5, 0},
       "new1",
       {"-token=###", "-name", "n", "--token", "####"}},
      {"empty value", {"-token=", "-name", "n"}, {1, 7}, "", {"-token=", "-name", "n"}},
      {"not given", {"-name", "n"}, {-1, 0}, "", {"-name", "n"}},
      {"after the end of the flags: never read, left alone",
       {"list", "-token", "t"},
       {-1, 0},
       "",
       {"list", "-token", "t"}},
      {"a value that looks like the flag",
       {"-name", "-token", "-token", "x"},
       {4, 0},
       "x",
       {"-name", "-token", "-token", "#"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Argv argv("connwright", c.args);
    MemStream err;
    auto values = ParseFlags(kFlags, argv.argc(), argv.argv(), err.get());
    ASSERT_TRUE(values) << err.str();
    FlagValues::Position position = values->PositionOf("token");
    EXPECT_EQ(position.argIndex, c.last.argIndex);
    EXPECT_EQ(position.offset, c.last.offset);
    EXPECT_EQ(values->Get("token"), c.value);

    platform::BlankFlagValue(*values, "token", argv.argc(), argv.argv());
    // The parsed value must survive the blanking, so the program can still use the token after
    // argv no longer shows it.
    EXPECT_EQ(values->Get("token"), c.value);
    EXPECT_EQ(argv.bytes(0), "connwright");
    // Guards the loop below against a case whose expected list does not match its arguments; the
    // extra one is the program name.
    ASSERT_EQ(argv.argc(), static_cast<int>(c.after.size()) + 1);
    for (std::size_t i = 0; i < c.after.size(); ++i) {
      std::string want = c.after[i];
      // The tables use '#' because a string built from a literal would end at the first NUL. The
      // comparison covers the full stored length, so it also sees bytes behind a NUL.
      std::replace(want.begin(), want.end(), '#', '\0');
      EXPECT_EQ(argv.bytes(static_cast<int>(i + 1)), want) << "argument " << i + 1;
    }
  }
}

// What follows the end of the flags is never read; a token typed after
// "-token=" and a space lands there, so it is blanked too.
TEST(BlankIgnoredArguments, BlanksEverythingAfterTheFlags) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> after;  // '#' stands for a NUL byte
  };
  // The argument that stops the parser is blanked along with the rest when it is a word or a lone
  // dash. A double dash is consumed as the end marker and stays readable, so blanking starts with
  // the argument after it.
  const Case cases[] = {
      {"a word ends the flags",
       {"-token=", "ya29.x", "-name", "n"},
       {"-token=", "######", "#####", "#"}},
      {"a lone dash", {"-name", "n", "-", "ya29"}, {"-name", "n", "#", "####"}},
      {"a double dash is consumed", {"-name", "n", "--", "ya29"}, {"-name", "n", "--", "####"}},
      {"nothing after the flags", {"-name", "n"}, {"-name", "n"}},
      {"a value that looks like a word is read, not ignored", {"-name", "list"}, {"-name", "list"}},
      {"from the first argument", {"list", "-token", "t"}, {"####", "######", "#"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Argv argv("connwright", c.args);
    MemStream err;
    auto values = ParseFlags(kFlags, argv.argc(), argv.argv(), err.get());
    ASSERT_TRUE(values) << err.str();
    // Takes the parsed values because they tell where the flags ended; argv alone cannot show
    // whether "list" was a flag's value or the word that stopped parsing.
    platform::BlankIgnoredArguments(*values, argv.argc(), argv.argv());
    // The program name is left alone even when the very first argument ends the flags.
    EXPECT_EQ(argv.bytes(0), "connwright");
    for (std::size_t i = 0; i < c.after.size(); ++i) {
      std::string want = c.after[i];
      std::replace(want.begin(), want.end(), '#', '\0');
      EXPECT_EQ(argv.bytes(static_cast<int>(i + 1)), want) << "argument " << i + 1;
    }
  }
}

}  // namespace
