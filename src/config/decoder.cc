// Reading the configuration: the parser's events decoded straight into the
// records, so that a repeated key, a value of the wrong kind and a syntax
// fault each have one well-defined outcome.
#include "config/config.h"
#include "config/syntax_error.h"
#include "config/utf8_repair.h"
#include "platform/json.h"
#include "platform/redact.h"
#include "platform/text.h"
#include "platform/utf8.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace config {
namespace {

using platform::Error;
using platform::Result;
using Json = nlohmann::json;

// The kind of a value the parser reports; every number is number_float here.
using Kind = Json::value_t;

// Annotation keys are free text; in a message they are quoted unless plain,
// and a long one is cut (platform::kMaxQuotedBytes) and marked.
std::string annotationSegment(std::string_view whole) {
  const std::string_view key = platform::CharPrefix(whole, platform::kMaxQuotedBytes);
  const bool plain = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
  const std::string_view cut = key.size() < whole.size() ? "..." : "";
  if (plain && cut.empty()) return "." + std::string(key);
  std::string out = "['";
  for (char c : key) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\'' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7F) {
      out += "\\x";
      platform::AppendHex(out, std::string_view(&c, 1));
    } else {
      out += c;
    }
  }
  return out + std::string(cut) + "']";
}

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
  // Every member has an initializer, so designated initializers may name any subset.
  Type type = Type::kIgnore;
  std::string path = {};
  Config* config = nullptr;
  std::string* text = nullptr;
  bool* flag = nullptr;
  ConnectionConfig* connection = nullptr;
  AnnotationMap* annotations = nullptr;
  std::string annotationKey = {};

  static Slot Text(std::string* text) { return {.type = Type::kText, .text = text}; }
  static Slot Bool(bool* flag) { return {.type = Type::kBool, .flag = flag}; }
  static Slot Connections(Config* config) { return {.type = Type::kConnections, .config = config}; }
  static Slot Annotations(ConnectionConfig* connection) {
    return {.type = Type::kAnnotations, .connection = connection};
  }
  static Slot Gitlab(ConnectionConfig* connection) {
    return {.type = Type::kGitlab, .connection = connection};
  }
};

// A record's members by key: where the value of each goes.
template <class Record>
struct Member {
  std::string_view key;
  Slot (*bind)(Record&);
};

constexpr Member<Config> kConfigMembers[] = {
    {"project_id", [](Config& c) { return Slot::Text(&c.ProjectID); }},
    {"location", [](Config& c) { return Slot::Text(&c.Location); }},
    {"default_conn_type", [](Config& c) { return Slot::Text(&c.DefaultConnType); }},
    {"connections", [](Config& c) { return Slot::Connections(&c); }},
};
constexpr Member<ConnectionConfig> kConnectionMembers[] = {
    {"name", [](ConnectionConfig& c) { return Slot::Text(&c.Name); }},
    {"disabled", [](ConnectionConfig& c) { return Slot::Bool(&c.Disabled); }},
    {"annotations", [](ConnectionConfig& c) { return Slot::Annotations(&c); }},
    {"gitlab_config", [](ConnectionConfig& c) { return Slot::Gitlab(&c); }},
};
constexpr Member<GitlabConnectionConfig> kGitlabMembers[] = {
    {"host_uri", [](GitlabConnectionConfig& g) { return Slot::Text(&g.HostURI); }},
    {"webhook_secret_version",
     [](GitlabConnectionConfig& g) { return Slot::Text(&g.WebhookSecretVersion); }},
    {"read_token_version",
     [](GitlabConnectionConfig& g) { return Slot::Text(&g.ReadTokenVersion); }},
    {"auth_token_version",
     [](GitlabConnectionConfig& g) { return Slot::Text(&g.AuthTokenVersion); }},
};

// Where the value of `key` goes in `record`: the member whose key equals it,
// else the first whose key matches it regardless of ASCII case, else nowhere.
template <class Record, std::size_t N>
Slot bindMember(const Member<Record> (&members)[N], Record& record, std::string_view key) {
  for (const Member<Record>& member : members) {
    if (member.key == key) return member.bind(record);
  }
  for (const Member<Record>& member : members) {
    if (platform::EqualsIgnoreCase(member.key, key)) return member.bind(record);
  }
  return Slot{};
}

// Receives the parser's events and fills a Config as they arrive. A repeated
// key decodes again over what the earlier one filled, so objects merge and a
// repeated list reuses the earlier elements position by position. The first
// value of a wrong kind is remembered and the rest of the text is still
// parsed, so a syntax fault anywhere takes precedence over it.
class Decoder {
 public:
  Decoder(const internal::RepairedText& input, Config& config) : input_(input) {
    slot_.type = Slot::Type::kTop;
    slot_.config = &config;
  }

  // SAX interface.
  bool null() { return scalar(Kind::null, nullptr, false); }
  bool boolean(bool value) { return scalar(Kind::boolean, nullptr, value); }
  bool number_integer(Json::number_integer_t) { return scalar(Kind::number_float, nullptr, false); }
  bool number_unsigned(Json::number_unsigned_t) {
    return scalar(Kind::number_float, nullptr, false);
  }
  bool number_float(Json::number_float_t, const std::string&) {
    return scalar(Kind::number_float, nullptr, false);
  }
  bool string(std::string& value) { return scalar(Kind::string, &value, false); }
  // Not produced by JSON; were it, it would read as an empty string.
  bool binary(Json::binary_t&) {
    std::string none;
    return scalar(Kind::string, &none, false);
  }
  bool start_object(std::size_t) { return open(Kind::object); }
  bool start_array(std::size_t) { return open(Kind::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& name);
  bool parse_error(std::size_t position, const std::string& lastToken,
                   const nlohmann::detail::exception& ex);

  // The message of the first fault, syntax faults first; empty when none.
  std::string failure() const { return !syntaxError_.empty() ? syntaxError_ : kindError_; }

 private:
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

  const internal::RepairedText& input_;
  Slot slot_;
  std::vector<Frame> frames_;
  std::size_t depth_ = 0;      // nesting of every open container, decoded or not
  std::size_t skipDepth_ = 0;  // nesting inside a value we do not decode
  bool done_ = false;          // the top-level value is complete
  std::string kindError_;
  std::string syntaxError_;
};

Slot Decoder::takeSlot() {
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
  kindError_ = std::string("cannot use ") + platform::JsonKindName(found) + " as " +
               platform::JsonKindName(wanted) + " at " +
               (path.empty() ? std::string("the top level") : "\"" + path + "\"");
}

bool Decoder::key(std::string& name) {
  if (skipDepth_ > 0 || !kindError_.empty() || frames_.empty()) return true;
  const Frame& frame = frames_.back();
  Slot slot;
  switch (frame.type) {
    case Frame::Type::kConfig:
      slot = bindMember(kConfigMembers, *frame.config, name);
      break;
    case Frame::Type::kConnection:
      slot = bindMember(kConnectionMembers, *frame.connection, name);
      break;
    case Frame::Type::kGitlab:
      slot = bindMember(kGitlabMembers, *frame.gitlab, name);
      break;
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
  const bool isNull = kind == Kind::null;
  switch (slot.type) {
    case Slot::Type::kIgnore:
      break;
    case Slot::Type::kTop:
    case Slot::Type::kConnection:
      if (!isNull) wrongKind(kind, Kind::object, slot.path);
      break;
    case Slot::Type::kText:
      if (kind == Kind::string) {
        *slot.text = std::move(*value);
      } else if (!isNull) {
        wrongKind(kind, Kind::string, slot.path);
      }
      break;
    case Slot::Type::kAnnotation:
      if (kind == Kind::string) {
        (*slot.annotations)[slot.annotationKey] = std::move(*value);
      } else if (!isNull) {
        wrongKind(kind, Kind::string, slot.path);
      }
      break;
    case Slot::Type::kBool:
      if (kind == Kind::boolean) {
        *slot.flag = flag;
      } else if (!isNull) {
        wrongKind(kind, Kind::boolean, slot.path);
      }
      break;
    case Slot::Type::kConnections:
      if (isNull) {
        slot.config->Connections.clear();
      } else {
        wrongKind(kind, Kind::array, slot.path);
      }
      break;
    case Slot::Type::kAnnotations:
      if (isNull) {
        slot.connection->Annotations.reset();
      } else {
        wrongKind(kind, Kind::object, slot.path);
      }
      break;
    case Slot::Type::kGitlab:
      if (isNull) {
        slot.connection->GitlabConfig.reset();
      } else {
        wrongKind(kind, Kind::object, slot.path);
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
  Kind wanted = Kind::object;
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
      wanted = Kind::array;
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
      wanted = Kind::string;
      break;
    case Slot::Type::kBool:
      wanted = Kind::boolean;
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

bool Decoder::parse_error(std::size_t position, const std::string&,
                          const nlohmann::detail::exception& ex) {
  // 406: a number beyond the range of a double.
  auto fault = internal::FindSyntaxFault(input_.text, position, /*numberOutOfRange=*/ex.id == 406);
  if (!fault) {
    syntaxError_ = "unexpected end of JSON input";
    return false;
  }
  if (done_) fault->detail = "unexpected data after the top-level value";
  syntaxError_ = "syntax error at byte offset " +
                 std::to_string(input_.OriginalOffset(fault->offset)) + ": " + fault->detail;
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
    const internal::RepairedText input = internal::RepairText(text);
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

}  // namespace config
