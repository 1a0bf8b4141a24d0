// The emulator's small helpers, each with one home: files read and written
// safely, the probe that says why a port cannot be listened on, JSON and
// percent encoding, and the escaping of outside text before it is shown.
// Nothing here links the client; the errors are values.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace emulator::util {

// A refusal or failure, in words a user can act on.
using Error = std::string;

// Certificates, keys and credential files are small: more is not one.
inline constexpr std::size_t kMaxCredentialFileBytes = 1 << 20;

enum class Follow { kSymlinks, kNoSymlink };

// The whole of a regular file, at most `maxBytes` long. kNoSymlink refuses a
// symbolic link at `path`, naming it.
std::expected<std::string, Error> ReadFile(const std::string& path, std::size_t maxBytes,
                                           Follow follow = Follow::kSymlinks);

// Writes `content` to a new file beside `path` (created exclusively, never
// through a symbolic link, under a random name) and renames it to `path`,
// so a reader sees the old file or the new one whole. A symbolic link, or
// anything but a regular file, at `path` is refused by name and left as it is.
std::expected<void, Error> WriteFileAtomically(const std::string& path, std::string_view content);

// Removes a file a run of ours left behind: a missing file is fine, a
// symbolic link or anything but a regular file there is refused by name.
std::expected<void, Error> RemoveStaleFile(const std::string& path, std::string_view what);

// Binds and listens on 127.0.0.1:port once and lets go: why the port cannot
// be listened on, in the system's words. The servers only say that they
// failed, so this learns why.
std::expected<void, Error> TryListen(int port);

// Compact JSON; bytes that are not UTF-8 become U+FFFD instead of throwing.
std::string Dump(const nlohmann::json& value);

// Percent-encodes every byte but letters, digits, "-._~" and those of `plain`.
std::string PercentEncode(std::string_view text, std::string_view plain = "");

// Outside text made safe to show, by the client's rule: C0 controls other
// than tab, DEL, C1 controls, U+2028, U+2029, the Bidi_Control and
// Default_Ignorable_Code_Point characters and bytes that are not UTF-8 are
// written as escapes ("\n", "\x1b", "\u202e", "\U000e0001", "\xff").
// Text longer than `limit` bytes is cut (never inside a character) and
// marked with "...".
std::string Escape(std::string_view text, std::size_t limit = 256);

}  // namespace emulator::util
