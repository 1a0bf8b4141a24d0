#include "cloudbuild/connection.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloudbuild/connection_internal.h"
#include "platform/log.h"

namespace cloudbuild {

using nlohmann::json;
using platform::Error;
using platform::Print;

namespace {

// Reads a page from the parser's events, with the results and messages that
// decoding the parsed document through JsonFields would give: the last of
// repeated members wins, null reads as absent, other members are skipped at
// any depth, and a value of the wrong kind is reported only after the whole
// text has parsed, so that a syntax fault anywhere wins over it. Building the
// document cost more than everything else in a long listing.
//
// Repositories are appended to `out` as they come, so after a fault `out`
// holds part of the page: the listing that owns it then fails as a whole.
class PageReader {
 public:
  explicit PageReader(std::vector<Repository>& out) : out_(out), base_(out.size()) {}

  // SAX interface.
  bool null() { return scalar(json::value_t::null); }
  bool boolean(bool) { return scalar(json::value_t::boolean); }
  bool number_integer(json::number_integer_t) { return scalar(json::value_t::number_integer); }
  bool number_unsigned(json::number_unsigned_t) { return scalar(json::value_t::number_unsigned); }
  bool number_float(json::number_float_t, const std::string&) {
    return scalar(json::value_t::number_float);
  }
  bool string(std::string& value) { return scalar(json::value_t::string, value); }
  bool binary(json::binary_t&) { return scalar(json::value_t::binary); }
  bool start_object(std::size_t) { return open(json::value_t::object); }
  bool start_array(std::size_t) { return open(json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& name) { return member(name); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  // The same events, for scanPlainJson. `text` is a string's value, empty for
  // other kinds.
  bool scalar(json::value_t kind, std::string_view text = {});
  bool open(json::value_t kind);
  bool close();
  bool member(std::string_view name);

  // After a successful parse, in the order a document is decoded (a report
  // of the list may come between them): how many repositories the page
  // listed, none without a list; then the next page's token, empty on the last.
  Result<std::optional<std::size_t>> repositories() const;
  Result<std::string> nextPageToken();

 private:
  enum class Place { kTop, kPage, kList, kRepository };
  enum class Member { kOther, kRepositories, kNextPageToken, kName, kRemoteUri };

  void pageMember(json::value_t kind, std::string_view text);
  void repositoryMember(json::value_t kind, std::string_view text);
  // An element of the list that is not a repository we read.
  void otherElement(json::value_t kind);
  void endRepository();

  std::vector<Repository>& out_;
  const std::size_t base_;  // out_'s size before this page
  Place place_ = Place::kTop;
  Member member_ = Member::kOther;  // of the value that comes next
  std::size_t skipped_ = 0;         // open containers inside a value we skip
  json::value_t pageKind_ = json::value_t::discarded;
  // The kind of the last value of each member we read; null also when absent.
  json::value_t listKind_ = json::value_t::null;
  json::value_t tokenKind_ = json::value_t::null;
  json::value_t nameKind_ = json::value_t::null;
  json::value_t uriKind_ = json::value_t::null;
  std::string token_;
  std::size_t index_ = 0;  // elements of the list seen so far
  std::string listError_;  // the first bad element's; the rest are not looked at
  Repository repository_;  // the one being read
};

bool PageReader::member(std::string_view name) {
  if (skipped_ > 0) return true;
  if (place_ == Place::kPage) {
    member_ = name == "repositories"    ? Member::kRepositories
              : name == "nextPageToken" ? Member::kNextPageToken
                                        : Member::kOther;
  } else {
    member_ = name == "name"        ? Member::kName
              : name == "remoteUri" ? Member::kRemoteUri
                                    : Member::kOther;
  }
  return true;
}

bool PageReader::scalar(json::value_t kind, std::string_view text) {
  if (skipped_ > 0) return true;
  switch (place_) {
    case Place::kTop: pageKind_ = kind; break;
    case Place::kPage: pageMember(kind, text); break;
    case Place::kList: otherElement(kind); break;
    case Place::kRepository: repositoryMember(kind, text); break;
  }
  return true;
}

bool PageReader::open(json::value_t kind) {
  if (skipped_ > 0) {
    ++skipped_;
    return true;
  }
  switch (place_) {
    case Place::kTop:
      pageKind_ = kind;
      if (kind == json::value_t::object) {
        place_ = Place::kPage;
        return true;
      }
      break;
    case Place::kPage:
      pageMember(kind, {});
      if (member_ == Member::kRepositories && kind == json::value_t::array) {
        place_ = Place::kList;
        return true;
      }
      break;
    case Place::kList:
      if (kind == json::value_t::object && listError_.empty()) {
        repository_ = Repository();
        nameKind_ = uriKind_ = json::value_t::null;
        place_ = Place::kRepository;
        return true;
      }
      otherElement(kind);
      break;
    case Place::kRepository: repositoryMember(kind, {}); break;
  }
  skipped_ = 1;
  return true;
}

bool PageReader::close() {
  if (skipped_ > 0) {
    --skipped_;
    return true;
  }
  switch (place_) {
    case Place::kTop: break;  // the parser balances containers: not reached
    case Place::kPage: place_ = Place::kTop; break;
    case Place::kList: place_ = Place::kPage; break;
    case Place::kRepository:
      endRepository();
      place_ = Place::kList;
      break;
  }
  return true;
}

void PageReader::pageMember(json::value_t kind, std::string_view text) {
  switch (member_) {
    case Member::kRepositories:
      // A repeated list replaces the earlier one.
      listKind_ = kind;
      out_.erase(out_.begin() + static_cast<std::ptrdiff_t>(base_), out_.end());
      index_ = 0;
      listError_.clear();
      break;
    case Member::kNextPageToken:
      tokenKind_ = kind;
      token_ = text;
      break;
    default: break;
  }
}

void PageReader::repositoryMember(json::value_t kind, std::string_view text) {
  switch (member_) {
    case Member::kName:
      nameKind_ = kind;
      repository_.name = text;
      break;
    case Member::kRemoteUri:
      uriKind_ = kind;
      repository_.remoteUri = text;
      break;
    default: break;
  }
}

void PageReader::otherElement(json::value_t kind) {
  if (listError_.empty() && kind != json::value_t::object) {
    listError_ = platform::Sprintf("decode reply: repositories[%zu] is %s, not an object", index_,
                                   kindName(kind));
  }
  ++index_;
}

void PageReader::endRepository() {
  auto wrong = [](json::value_t kind) {
    return kind != json::value_t::null && kind != json::value_t::string;
  };
  // The label is built only for an error: most pages have none.
  if (wrong(nameKind_)) {
    listError_ = platform::Sprintf("decode reply: repositories[%zu].name is %s, not a string",
                                   index_, kindName(nameKind_));
  } else if (wrong(uriKind_)) {
    listError_ = platform::Sprintf("decode reply: repositories[%zu].remoteUri is %s, not a string",
                                   index_, kindName(uriKind_));
  } else {
    out_.push_back(std::move(repository_));
  }
  ++index_;
}

Result<std::optional<std::size_t>> PageReader::repositories() const {
  if (pageKind_ != json::value_t::object) return Error("decode reply: the page is not an object");
  if (listKind_ == json::value_t::null) return std::optional<std::size_t>();
  if (listKind_ != json::value_t::array) {
    return Error(platform::Sprintf("decode reply: page.repositories is %s, not an array",
                                   kindName(listKind_)));
  }
  if (!listError_.empty()) return Error(listError_);
  return std::optional<std::size_t>(out_.size() - base_);
}

Result<std::string> PageReader::nextPageToken() {
  if (tokenKind_ != json::value_t::null && tokenKind_ != json::value_t::string) {
    return Error(platform::Sprintf("decode reply: page.nextPageToken is %s, not a string",
                                   kindName(tokenKind_)));
  }
  return std::move(token_);
}

// Feeds `reader` the events the full parser would, as long as the text keeps
// to what listings hold: objects, arrays, true, false, null and strings of
// printable ASCII without escapes. At anything else (a number, an escape,
// another byte, a syntax fault) it returns false, the reader having seen part
// of the text; the full parser then reads it all again and has the last word
// on what is valid. The full parser's lexer costs some 75 instructions a byte,
// which made most of a long listing's time.
bool scanPlainJson(std::string_view text, PageReader& reader) {
  const char* p = text.data();
  const char* const end = p + text.size();
  auto skipSpace = [&] {
    while (p != end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
  };
  auto plain = [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte < 0x7F && c != '"' && c != '\\';
  };
  auto string = [&](std::string_view& value) {
    if (p == end || *p != '"') return false;
    const char* start = ++p;
    while (p != end && plain(*p)) ++p;
    if (p == end || *p != '"') return false;
    value = std::string_view(start, static_cast<std::size_t>(p - start));
    ++p;
    return true;
  };
  auto word = [&](std::string_view expected) {
    if (static_cast<std::size_t>(end - p) < expected.size()) return false;
    if (std::string_view(p, expected.size()) != expected) return false;
    p += expected.size();
    return true;
  };
  auto key = [&] {
    std::string_view name;
    skipSpace();
    if (!string(name)) return false;
    skipSpace();
    if (p == end || *p != ':') return false;
    ++p;
    return reader.member(name);
  };

  std::string closers;  // of the containers still open, innermost last
  for (;;) {
    // A value.
    skipSpace();
    if (p == end) return false;
    std::string_view value;
    switch (*p) {
      case '"':
        if (!string(value)) return false;
        reader.scalar(json::value_t::string, value);
        break;
      case '{':
      case '[': {
        const bool object = *p++ == '{';
        const char closer = object ? '}' : ']';
        reader.open(object ? json::value_t::object : json::value_t::array);
        skipSpace();
        if (p != end && *p == closer) {
          ++p;
          reader.close();
          break;
        }
        closers.push_back(closer);
        if (object && !key()) return false;
        continue;  // to the first member or element
      }
      case 't':
        if (!word("true")) return false;
        reader.scalar(json::value_t::boolean);
        break;
      case 'f':
        if (!word("false")) return false;
        reader.scalar(json::value_t::boolean);
        break;
      case 'n':
        if (!word("null")) return false;
        reader.scalar(json::value_t::null);
        break;
      default:
        return false;
    }
    // After a value: the end of the text, or closers up to a comma.
    for (;;) {
      skipSpace();
      if (closers.empty()) return p == end;
      if (p == end) return false;
      if (*p == ',') {
        ++p;
        if (closers.back() == '}' && !key()) return false;
        break;
      }
      if (*p != closers.back()) return false;
      ++p;
      closers.pop_back();
      reader.close();
    }
  }
}

// Reads a page into `out` as PageReader does, with the quick scan where the
// text allows it.
Result<PageReader> readPage(const platform::HttpResponse& reply, std::vector<Repository>& out) {
  const auto before = static_cast<std::ptrdiff_t>(out.size());
  PageReader quick(out);
  if (scanPlainJson(reply.body, quick)) return quick;
  out.erase(out.begin() + before, out.end());
  PageReader full(out);
  if (!json::sax_parse(reply.body, &full)) return notJsonError(reply);
  return full;
}

}  // namespace

Result<std::vector<Repository>> Client::ListLinkableRepositories(const std::string& projectID,
                                                                 const std::string& location,
                                                                 const std::string& connectionName,
                                                                 std::FILE* out) const {
  const std::string fullConnectionName = connectionResourceName(projectID, location, connectionName);
  Print(out, {"Fetching linkable repositories for connection: ", fullConnectionName, "\n"});
  std::vector<Repository> allRepositories;
  const std::string path =
      connectionPath(projectID, location, connectionName) + ":fetchLinkableRepositories";
  Service::Query query = {{"pageSize", "100"}};
  Print(out, {"Starting to fetch repositories - this may take a moment...\n"});

  // One deadline covers every page (and any token fetch), so a slow first
  // page leaves less time for the rest and an endless chain of pages ends.
  const platform::Context ctx = platform::Context::WithTimeout(service->options.listReposTimeout);
  auto fetchAll = [&]() -> Result<void> {
    for (;;) {
      auto reply = service->Send("GET", path, query, std::nullopt, ctx);
      if (!reply) return std::move(reply).error();
      // The whole page is decoded before it is reported, so a bad record
      // never follows a "Received" line.
      auto page = readPage(*reply, allRepositories);
      if (!page) return std::move(page).error();
      auto received = page->repositories();
      if (!received) return std::move(received).error();
      if (*received) {
        Print(out, {platform::Piece::Own(
                        platform::Sprintf("Received %zu repositories in this page\n", **received))});
      }
      auto next = page->nextPageToken();
      if (!next) return std::move(next).error();
      if (next->empty()) return {};
      query = {{"pageSize", "100"}, {"pageToken", std::move(*next)}};
    }
  };
  if (auto ok = fetchAll(); !ok) {
    return platform::Error::Wrap("error fetching linkable repositories", std::move(ok).error());
  }

  Print(out, {platform::Piece::Own(platform::Sprintf("Total linkable repositories found: %zu\n",
                                                     allRepositories.size()))});
  if (allRepositories.empty()) {
    Print(out, {"No linkable repositories returned from API. This could be due to:\n"
                "- No repositories exist in the connected GitLab/GitHub account\n"
                "- Authentication/permission issues with the access token\n"
                "- Repository visibility settings in GitLab might be restricted\n"
                "- The repositories haven't been properly indexed by Cloud Build yet\n"
                "\nTry the following troubleshooting steps:\n"
                "1. Verify the access token has appropriate permissions in GitLab\n"
                "2. Check if you can see repositories in the Cloud Build console\n"
                "3. Try re-creating the connection with a new token\n"});
  }
  return allRepositories;
}

}  // namespace cloudbuild
