// Paging. A page token is opaque to clients and bound to the call that
// produced it: the collection and every parameter but page_size (which may
// change between pages) go into a check value, so a token replayed on
// another collection, with another filter or other options is refused, as
// the service refuses it.
#include "emulator/emulator_internal.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>

namespace emulator::internal {

namespace {

// FNV-1a: a check against mix-ups, not a secret; tokens carry no rights.
std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

// What a token is bound to: the collection and the other parameters, sorted.
std::string binding(const ApiCall& call) {
  std::vector<std::string> params;
  for (const auto& [name, value] : call.query) {
    if (name != "pageToken" && name != "pageSize") params.push_back(name + "=" + value);
  }
  std::sort(params.begin(), params.end());
  std::string text = call.target;
  for (const std::string& p : params) text += "\n" + p;
  return text;
}

std::string check(const ApiCall& call, std::size_t offset) {
  char hex[17];
  std::snprintf(
      hex, sizeof hex, "%016llx",
      static_cast<unsigned long long>(fnv1a(binding(call) + "\n" + std::to_string(offset))));
  return hex;
}

}  // namespace

std::string nextToken(const ApiCall& call, std::size_t offset) {
  return base64UrlEncode(std::to_string(offset) + "." + check(call, offset));
}

std::variant<Paging, Reply> readPaging(const ApiCall& call, int defaultSize, int maximum) {
  Paging paging;
  int size = 0;
  if (const std::string* text = formField(call.query, "pageSize");
      text != nullptr && !text->empty()) {
    auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), size);
    if (ec != std::errc() || ptr != text->data() + text->size() || size < 0) {
      return errorReply(400, "invalid page_size");
    }
  }
  if (size == 0) size = defaultSize;
  paging.size = static_cast<std::size_t>(std::max(1, std::min(size, maximum)));

  const std::string* token = formField(call.query, "pageToken");
  if (token == nullptr || token->empty()) return paging;
  auto decoded = base64UrlDecode(*token);
  const std::string text = decoded.value_or("");
  const auto dot = text.find('.');
  std::size_t offset = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + std::min(dot, text.size()), offset);
  if (!decoded || dot == std::string::npos || dot == 0 || ec != std::errc() ||
      ptr != text.data() + dot || offset > (std::size_t{1} << 40)) {
    return errorReply(400, "invalid page_token");
  }
  if (text.substr(dot + 1) != check(call, offset)) {
    return errorReply(400,
                      "invalid page_token: it was issued for another collection or other "
                      "parameters; only page_size may change between pages");
  }
  paging.offset = offset;
  return paging;
}

}  // namespace emulator::internal
