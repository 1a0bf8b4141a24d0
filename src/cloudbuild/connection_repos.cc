#include "cloudbuild/connection.h"
#include "cloudbuild/connection_internal.h"
#include "platform/log.h"
#include "platform/utf8.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// SSE2 is part of x86-64: with it the reader skips white space and copies
// strings sixteen bytes at a time.
#if defined(__SSE2__) && !defined(RAPIDJSON_SSE2)
#define RAPIDJSON_SSE2
#endif
#include <rapidjson/reader.h>

namespace cloudbuild {

using nlohmann::json;
using platform::Error;
using platform::Print;

namespace {

// Far deeper than any page, whose records sit three levels down. The reader
// recurses once a level, so this also bounds the stack it takes.
constexpr int kMaxDepth = 1000;

// The reader's vector loads are aligned 16-byte blocks; they may reach up to
// 15 bytes past the terminating NUL, which this many more NULs keep inside
// the string. A reply has room for them (platform::kReplySpareBytes).
constexpr std::size_t kReadSlack = 16;
static_assert(kReadSlack <= platform::kReplySpareBytes);

// In place: strings are decoded where they stand and read as views. Numbers
// are checked as text; their values are never needed.
constexpr unsigned kParseFlags =
    rapidjson::kParseInsituFlag | rapidjson::kParseNumbersAsStringsFlag;

// Reads a page from the reader's events, with the results and messages that
// decoding the parsed document through JsonFields would give: the last of
// repeated members wins, null reads as absent, other members are skipped at
// any depth, and a value of the wrong kind is reported only after the whole
// text has parsed, so that a syntax fault anywhere wins over it.
//
// Strings are views into the page, which the reader decodes in place.
// Repositories are appended to `out` as they come, so after a fault `out`
// holds part of the page, which the caller then drops.
class PageReader : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, PageReader> {
 public:
  using SizeType = rapidjson::SizeType;

  // `unicodeEscapes`: whether the text has a \u escape at all, which is all
  // that can decode to a lone surrogate.
  PageReader(std::vector<Repository>& out, bool unicodeEscapes)
      : out_(out), unicodeEscapes_(unicodeEscapes) {}

  // The reader's events.
  bool Null() { return scalar(json::value_t::null); }
  bool Bool(bool) { return scalar(json::value_t::boolean); }
  bool RawNumber(const char* text, SizeType size, bool);
  bool String(const char* text, SizeType size, bool);
  bool Key(const char* text, SizeType size, bool);
  bool StartObject() { return open(json::value_t::object); }
  bool StartArray() { return open(json::value_t::array); }
  bool EndObject(SizeType) { return close(); }
  bool EndArray(SizeType) { return close(); }

  // After a successful parse, in the order a document is decoded: how many
  // repositories the page listed, none without a list; then the next page's
  // token, empty on the last.
  Result<std::optional<std::size_t>> repositories() const;
  Result<std::string_view> nextPageToken() const;

 private:
  enum class Place { kTop, kPage, kList, kRepository };
  enum class Member { kOther, kRepositories, kNextPageToken, kName, kRemoteUri };

  bool scalar(json::value_t kind, std::string_view text = {});
  bool open(json::value_t kind);
  bool close();
  // A decoded string or member name, which a \u escape of an unpaired low
  // surrogate can make invalid UTF-8 (the reader pairs only high ones).
  static bool loneSurrogate(std::string_view text);
  void pageMember(json::value_t kind, std::string_view text);
  void repositoryMember(json::value_t kind, std::string_view text);
  // An element of the list that is not a repository we read.
  void otherElement(json::value_t kind);
  void endRepository();

  std::vector<Repository>& out_;  // this page's, from the start
  const bool unicodeEscapes_;
  int depth_ = 0;  // open containers
  Place place_ = Place::kTop;
  Member member_ = Member::kOther;  // of the value that comes next
  std::size_t skipped_ = 0;         // open containers inside a value we skip
  json::value_t pageKind_ = json::value_t::discarded;
  // The kind of the last value of each member we read; null also when absent.
  json::value_t listKind_ = json::value_t::null;
  json::value_t tokenKind_ = json::value_t::null;
  json::value_t nameKind_ = json::value_t::null;
  json::value_t uriKind_ = json::value_t::null;
  std::string_view token_;
  std::size_t index_ = 0;  // elements of the list seen so far
  std::string listError_;  // the first bad element's; the rest are not looked at
  Repository repository_;  // the one being read
};

bool PageReader::RawNumber(const char* text, SizeType size, bool) {
  // As the full parser, refuse a number whose value overflows a double. The
  // reader checks the grammar; its text here is not NUL-terminated.
  std::string number(text, size);
  if (!std::isfinite(std::strtod(number.c_str(), nullptr))) return false;
  return scalar(json::value_t::number_float);
}

bool PageReader::String(const char* text, SizeType size, bool) {
  const std::string_view value(text, size);
  if (unicodeEscapes_ && loneSurrogate(value)) return false;
  return scalar(json::value_t::string, value);
}

bool PageReader::loneSurrogate(std::string_view text) {
  // U+D800..U+DFFF encode as ED A0..BF xx; valid text before decoding had none.
  for (std::size_t at = text.find('\xED'); at != std::string_view::npos;
       at = text.find('\xED', at + 1)) {
    if (at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) >= 0xA0) return true;
  }
  return false;
}

bool PageReader::Key(const char* text, SizeType size, bool) {
  const std::string_view name(text, size);
  if (unicodeEscapes_ && loneSurrogate(name)) return false;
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
    case Place::kTop:
      pageKind_ = kind;
      break;
    case Place::kPage:
      pageMember(kind, text);
      break;
    case Place::kList:
      otherElement(kind);
      break;
    case Place::kRepository:
      repositoryMember(kind, text);
      break;
  }
  return true;
}

bool PageReader::open(json::value_t kind) {
  if (++depth_ > kMaxDepth) return false;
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
    case Place::kRepository:
      repositoryMember(kind, {});
      break;
  }
  skipped_ = 1;
  return true;
}

bool PageReader::close() {
  --depth_;
  if (skipped_ > 0) {
    --skipped_;
    return true;
  }
  switch (place_) {
    case Place::kTop:
      break;  // the reader balances containers: not reached
    case Place::kPage:
      place_ = Place::kTop;
      break;
    case Place::kList:
      place_ = Place::kPage;
      break;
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
      out_.clear();
      index_ = 0;
      listError_.clear();
      break;
    case Member::kNextPageToken:
      tokenKind_ = kind;
      token_ = text;
      break;
    default:
      break;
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
    default:
      break;
  }
}

void PageReader::otherElement(json::value_t kind) {
  if (listError_.empty() && kind != json::value_t::object) {
    listError_ = platform::Sprintf("decode reply: repositories[%zu] is %s, not an object", index_,
                                   platform::JsonKindName(kind));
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
                                   index_, platform::JsonKindName(nameKind_));
  } else if (wrong(uriKind_)) {
    listError_ = platform::Sprintf("decode reply: repositories[%zu].remoteUri is %s, not a string",
                                   index_, platform::JsonKindName(uriKind_));
  } else {
    out_.push_back(repository_);
  }
  ++index_;
}

Result<std::optional<std::size_t>> PageReader::repositories() const {
  if (pageKind_ != json::value_t::object) return Error("decode reply: the page is not an object");
  if (listKind_ == json::value_t::null) return std::optional<std::size_t>();
  if (listKind_ != json::value_t::array) {
    return Error(platform::Sprintf("decode reply: page.repositories is %s, not an array",
                                   platform::JsonKindName(listKind_)));
  }
  if (!listError_.empty()) return Error(listError_);
  return std::optional<std::size_t>(out_.size());
}

Result<std::string_view> PageReader::nextPageToken() const {
  if (tokenKind_ != json::value_t::null && tokenKind_ != json::value_t::string) {
    return Error(platform::Sprintf("decode reply: page.nextPageToken is %s, not a string",
                                   platform::JsonKindName(tokenKind_)));
  }
  return token_;
}

}  // namespace

Result<RepositoryPage> decodeRepositoryPage(std::string body, long status, RepositoryList& list) {
  const std::size_t size = body.size();
  auto notJson = [&] { return notJsonError(status, size); };
  // The full parser skips a byte order mark; the reader does not know one.
  std::size_t start = 0;
  if (std::string_view(body).starts_with("\xEF\xBB\xBF")) start = 3;
  // The reader's own UTF-8 check goes byte by byte and turns off its vector
  // copy of strings; outside strings any such byte is a syntax fault anyway.
  if (!platform::IsUtf8(std::string_view(body).substr(start))) return notJson();
  const bool unicodeEscapes = body.find("\\u", start) != std::string::npos;

  // Nothing reaches `list` before the whole page is known to be good.
  std::vector<Repository> records;
  body.append(kReadSlack, '\0');
  rapidjson::InsituStringStream stream(body.data() + start);
  PageReader page(records, unicodeEscapes);
  rapidjson::Reader reader;
  // The reader stops at the first NUL: one before the end is a fault too.
  if (!reader.Parse<kParseFlags>(stream, page) || start + stream.Tell() != size) {
    return notJson();
  }
  auto received = page.repositories();
  if (!received) return std::move(received).error();
  auto token = page.nextPageToken();
  if (!token) return std::move(token).error();
  RepositoryPage result{*received, std::string(*token)};
  if (!records.empty()) list.append(records);
  return result;
}

namespace {

// How many leading bytes `a` and `b` share, compared eight at a time.
std::size_t sharedPrefix(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) {
      const std::uint64_t differ = x ^ y;
      const int bit = std::endian::native == std::endian::little ? std::countr_zero(differ)
                                                                 : std::countl_zero(differ);
      return i + static_cast<std::size_t>(bit) / 8;
    }
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// Seven bits a byte, low bits first; the high bit says another follows.
char* putLength(char* out, std::size_t n) {
  for (; n >= 0x80; n >>= 7) *out++ = static_cast<char>((n & 0x7F) | 0x80);
  *out++ = static_cast<char>(n);
  return out;
}

std::size_t lengthBytes(std::size_t n) {
  std::size_t bytes = 1;
  for (; n >= 0x80; n >>= 7) ++bytes;
  return bytes;
}

std::size_t getLength(std::string_view text, std::size_t& at) {
  std::size_t n = 0;
  for (unsigned shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(text[at++]);
    n |= static_cast<std::size_t>(byte & 0x7F) << shift;
    if (byte < 0x80) return n;
  }
}

}  // namespace

void RepositoryList::append(const std::vector<Repository>& records) {
  // Each string as the length it shares with the same member of the record
  // before it on the page, the length of the rest, and the rest. The first
  // of a page shares nothing, so a page reads on its own.
  std::vector<std::size_t> shared(2 * records.size());
  std::size_t total = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Repository& r = records[i];
    const Repository previous = i > 0 ? records[i - 1] : Repository();
    shared[2 * i] = sharedPrefix(r.name, previous.name);
    shared[2 * i + 1] = sharedPrefix(r.remoteUri, previous.remoteUri);
    for (auto [text, same] :
         {std::pair(r.name, shared[2 * i]), std::pair(r.remoteUri, shared[2 * i + 1])}) {
      total += lengthBytes(same) + lengthBytes(text.size() - same) + text.size() - same;
    }
  }
  std::string& page = pages_.emplace_back(total, '\0');
  char* out = page.data();
  for (std::size_t i = 0; i < records.size(); ++i) {
    for (auto [text, same] : {std::pair(records[i].name, shared[2 * i]),
                              std::pair(records[i].remoteUri, shared[2 * i + 1])}) {
      out = putLength(out, same);
      out = putLength(out, text.size() - same);
      out = std::copy(text.begin() + static_cast<std::ptrdiff_t>(same), text.end(), out);
    }
  }
  size_ += records.size();
}

RepositoryList::Iterator::Iterator(const std::deque<std::string>* pages, std::size_t page)
    : pages_(pages), page_(page) {
  read();
}

RepositoryList::Iterator& RepositoryList::Iterator::operator++() {
  if (at_ == (*pages_)[page_].size()) {
    ++page_;
    at_ = 0;
    name_.clear();
    uri_.clear();
  }
  read();
  return *this;
}

void RepositoryList::Iterator::read() {
  if (page_ == pages_->size()) return;
  const std::string_view page = (*pages_)[page_];
  auto take = [&](std::string& text) {
    const std::size_t shared = getLength(page, at_);
    const std::size_t rest = getLength(page, at_);
    text.resize(shared);
    text.append(page.substr(at_, rest));
    at_ += rest;
  };
  take(name_);
  take(uri_);
  current_ = Repository{name_, uri_};
}

Result<RepositoryList> Client::ListLinkableRepositories(const std::string& projectID,
                                                        const std::string& location,
                                                        const std::string& connectionName,
                                                        std::FILE* out) const {
  const std::string fullConnectionName =
      connectionResourceName(projectID, location, connectionName);
  Print(out, {"Fetching linkable repositories for connection: ", fullConnectionName, "\n"});
  RepositoryList allRepositories;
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
      // The whole page, its token included, is checked before it is
      // reported, so a bad page never follows a "Received" line.
      auto page = decodeRepositoryPage(std::move(reply->body), reply->status, allRepositories);
      if (!page) return std::move(page).error();
      if (page->received) {
        Print(out, {platform::Piece::Own(platform::Sprintf(
                       "Received %zu repositories in this page\n", *page->received))});
      }
      if (page->nextPageToken.empty()) return {};
      query = {{"pageSize", "100"}, {"pageToken", std::move(page->nextPageToken)}};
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
