// What every module that reads or writes JSON with nlohmann::json needs alike.
#pragma once

#include "platform/error.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// "a string", "an object", ...: how a JSON value's kind reads in a message.
const char* JsonKindName(nlohmann::json::value_t kind);

// Compact JSON text, as the library writes it. Bytes that are not UTF-8 come
// out as U+FFFD instead of an exception: command-line text and names from
// files may hold such bytes. Iterative: any depth is safe.
std::string DumpLossy(const nlohmann::json& value);

// What a JSON text from outside (a reply, a credential file, the
// configuration) may hold before it is parsed. Every reply and file the
// program reads nests a handful of levels, so the depth bound lets each walk
// over a parsed value recurse without a stack to fear. The value bound keeps
// a parsed document's memory in proportion to what it means, whatever its
// shape: a text of empty arrays (`[],[],...`) would otherwise parse into a
// tree many times its own size.
inline constexpr std::size_t kMaxJsonDepth = 64;
inline constexpr std::size_t kMaxJsonValues = 1'000'000;

// Scans `text` once, without parsing it: fails when it opens more than
// kMaxJsonDepth arrays and objects inside one another, or holds more than
// kMaxJsonValues values and members. Says nothing of whether it is JSON.
Result<void> CheckJsonBounds(std::string_view text);

}  // namespace platform
