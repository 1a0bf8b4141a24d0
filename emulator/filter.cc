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

// Turns a filter string into a small postfix program and runs it against one URI at a time.
// parseRepositoryFilter checks the length, has tokenize cut the text and Parser emit steps and
// patterns, and wraps any reason for refusal in a 400 reply about the filter argument. Matches
// then evaluates the steps on a stack. An empty program stands for a blank filter and matches
// everything.
constexpr int kMaxDepth = 32;

// Quoted text has its own kind so that "AND" in quotes is a value and never a keyword. The text is
// also what refusals quote back.
struct Lexeme {
  enum Kind { kWord, kText, kOperator, kOpen, kClose, kMinus, kEnd } kind;
  std::string text;
};

// Splits a filter into tokens; the refusal of an unterminated string.
std::expected<std::vector<Lexeme>, std::string> tokenize(std::string_view s) {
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
        // A backslash makes the next character literal, so an escaped quote does not end the
        // value. One at the very end of the input is kept as text, and the value is then refused
        // as unclosed.
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        text += s[i];
      }
      if (i >= s.size()) return std::unexpected("a quoted value is not closed");
      ++i;
      tokens.push_back({Lexeme::kText, std::move(text)});
    } else if (c == '=' || c == ':' || c == '!' || c == '<' || c == '>') {
      std::string op(1, c);
      // Joins !=, <= and >= into one token, so that the parser can name an unsupported operator
      // whole. "==" stays two tokens, and the second is refused as a missing value.
      if (i + 1 < s.size() && s[i + 1] == '=' && c != '=' && c != ':') op += '=';
      if (op == "!") return std::unexpected("\"!\" is not an operator; use \"!=\" or NOT");
      tokens.push_back({Lexeme::kOperator, op});
      i += op.size();
    } else if (c == '-' && i + 1 < s.size() && !isSpecial(s[i + 1]) &&
               (tokens.empty() || tokens.back().kind != Lexeme::kOperator)) {
      // Right after an operator a leading "-" belongs to the value: "-remote_uri=x" negates, while
      // "remote_uri=-x" compares with "-x". Inside a word a hyphen is ordinary text.
      tokens.push_back({Lexeme::kMinus, "-"});
      ++i;
    } else {
      // At least one character is taken, because each special one has its own branch above; that
      // keeps the outer loop moving.
      std::size_t n = 0;
      while (i + n < s.size() && !isSpecial(s[i + n])) ++n;
      tokens.push_back({Lexeme::kWord, std::string(s.substr(i, n))});
      i += n;
    }
  }
  // The parser looks at the current token without a bounds check and relies on this end marker. A
  // list holding nothing else means a blank filter.
  tokens.push_back({Lexeme::kEnd, ""});
  return tokens;
}

// Builds the filter's program in postfix order: each comparison pushes its
// result, each operator combines those on top. Recursion follows only the
// parentheses, whose depth is bounded; a long filter makes a long program,
// never a deep structure.
class Parser {
 public:
  explicit Parser(std::vector<Lexeme> tokens) : tokens_(std::move(tokens)) {}

  // Works once per parser, since it moves the filter out. The error is checked before leftover
  // tokens, because after a failure the position means nothing. Leftovers are things like the
  // extra ")" in "remote_uri=a )".
  std::expected<RepositoryFilter, std::string> Parse() {
    Expression(0);
    if (!error_.empty()) return std::unexpected(error_);
    if (Peek().kind != Lexeme::kEnd) return std::unexpected("unexpected \"" + Peek().text + "\"");
    return std::move(filter_);
  }

 private:
  using Step = RepositoryFilter::Step;

  // The index stays in range because no rule steps past kEnd: Simple refuses it before consuming,
  // and the other rules advance only over a token they have recognized.
  const Lexeme& Peek() const { return tokens_[at_]; }
  bool PeekWord(std::string_view word) const {
    return Peek().kind == Lexeme::kWord && Peek().text == word;
  }
  // Keeps the first reason. Callers may still emit steps while unwinding after a failure, which
  // does no harm because Parse then discards the program.
  void Fail(std::string why) {
    if (error_.empty()) error_ = std::move(why);
  }
  void Emit(Step::Kind kind) { filter_.program.push_back({kind, 0}); }

  // The filter itself is depth 0 and each parenthesis adds one, so 32 nested pairs pass and the
  // 33rd is refused.
  void Expression(int depth) {
    if (depth > kMaxDepth) return Fail("parentheses nest deeper than " + std::to_string(kMaxDepth));
    Sequence(depth);
    while (error_.empty() && PeekWord("AND")) {
      ++at_;
      Sequence(depth);
      Emit(Step::kAnd);
    }
  }

  // AND and OR are left to the callers' loops, while NOT counts as a word that starts a term.
  // Quoted text is let in so that Simple can refuse it with a precise reason.
  bool StartsTerm() const {
    const Lexeme& t = Peek();
    return t.kind == Lexeme::kOpen || t.kind == Lexeme::kMinus ||
           (t.kind == Lexeme::kWord && t.text != "AND" && t.text != "OR") ||
           t.kind == Lexeme::kText;
  }

  void Sequence(int depth) {
    Factor(depth);
    while (error_.empty() && StartsTerm()) {
      Factor(depth);
      Emit(Step::kAnd);
    }
  }

  // Combines its terms before returning to any AND: for comparisons a, b and c, "a AND b OR c"
  // emits a b c Or And.
  void Factor(int depth) {
    Term(depth);
    while (error_.empty() && PeekWord("OR")) {
      ++at_;
      Term(depth);
      Emit(Step::kOr);
    }
  }

  // Negates a single comparison or parenthesis, so "NOT a OR b" means (NOT a) OR b. A second NOT
  // in a row reaches Simple as a field name and is refused.
  void Term(int depth) {
    if (PeekWord("NOT") || Peek().kind == Lexeme::kMinus) {
      ++at_;
      Simple(depth);
      Emit(Step::kNot);
      return;
    }
    Simple(depth);
  }

  // On success the steps emitted here leave exactly one result on the stack, which is what the
  // operators emitted by the callers count on.
  void Simple(int depth) {
    if (!error_.empty()) return;
    if (Peek().kind == Lexeme::kOpen) {
      ++at_;
      Expression(depth + 1);
      if (!error_.empty()) return;
      if (Peek().kind != Lexeme::kClose) return Fail("a parenthesis is not closed");
      ++at_;
      return;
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
    // Checked before adding, so exactly kMaxComparisons are accepted.
    if (filter_.patterns.size() >= kMaxComparisons) {
      return Fail("it has more than " + std::to_string(kMaxComparisons) + " comparisons");
    }
    filter_.patterns.push_back(Peek().text);
    ++at_;
    // The index refers to the pattern just added, so this must follow the push. "=" and ":" emit
    // the same step, and "!=" adds a Not after it.
    filter_.program.push_back({Step::kMatch, filter_.patterns.size() - 1});
    if (op == "!=") Emit(Step::kNot);
  }

  std::vector<Lexeme> tokens_;
  std::size_t at_ = 0;
  std::string error_;
  RepositoryFilter filter_;
};

}  // namespace

// Pops are unchecked: the parser's output guarantees enough operands for each operator and one
// result at the end. Both sides of AND and OR are always computed, without short-circuiting.
bool RepositoryFilter::Matches(std::string_view remoteUri) const {
  if (program.empty()) return true;
  std::vector<char> stack;
  stack.reserve(program.size());
  for (const Step& step : program) {
    switch (step.kind) {
      case Step::kMatch:
        stack.push_back(globMatch(patterns[step.pattern], remoteUri) ? 1 : 0);
        break;
      case Step::kNot:
        stack.back() = stack.back() != 0 ? 0 : 1;
        break;
      case Step::kAnd:
      case Step::kOr: {
        // The right operand was pushed last, so it comes off first; the result overwrites the left
        // one in place.
        const char right = stack.back();
        stack.pop_back();
        stack.back() = step.kind == Step::kAnd ? (stack.back() & right) : (stack.back() | right);
        break;
      }
    }
  }
  return stack.back() != 0;
}

std::expected<RepositoryFilter, Reply> parseRepositoryFilter(std::string_view filter) {
  auto refuse = [&](const std::string& why) {
    return std::unexpected(
        invalidArgument("filter", "invalid filter \"" + util::Escape(filter, 256) + "\": " + why));
  };
  // Comes before tokenizing, so an oversized filter costs no parsing.
  if (filter.size() > kMaxFilterBytes)
    return refuse("it is longer than " + std::to_string(kMaxFilterBytes) + " bytes");
  auto tokens = tokenize(filter);
  if (!tokens) return refuse(tokens.error());
  // Only the end marker: the filter was empty or all blanks, which selects every repository.
  // Parser would refuse it for lacking a comparison.
  if (tokens->size() == 1) return RepositoryFilter{};
  auto parsed = Parser(std::move(*tokens)).Parse();
  if (!parsed) return refuse(parsed.error());
  return std::move(*parsed);
}

}  // namespace emulator::internal
