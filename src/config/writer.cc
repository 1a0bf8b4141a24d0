// The configuration's exact written form: two-space indents, members in a
// fixed order, and every string escaped so the file can be pasted into HTML.
#include "config/config.h"
#include "config/utf8_repair.h"
#include "platform/text.h"
#include "platform/utf8.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace config {
namespace {

// Appends `s` as a quoted JSON string. Besides the mandatory escapes, "<", ">",
// "&", U+2028 and U+2029 are escaped so the text can be pasted into HTML or
// JavaScript safely; each byte outside valid UTF-8 becomes its own \ufffd, the
// same way the reader repairs such bytes.
void appendQuoted(std::string& out, std::string_view s) {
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
          platform::AppendHex(out, s.substr(i, 1));
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            platform::AppendHex(out, s.substr(i, 1));
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const std::size_t len = platform::Utf8At(s, i);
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

}  // namespace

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

}  // namespace config
