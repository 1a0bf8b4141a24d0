// The flag parser, on command lines cut from the input at NUL bytes: it
// accepts or refuses with the right status and messages, and blanking the
// token leaves no byte of it in argv.
#include "fuzz/fuzz_check.h"
#include "platform/flags.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr platform::FlagSpec kFlags[] = {
    {"project", "", "Google Cloud Project ID"},
    {"location", "global", "Location for the connection (e.g., global, us-central1)"},
    {"name", "", "Name for the connection"},
    {"type", "GITHUB", "Type of connection (e.g., GITHUB, GITLAB)"},
    {"action", "create", "Action to perform: create, get, list, delete, create-gitlab"},
    {"config", "", "Path to config file (optional)"},
    {"token", "", "Access token for authentication (optional)"},
};
constexpr std::size_t kMaxArgs = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args{"connwright"};
  for (std::size_t start = 0; start <= input.size() && args.size() < kMaxArgs;) {
    const std::size_t end = std::min(input.find('\0', start), input.size());
    args.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(args.size());

  char* text = nullptr;
  std::size_t textSize = 0;
  std::FILE* err = open_memstream(&text, &textSize);
  if (err == nullptr) return 0;
  auto parsed = platform::ParseFlags(kFlags, argc, argv.data(), err);
  std::fclose(err);
  const std::string messages(text, textSize);
  std::free(text);

  const std::string usage = platform::FlagUsage(kFlags, "connwright");
  if (!parsed) {
    FUZZ_CHECK(parsed.error() == 0 || parsed.error() == 2, messages);
    // A refusal is one line, then the usage; a help request the usage alone.
    FUZZ_CHECK(messages.ends_with(usage), messages);
    const std::string before = messages.substr(0, messages.size() - usage.size());
    FUZZ_CHECK(parsed.error() == 0 ? before.empty() : before.find('\n') == before.size() - 1,
               messages);
    // Nor does it quote a value written after "=", whatever the name and
    // dashes: a refused flag may have been the token, misspelt. The line's
    // own newline is no part of what it quotes.
    const std::string_view line = std::string_view(before).substr(0, before.size() - 1);
    for (const std::string& arg : args) {
      const std::size_t eq = arg.find('=');
      if (eq != std::string::npos && eq + 1 < arg.size()) {
        FUZZ_CHECK(line.find(arg) == std::string_view::npos, before);
      }
    }
    return 0;
  }
  FUZZ_CHECK(messages.empty(), messages);
  const std::string token = parsed->Get("token");
  const auto where = parsed->PositionOf("token");
  platform::BlankFlagValue(*parsed, "token", argc, argv.data());
  FUZZ_CHECK(parsed->Get("token") == token, token);
  if (where.argIndex >= 0) {
    const char* value = argv[static_cast<std::size_t>(where.argIndex)] + where.offset;
    for (std::size_t i = 0; i < token.size(); ++i) FUZZ_CHECK(value[i] == '\0', token);
  }
  return 0;
}
