// What every module that reads or writes JSON with nlohmann::json needs alike.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace platform {

// "a string", "an object", ...: how a JSON value's kind reads in a message.
const char* JsonKindName(nlohmann::json::value_t kind);

// Compact JSON text. Bytes that are not UTF-8 come out as U+FFFD instead of
// an exception: command-line text and names from files may hold such bytes.
std::string DumpLossy(const nlohmann::json& value);

}  // namespace platform
