// The filters of ListRepositories, in AIP-160's grammar: comparisons of
// remote_uri by =, != and : (has), where "*" in the value stands for any
// text, joined by AND, OR, NOT (or "-") and parentheses. What the grammar
// allows but the emulator cannot answer truly (other fields, ordering
// comparisons, bare values) is refused, never answered wrongly.
//
//   expression := sequence { "AND" sequence }
//   sequence   := factor { factor }           (an implicit AND)
//   factor     := term { "OR" term }          (OR binds tighter than AND)
//   term       := [ "NOT" | "-" ] simple
//   simple     := "(" expression ")" | field comparator value
#include "emulator/emulator_internal.h"

namespace emulator::internal {

namespace {

constexpr int kMaxDepth = 32;

struct Lexeme {
  enum Kind { kWord, kText, kOperator, kOpen, kClose, kMinus, kEnd } kind;
  std::string text;
};

// Splits a filter into tokens; the refusal of an unterminated string.
std::variant<std::vector<Lexeme>, std::string> tokenize(std::string_view s) {
  std::vector<Lexeme> tokens;
  std::size_t i = 0;
  auto isSpecial = [](char c) {
    return c == ' ' || c == '\t' || c == '(' || c == ')' || c == '"' || c == '=' || c == '!' ||
           c == '<' || c == '>' || c == ':';
  };
  while (i < s.size()) {
    const char c = s[i];
    if (c == ' ' || c == '\t') {
      ++i;
    } else if (c == '(' || c == ')') {
      tokens.push_back({c == '(' ? Lexeme::kOpen : Lexeme::kClose, std::string(1, c)});
      ++i;
    } else if (c == '"') {
      std::string text;
      for (++i; i < s.size() && s[i] != '"'; ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        text += s[i];
      }
      if (i >= s.size()) return std::string("a quoted value is not closed");
      ++i;
      tokens.push_back({Lexeme::kText, std::move(text)});
    } else if (c == '=' || c == ':' || c == '!' || c == '<' || c == '>') {
      std::string op(1, c);
      if (i + 1 < s.size() && s[i + 1] == '=' && c != '=' && c != ':') op += '=';
      if (op == "!") return std::string("\"!\" is not an operator; use \"!=\" or NOT");
      tokens.push_back({Lexeme::kOperator, op});
      i += op.size();
    } else if (c == '-' && i + 1 < s.size() && !isSpecial(s[i + 1]) &&
               (tokens.empty() || tokens.back().kind != Lexeme::kOperator)) {
      tokens.push_back({Lexeme::kMinus, "-"});
      ++i;
    } else {
      std::size_t n = 0;
      while (i + n < s.size() && !isSpecial(s[i + n])) ++n;
      tokens.push_back({Lexeme::kWord, std::string(s.substr(i, n))});
      i += n;
    }
  }
  tokens.push_back({Lexeme::kEnd, ""});
  return tokens;
}

class Parser {
 public:
  explicit Parser(std::vector<Lexeme> tokens) : tokens_(std::move(tokens)) {}

  std::variant<RepositoryFilter, std::string> Parse() {
    auto e = Expression(0);
    if (!error_.empty()) return error_;
    if (Peek().kind != Lexeme::kEnd) return "unexpected \"" + Peek().text + "\"";
    return e;
  }

 private:
  const Lexeme& Peek() const { return tokens_[at_]; }
  bool PeekWord(std::string_view word) const {
    return Peek().kind == Lexeme::kWord && Peek().text == word;
  }
  RepositoryFilter Fail(std::string why) {
    if (error_.empty()) error_ = std::move(why);
    return [](const json&) { return false; };
  }

  RepositoryFilter Expression(int depth) {
    if (depth > kMaxDepth) return Fail("parentheses nest too deep");
    RepositoryFilter left = Sequence(depth);
    while (error_.empty() && PeekWord("AND")) {
      ++at_;
      left = [l = std::move(left), r = Sequence(depth)](const json& x) { return l(x) && r(x); };
    }
    return left;
  }

  bool StartsTerm() const {
    const Lexeme& t = Peek();
    return t.kind == Lexeme::kOpen || t.kind == Lexeme::kMinus ||
           (t.kind == Lexeme::kWord && t.text != "AND" && t.text != "OR") ||
           t.kind == Lexeme::kText;
  }

  RepositoryFilter Sequence(int depth) {
    RepositoryFilter left = Factor(depth);
    while (error_.empty() && StartsTerm()) {
      left = [l = std::move(left), r = Factor(depth)](const json& x) { return l(x) && r(x); };
    }
    return left;
  }

  RepositoryFilter Factor(int depth) {
    RepositoryFilter left = Term(depth);
    while (error_.empty() && PeekWord("OR")) {
      ++at_;
      left = [l = std::move(left), r = Term(depth)](const json& x) { return l(x) || r(x); };
    }
    return left;
  }

  RepositoryFilter Term(int depth) {
    if (PeekWord("NOT") || Peek().kind == Lexeme::kMinus) {
      ++at_;
      return [inner = Simple(depth)](const json& x) { return !inner(x); };
    }
    return Simple(depth);
  }

  RepositoryFilter Simple(int depth) {
    if (Peek().kind == Lexeme::kOpen) {
      ++at_;
      RepositoryFilter inner = Expression(depth + 1);
      if (Peek().kind != Lexeme::kClose) return Fail("a parenthesis is not closed");
      ++at_;
      return inner;
    }
    if (Peek().kind == Lexeme::kEnd) return Fail("the filter ends where a comparison should be");
    const Lexeme field = Peek();
    ++at_;
    if (field.kind != Lexeme::kWord || Peek().kind != Lexeme::kOperator) {
      return Fail("\"" + field.text +
                  "\" is not a comparison; only remote_uri comparisons are supported");
    }
    if (field.text != "remote_uri")
      return Fail("field \"" + field.text + "\" cannot be filtered on; only remote_uri can");
    const std::string op = Peek().text;
    ++at_;
    if (op != "=" && op != "!=" && op != ":")
      return Fail("operator " + op + " is not supported; remote_uri takes =, != and :");
    if (Peek().kind != Lexeme::kText && Peek().kind != Lexeme::kWord)
      return Fail("remote_uri " + op + " needs a value");
    std::string pattern = Peek().text;
    ++at_;
    return [pattern = std::move(pattern), negate = op == "!="](const json& repository) {
      return globMatch(pattern, repository.value("remoteUri", "")) != negate;
    };
  }

  std::vector<Lexeme> tokens_;
  std::size_t at_ = 0;
  std::string error_;
};

}  // namespace

std::variant<RepositoryFilter, Reply> parseRepositoryFilter(std::string_view filter) {
  auto refuse = [&](const std::string& why) {
    return invalidArgument("filter", "invalid filter \"" + std::string(filter) + "\": " + why);
  };
  auto tokens = tokenize(filter);
  if (auto* why = std::get_if<std::string>(&tokens)) return refuse(*why);
  auto& list = std::get<std::vector<Lexeme>>(tokens);
  if (list.size() == 1) return [](const json&) { return true; };
  auto parsed = Parser(std::move(list)).Parse();
  if (auto* why = std::get_if<std::string>(&parsed)) return refuse(*why);
  return std::get<RepositoryFilter>(std::move(parsed));
}

}  // namespace emulator::internal
