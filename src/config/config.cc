#include "config/config.h"

#include "platform/file.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <utility>

namespace config {
namespace {

using platform::Error;
using platform::Result;
using Json = nlohmann::json;

// ---------------------------------------------------------------------------
// UTF-8

// Length of the well-formed UTF-8 sequence that starts at s[i], or 0 when the
// byte there starts none (overlong forms, surrogates and values above
// U+10FFFF are ill-formed).
std::size_t validUtf8Length(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) -> unsigned {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0x100;
  };
  auto in = [](unsigned b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
  const unsigned b0 = at(0);
  if (b0 < 0x80) return 1;
  if (in(b0, 0xC2, 0xDF)) return in(at(1), 0x80, 0xBF) ? 2 : 0;
  unsigned lo = 0x80, hi = 0xBF;
  std::size_t len = 0;
  if (b0 == 0xE0) {
    lo = 0xA0, len = 3;
  } else if (in(b0, 0xE1, 0xEC) || in(b0, 0xEE, 0xEF)) {
    len = 3;
  } else if (b0 == 0xED) {
    hi = 0x9F, len = 3;
  } else if (b0 == 0xF0) {
    lo = 0x90, len = 4;
  } else if (in(b0, 0xF1, 0xF3)) {
    len = 4;
  } else if (b0 == 0xF4) {
    hi = 0x8F, len = 4;
  } else {
    return 0;
  }
  if (!in(at(1), lo, hi)) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if (!in(at(k), 0x80, 0xBF)) return 0;
  }
  return len;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// ---------------------------------------------------------------------------
// Writing

// Appends `s` as a quoted JSON string. Besides the mandatory escapes, "<", ">",
// "&", U+2028 and U+2029 are escaped so the text can be pasted into HTML or
// JavaScript safely; each byte outside valid UTF-8 becomes its own \ufffd, the
// same way the reader repairs such bytes.
void appendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const std::size_t len = validUtf8Length(s, i);
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    const std::string_view seq = s.substr(i, len);
    if (seq == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (seq == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      out += seq;
    }
    i += len;
  }
  out += '"';
}

void appendIndent(std::string& out, int depth) {
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

// Writes one object or array: "{", then each item on its own line one level
// deeper, commas between items, the closing brace on a line at `depth`.
class Container {
 public:
  Container(std::string& out, int depth, char open, char close)
      : out_(out), depth_(depth), close_(close) {
    out_ += open;
  }
  // Starts the next item; returns the depth its own nested containers use.
  int item() {
    out_ += first_ ? "\n" : ",\n";
    first_ = false;
    appendIndent(out_, depth_ + 1);
    return depth_ + 1;
  }
  int member(std::string_view key) {
    int depth = item();
    appendQuoted(out_, key);
    out_ += ": ";
    return depth;
  }
  void text(std::string_view key, std::string_view value) {
    member(key);
    appendQuoted(out_, value);
  }
  void end() {
    if (!first_) {
      out_ += '\n';
      appendIndent(out_, depth_);
    }
    out_ += close_;
  }

 private:
  std::string& out_;
  int depth_;
  char close_;
  bool first_ = true;
};

void appendConnection(std::string& out, int depth, const ConnectionConfig& conn) {
  Container obj(out, depth, '{', '}');
  obj.text("name", conn.Name);
  obj.member("disabled");
  out += conn.Disabled ? "true" : "false";
  if (conn.Annotations && !conn.Annotations->empty()) {
    // std::map iterates its keys in ascending byte order.
    Container map(out, obj.member("annotations"), '{', '}');
    for (const auto& [key, value] : *conn.Annotations) map.text(key, value);
    map.end();
  }
  if (conn.GitlabConfig) {
    const GitlabConnectionConfig& gitlab = *conn.GitlabConfig;
    Container g(out, obj.member("gitlab_config"), '{', '}');
    g.text("host_uri", gitlab.HostURI);
    g.text("webhook_secret_version", gitlab.WebhookSecretVersion);
    g.text("read_token_version", gitlab.ReadTokenVersion);
    g.text("auth_token_version", gitlab.AuthTokenVersion);
    g.end();
  }
  obj.end();
}

// ---------------------------------------------------------------------------
// Reading: repair pass

// Text handed to the parser, and how to map its offsets back to the file.
struct RepairedText {
  std::string text;
  // One entry per byte replaced by the three bytes of U+FFFD, in order.
  struct Replacement {
    std::size_t repaired;  // offset of the replacement in `text`
    std::size_t original;  // offset of the replaced byte in the file
  };
  std::vector<Replacement> replacements;

  std::size_t originalOffset(std::size_t offset) const {
    auto after =
        std::upper_bound(replacements.begin(), replacements.end(), offset,
                         [](std::size_t off, const Replacement& r) { return off < r.repaired; });
    if (after == replacements.begin()) return offset;
    const Replacement& r = *std::prev(after);
    const std::size_t end = r.repaired + kReplacement.size();
    return offset < end ? r.original : r.original + 1 + (offset - end);
  }
};

bool isHex4(std::string_view s, std::size_t i) {
  if (i + 4 > s.size()) return false;
  for (std::size_t k = i; k < i + 4; ++k) {
    const char c = s[k];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

unsigned hex4(std::string_view s, std::size_t i) {
  unsigned v = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    const char c = s[k];
    const unsigned d =
        c <= '9' ? static_cast<unsigned>(c - '0') : static_cast<unsigned>((c | 0x20) - 'a' + 10);
    v = v * 16 + d;
  }
  return v;
}

// The parser rejects ill-formed UTF-8 and unpaired surrogate escapes; we read
// both as U+FFFD instead. Inside strings, each byte outside valid UTF-8 becomes
// one U+FFFD (as the writer encodes it) and each unpaired \uD800-\uDFFF escape
// becomes \ufffd. Outside strings only NUL is touched; the parser judges the rest.
RepairedText repair(std::string_view s) {
  RepairedText r;
  r.text.reserve(s.size());
  bool inString = false;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (!inString) {
      // The parser takes a NUL byte for the end of the input and would accept
      // "{}\0junk"; a byte it rejects keeps the fault at the same offset.
      r.text += c == '\0' ? '\x01' : c;
      inString = c == '"';
      ++i;
      continue;
    }
    if (c == '"') {
      r.text += c;
      inString = false;
      ++i;
    } else if (c == '\\') {
      if (i + 1 < s.size() && s[i + 1] == 'u' && isHex4(s, i + 2)) {
        const unsigned code = hex4(s, i + 2);
        const bool high = code >= 0xD800 && code <= 0xDBFF;
        const bool low = code >= 0xDC00 && code <= 0xDFFF;
        if (high && i + 12 <= s.size() && s[i + 6] == '\\' && s[i + 7] == 'u' && isHex4(s, i + 8) &&
            hex4(s, i + 8) >= 0xDC00 && hex4(s, i + 8) <= 0xDFFF) {
          r.text.append(s.substr(i, 12));
          i += 12;
        } else if (high || low) {
          r.text += "\\ufffd";  // same length, so offsets stay put
          i += 6;
        } else {
          r.text.append(s.substr(i, 6));
          i += 6;
        }
      } else if (i + 1 < s.size() && (s[i + 1] == '"' || s[i + 1] == '\\')) {
        r.text.append(s.substr(i, 2));
        i += 2;
      } else {
        r.text += c;  // a bad escape; the parser reports it
        ++i;
      }
    } else if (static_cast<unsigned char>(c) < 0x80) {
      r.text += c;
      ++i;
    } else if (std::size_t len = validUtf8Length(s, i); len != 0) {
      r.text.append(s.substr(i, len));
      i += len;
    } else {
      r.replacements.push_back({r.text.size(), i});
      r.text += kReplacement;
      ++i;
    }
  }
  return r;
}

// ---------------------------------------------------------------------------
// Reading: decoding events straight into the records

enum class Kind { kNull, kBoolean, kNumber, kString, kObject, kArray };

const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBoolean:
      return "a boolean";
    case Kind::kNumber:
      return "a number";
    case Kind::kString:
      return "a string";
    case Kind::kObject:
      return "an object";
    case Kind::kArray:
      return "an array";
  }
  return "a value";
}

// Annotation keys are free text; in a message they are quoted unless plain.
std::string annotationSegment(std::string_view key) {
  const bool plain = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
  if (plain) return "." + std::string(key);
  std::string out = "['";
  for (char c : key) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\'' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7F) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    } else {
      out += c;
    }
  }
  return out + "']";
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char ch) {
             return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch;
           };
           return lower(x) == lower(y);
         });
}

// Index of the member whose key equals `key`, else of the first whose key
// matches it regardless of ASCII case, else -1.
template <std::size_t N>
int matchKey(const std::string_view (&keys)[N], std::string_view key) {
  for (std::size_t i = 0; i < N; ++i) {
    if (keys[i] == key) return static_cast<int>(i);
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (equalsIgnoringAsciiCase(keys[i], key)) return static_cast<int>(i);
  }
  return -1;
}

constexpr std::string_view kConfigKeys[] = {"project_id", "location", "default_conn_type",
                                            "connections"};
constexpr std::string_view kConnectionKeys[] = {"name", "disabled", "annotations", "gitlab_config"};
constexpr std::string_view kGitlabKeys[] = {"host_uri", "webhook_secret_version",
                                            "read_token_version", "auth_token_version"};

// Receives the parser's events and fills a Config as they arrive. A repeated
// key decodes again over what the earlier one filled, so objects merge and a
// repeated list reuses the earlier elements position by position. The first
// value of a wrong kind is remembered and the rest of the text is still
// parsed, so a syntax fault anywhere takes precedence over it.
class Decoder {
 public:
  Decoder(const RepairedText& input, Config& config) : input_(input) {
    slot_.type = Slot::Type::kTop;
    slot_.config = &config;
  }

  // SAX interface.
  bool null() { return scalar(Kind::kNull, nullptr, false); }
  bool boolean(bool value) { return scalar(Kind::kBoolean, nullptr, value); }
  bool number_integer(Json::number_integer_t) { return scalar(Kind::kNumber, nullptr, false); }
  bool number_unsigned(Json::number_unsigned_t) { return scalar(Kind::kNumber, nullptr, false); }
  bool number_float(Json::number_float_t, const std::string&) {
    return scalar(Kind::kNumber, nullptr, false);
  }
  bool string(std::string& value) { return scalar(Kind::kString, &value, false); }
  bool binary(Json::binary_t&) {
    return scalar(Kind::kString, nullptr, false);
  }  // not produced by JSON
  bool start_object(std::size_t) { return open(Kind::kObject); }
  bool start_array(std::size_t) { return open(Kind::kArray); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& name);
  bool parse_error(std::size_t position, const std::string& lastToken,
                   const nlohmann::detail::exception& ex);

  // The message of the first fault, syntax faults first; empty when none.
  std::string failure() const { return !syntaxError_.empty() ? syntaxError_ : kindError_; }

 private:
  // Where the next value goes.
  struct Slot {
    enum class Type {
      kTop,
      kText,
      kBool,
      kConnections,
      kConnection,
      kAnnotations,
      kAnnotation,
      kGitlab,
      kIgnore
    };
    Type type = Type::kIgnore;
    std::string path;
    Config* config = nullptr;
    std::string* text = nullptr;
    bool* flag = nullptr;
    ConnectionConfig* connection = nullptr;
    AnnotationMap* annotations = nullptr;
    std::string annotationKey;
  };
  // An open object or array whose members or elements we decode.
  struct Frame {
    enum class Type { kConfig, kConnection, kAnnotations, kGitlab, kConnectionList };
    Type type = Type::kConfig;
    std::string path;
    Config* config = nullptr;
    ConnectionConfig* connection = nullptr;
    AnnotationMap* annotations = nullptr;
    GitlabConnectionConfig* gitlab = nullptr;
    std::vector<ConnectionConfig>* list = nullptr;
    std::size_t next = 0;  // elements of `list` seen so far
  };

  bool scalar(Kind kind, std::string* value, bool flag);
  bool open(Kind kind);
  bool close();
  Slot takeSlot();
  void valueDone() {
    if (depth_ == 0) done_ = true;
  }
  void wrongKind(Kind found, Kind wanted, const std::string& path);
  std::string memberPath(std::string_view key) const {
    const std::string& parent = frames_.back().path;
    return parent.empty() ? std::string(key) : parent + "." + std::string(key);
  }

  const RepairedText& input_;
  Slot slot_;
  std::vector<Frame> frames_;
  std::size_t depth_ = 0;      // nesting of every open container, decoded or not
  std::size_t skipDepth_ = 0;  // nesting inside a value we do not decode
  bool done_ = false;          // the top-level value is complete
  std::string kindError_;
  std::string syntaxError_;
};

Decoder::Slot Decoder::takeSlot() {
  if (!frames_.empty() && frames_.back().type == Frame::Type::kConnectionList) {
    Frame& list = frames_.back();
    const std::size_t index = list.next++;
    if (index == list.list->size()) list.list->emplace_back();
    Slot slot;
    slot.type = Slot::Type::kConnection;
    slot.path = list.path + "[" + std::to_string(index) + "]";
    slot.connection = &(*list.list)[index];
    return slot;
  }
  return std::exchange(slot_, Slot{});
}

void Decoder::wrongKind(Kind found, Kind wanted, const std::string& path) {
  if (!kindError_.empty()) return;
  kindError_ = std::string("cannot use ") + kindName(found) + " as " + kindName(wanted) + " at " +
               (path.empty() ? std::string("the top level") : "\"" + path + "\"");
}

bool Decoder::key(std::string& name) {
  if (skipDepth_ > 0 || !kindError_.empty() || frames_.empty()) return true;
  const Frame& frame = frames_.back();
  Slot slot;
  switch (frame.type) {
    case Frame::Type::kConfig: {
      Config& c = *frame.config;
      const int index = matchKey(kConfigKeys, name);
      if (index >= 0 && index < 3) {
        slot.type = Slot::Type::kText;
        slot.text = index == 0 ? &c.ProjectID : index == 1 ? &c.Location : &c.DefaultConnType;
      } else if (index == 3) {
        slot.type = Slot::Type::kConnections;
        slot.config = &c;
      }
      break;
    }
    case Frame::Type::kConnection: {
      ConnectionConfig& conn = *frame.connection;
      switch (matchKey(kConnectionKeys, name)) {
        case 0:
          slot.type = Slot::Type::kText, slot.text = &conn.Name;
          break;
        case 1:
          slot.type = Slot::Type::kBool, slot.flag = &conn.Disabled;
          break;
        case 2:
          slot.type = Slot::Type::kAnnotations, slot.connection = &conn;
          break;
        case 3:
          slot.type = Slot::Type::kGitlab, slot.connection = &conn;
          break;
        default:
          break;
      }
      break;
    }
    case Frame::Type::kGitlab: {
      GitlabConnectionConfig& g = *frame.gitlab;
      std::string* members[] = {&g.HostURI, &g.WebhookSecretVersion, &g.ReadTokenVersion,
                                &g.AuthTokenVersion};
      if (const int index = matchKey(kGitlabKeys, name); index >= 0) {
        slot.type = Slot::Type::kText;
        slot.text = members[index];
      }
      break;
    }
    case Frame::Type::kAnnotations:
      slot.type = Slot::Type::kAnnotation;
      slot.annotations = frame.annotations;
      slot.path = frame.path + annotationSegment(name);
      slot.annotationKey = name;
      slot_ = std::move(slot);
      return true;
    case Frame::Type::kConnectionList:
      break;  // arrays have no keys
  }
  if (slot.type != Slot::Type::kIgnore) slot.path = memberPath(name);
  slot_ = std::move(slot);
  return true;
}

bool Decoder::scalar(Kind kind, std::string* value, bool flag) {
  if (skipDepth_ > 0 || !kindError_.empty()) {
    valueDone();
    return true;
  }
  Slot slot = takeSlot();
  valueDone();
  // null leaves a text or flag as it was, a connection element as it stood at
  // its position, and makes a list or a nested record empty or absent.
  const bool isNull = kind == Kind::kNull;
  switch (slot.type) {
    case Slot::Type::kIgnore:
      break;
    case Slot::Type::kTop:
    case Slot::Type::kConnection:
      if (!isNull) wrongKind(kind, Kind::kObject, slot.path);
      break;
    case Slot::Type::kText:
      if (kind == Kind::kString) {
        *slot.text = std::move(*value);
      } else if (!isNull) {
        wrongKind(kind, Kind::kString, slot.path);
      }
      break;
    case Slot::Type::kAnnotation:
      if (kind == Kind::kString) {
        (*slot.annotations)[slot.annotationKey] = std::move(*value);
      } else if (!isNull) {
        wrongKind(kind, Kind::kString, slot.path);
      }
      break;
    case Slot::Type::kBool:
      if (kind == Kind::kBoolean) {
        *slot.flag = flag;
      } else if (!isNull) {
        wrongKind(kind, Kind::kBoolean, slot.path);
      }
      break;
    case Slot::Type::kConnections:
      if (isNull) {
        slot.config->Connections.clear();
      } else {
        wrongKind(kind, Kind::kArray, slot.path);
      }
      break;
    case Slot::Type::kAnnotations:
      if (isNull) {
        slot.connection->Annotations.reset();
      } else {
        wrongKind(kind, Kind::kObject, slot.path);
      }
      break;
    case Slot::Type::kGitlab:
      if (isNull) {
        slot.connection->GitlabConfig.reset();
      } else {
        wrongKind(kind, Kind::kObject, slot.path);
      }
      break;
  }
  return true;
}

bool Decoder::open(Kind kind) {
  ++depth_;
  if (skipDepth_ > 0 || !kindError_.empty()) {
    ++skipDepth_;
    return true;
  }
  Slot slot = takeSlot();
  Frame frame;
  Kind wanted = Kind::kObject;
  switch (slot.type) {
    case Slot::Type::kIgnore:
      ++skipDepth_;
      return true;
    case Slot::Type::kTop:
      frame.type = Frame::Type::kConfig;
      frame.config = slot.config;
      break;
    case Slot::Type::kConnection:
      frame.type = Frame::Type::kConnection;
      frame.connection = slot.connection;
      break;
    case Slot::Type::kConnections:
      wanted = Kind::kArray;
      frame.type = Frame::Type::kConnectionList;
      frame.list = &slot.config->Connections;
      break;
    case Slot::Type::kAnnotations:
      frame.type = Frame::Type::kAnnotations;
      frame.connection = slot.connection;
      break;
    case Slot::Type::kGitlab:
      frame.type = Frame::Type::kGitlab;
      frame.connection = slot.connection;
      break;
    case Slot::Type::kText:
    case Slot::Type::kAnnotation:
      wanted = Kind::kString;
      break;
    case Slot::Type::kBool:
      wanted = Kind::kBoolean;
      break;
  }
  if (kind != wanted) {
    wrongKind(kind, wanted, slot.path);
    ++skipDepth_;
    return true;
  }
  // Nested records are created on first sight and merged into after that.
  if (frame.type == Frame::Type::kAnnotations) {
    auto& annotations = frame.connection->Annotations;
    if (!annotations) annotations.emplace();
    frame.annotations = &*annotations;
  } else if (frame.type == Frame::Type::kGitlab) {
    auto& gitlab = frame.connection->GitlabConfig;
    if (!gitlab) gitlab.emplace();
    frame.gitlab = &*gitlab;
  }
  frame.path = std::move(slot.path);
  frames_.push_back(std::move(frame));
  return true;
}

bool Decoder::close() {
  if (depth_ > 0) --depth_;
  if (skipDepth_ > 0) {
    --skipDepth_;
  } else if (!frames_.empty()) {
    Frame& frame = frames_.back();
    // A list decoded over an earlier one ends with the later length.
    if (frame.type == Frame::Type::kConnectionList) frame.list->resize(frame.next);
    frames_.pop_back();
  }
  valueDone();
  return true;
}

// Start of the complete token that ends at `end` (exclusive) in `text`.
std::size_t tokenStart(std::string_view text, std::size_t end) {
  if (end == 0 || end > text.size()) return end == 0 ? 0 : end - 1;
  const char last = text[end - 1];
  if (last == '"' && end >= 2) {
    // Inside a well-formed string every quote is escaped, so the nearest quote
    // behind an even run of backslashes opens it.
    for (std::size_t j = end - 1; j-- > 0;) {
      if (text[j] != '"') continue;
      std::size_t slashes = 0;
      while (slashes < j && text[j - 1 - slashes] == '\\') ++slashes;
      if (slashes % 2 == 0) return j;
    }
    return end - 1;
  }
  std::size_t start = end - 1;
  auto wordChar = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' ||
           c == '-' || c == '.';
  };
  if (wordChar(last)) {
    while (start > 0 && wordChar(text[start - 1])) --start;
  }
  return start;
}

std::string describeToken(std::string_view token) {
  if (token.empty()) return "input";
  const char c = token.front();
  if (c == '"') return "string";
  if (c == '-' || (c >= '0' && c <= '9')) return "number";
  if (token.size() == 1) return "'" + std::string(token) + "'";
  return std::string(token);  // true, false or null
}

bool Decoder::parse_error(std::size_t position, const std::string&,
                          const nlohmann::detail::exception& ex) {
  const std::string_view text = input_.text;
  // The position counts the bytes read, including an attempt past the end.
  if (position > text.size()) {
    syntaxError_ = "unexpected end of JSON input";
    return false;
  }
  const std::string what = ex.what();
  constexpr std::string_view kLastRead = "; last read: '";
  const std::size_t lastRead = what.find(kLastRead);
  std::string detail;
  std::size_t offset = position == 0 ? 0 : position - 1;
  if (lastRead != std::string::npos) {
    // The lexer gave up on a malformed token, at the byte it read last.
    const std::size_t dash = what.find(" - ");
    detail = dash != std::string::npos && dash < lastRead
                 ? what.substr(dash + 3, lastRead - dash - 3)
                 : std::string("invalid token");
  } else {
    // A well-formed token in the wrong place.
    offset = tokenStart(text, position);
    const std::string token(text.substr(offset, position - offset));
    detail = ex.id == 406 ? "number out of range" : "unexpected " + describeToken(token);
  }
  if (done_) detail = "unexpected data after the top-level value";
  syntaxError_ = "syntax error at byte offset " + std::to_string(input_.originalOffset(offset)) +
                 ": " + detail;
  return false;
}

// Decodes `text` into `config`; returns the parser's message on failure.
std::string decode(std::string_view text, Config& config) {
  try {
    // The parser would skip a byte order mark silently; the file must hold
    // nothing but whitespace around its one value.
    if (!text.empty() && static_cast<unsigned char>(text.front()) == 0xEF) {
      return text.starts_with("\xEF\xBB\xBF")
                 ? "syntax error at byte offset 0: unexpected byte order mark"
                 : "syntax error at byte offset 0: invalid literal";
    }
    const RepairedText input = repair(text);
    Decoder decoder(input, config);
    const bool ok = Json::sax_parse(input.text, &decoder, Json::input_format_t::json,
                                    /*strict=*/true, /*ignore_comments=*/false);
    std::string failure = decoder.failure();
    if (!ok && failure.empty()) failure = "cannot parse the text";
    return failure;
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::exception& ex) {
    return std::string("cannot parse the text: ") + ex.what();
  }
}

}  // namespace

Result<Config> ParseConfig(std::string_view text) {
  Config config;
  if (std::string failure = decode(text, config); !failure.empty()) {
    return Error(std::move(failure));
  }
  return config;
}

std::string EncodeConfig(const Config& config) {
  std::string out;
  Container top(out, 0, '{', '}');
  top.text("project_id", config.ProjectID);
  top.text("location", config.Location);
  top.text("default_conn_type", config.DefaultConnType);
  if (!config.Connections.empty()) {
    Container list(out, top.member("connections"), '[', ']');
    for (const ConnectionConfig& conn : config.Connections)
      appendConnection(out, list.item(), conn);
    list.end();
  }
  top.end();
  return out;
}

Result<Config> LoadConfig(const std::string& path) {
  auto text = platform::ReadFile(path);
  if (!text) return Error::Wrap("failed to read config file", std::move(text).error());
  auto config = ParseConfig(*text);
  if (!config) return Error::Wrap("failed to parse config file", std::move(config).error());
  if (config->Location.empty()) config->Location = "global";
  if (config->DefaultConnType.empty()) config->DefaultConnType = "GITHUB";
  return config;
}

// Encoding cannot fail (every string is written, invalid bytes included), so
// there is no "failed to marshal config" path.
Result<void> SaveConfig(const Config& config, const std::string& path) {
  if (auto written = platform::WriteFileAtomic(path, EncodeConfig(config)); !written) {
    return Error::Wrap("failed to write config file", std::move(written).error());
  }
  return {};
}

}  // namespace config
