#include "platform/flags.h"

#include "platform/redact.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace platform {
namespace {

const FlagSpec* findSpec(std::span<const FlagSpec> specs, std::string_view name) {
  for (const FlagSpec& spec : specs) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

std::string_view programName(int argc, char* const* argv) {
  return argc > 0 && argv[0] != nullptr ? std::string_view(argv[0]) : std::string_view();
}

// The argument as a refusal quotes it: up to its first "=" and no further,
// whatever the name, since a refused flag may well have carried a secret.
std::string quotable(std::string_view arg) {
  const std::size_t eq = arg.find('=');
  return std::string(eq == std::string_view::npos ? arg : arg.substr(0, eq + 1));
}

// The whole report goes out before the caller exits, whatever buffering `err` has.
void writeOut(std::FILE* err, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), err);
  std::fflush(err);
}

}  // namespace

const std::string& FlagValues::Get(std::string_view name) const {
  static const std::string kEmpty;
  auto it = values_.find(name);
  return it == values_.end() ? kEmpty : it->second;
}

FlagValues::Position FlagValues::PositionOf(std::string_view name) const {
  auto it = positions_.find(name);
  if (it == positions_.end() || it->second.empty()) return {};
  return it->second.back();
}

std::expected<FlagValues, int> ParseFlags(std::span<const FlagSpec> specs, int argc,
                                          char* const* argv, std::FILE* err) {
  std::string_view program = programName(argc, argv);
  auto reject = [&](const std::string& message) {
    // One line, whatever bytes the argument it quotes holds.
    writeOut(err, Visible(message) + "\n" + FlagUsage(specs, program));
    return std::unexpected<int>(2);
  };

  FlagValues values;
  for (const FlagSpec& spec : specs) values.values_.emplace(spec.name, spec.defaultValue);

  values.firstIgnored_ = argc;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') {  // a word or a lone "-" ends the flags
      values.firstIgnored_ = i;
      break;
    }
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {  // "--" ends the flags and is consumed
        values.firstIgnored_ = i + 1;
        break;
      }
      dashes = 2;
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return reject("bad flag syntax: " + quotable(arg));
    }

    // The name runs to the first '=' after its first character.
    std::size_t eq = name.find('=', 1);
    bool inlineValue = eq != std::string_view::npos;
    if (inlineValue) name = name.substr(0, eq);

    if (findSpec(specs, name) == nullptr) {
      // "-h=1" and "-help=x" are help requests too: the value of a switch-like
      // flag carries no meaning worth rejecting the command line over.
      if (name == "h" || name == "help") {
        writeOut(err, FlagUsage(specs, program));
        return std::unexpected<int>(0);
      }
      return reject("flag provided but not defined: -" + std::string(name));
    }

    FlagValues::Position position;
    if (inlineValue) {
      position = {i, dashes + eq + 1};
    } else {
      if (i + 1 >= argc) return reject("flag needs an argument: -" + std::string(name));
      position = {++i, 0};
    }
    auto slot = values.values_.find(name);
    slot->second.assign(argv[position.argIndex] + position.offset);
    values.positions_[slot->first].push_back(position);
  }
  return values;
}

void BlankFlagValue(const FlagValues& values, std::string_view name, int argc, char** argv) {
  auto it = values.positions_.find(name);
  if (it == values.positions_.end()) return;
  for (const FlagValues::Position& position : it->second) {
    if (position.argIndex < 0 || position.argIndex >= argc) continue;
    char* value = argv[position.argIndex] + position.offset;
    std::memset(value, '\0', std::strlen(value));
  }
}

void BlankIgnoredArguments(const FlagValues& values, int argc, char** argv) {
  for (int i = std::max(values.firstIgnored_, 1); i < argc; ++i) {
    if (argv[i] != nullptr) std::memset(argv[i], '\0', std::strlen(argv[i]));
  }
}

std::string FlagUsage(std::span<const FlagSpec> specs, std::string_view program) {
  std::vector<const FlagSpec*> sorted;
  sorted.reserve(specs.size());
  for (const FlagSpec& spec : specs) sorted.push_back(&spec);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const FlagSpec* a, const FlagSpec* b) { return a->name < b->name; });

  // argv[0] is whatever the caller exec'd with ("exec -a"): outside text.
  std::string out = "Usage of " + Visible(program) + ":\n";
  for (const FlagSpec* spec : sorted) {
    out += "  -";
    out += spec->name;
    out += " string\n    \t";
    out += spec->help;
    if (!spec->defaultValue.empty()) {
      out += " (default \"";
      out += spec->defaultValue;
      out += "\")";
    }
    out += '\n';
  }
  return out;
}

}  // namespace platform
