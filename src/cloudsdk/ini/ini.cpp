/*
 * Turns ini text into named sections of typed values. Parse decodes the UTF-8 into code points,
 * Tokenize cuts these into tokens, and parse runs a table of node kind against token type over a
 * small stack, handing each completed node to Builder, which fills the Sections; OpenFile puts a
 * size-limited file read in front. A scope string shared by the visits ties each assignment to the
 * section header completed last. Tokens hold offsets and nodes mostly hold views, so the decoded
 * text must outlive the parse, while the resulting values own UTF-8 copies.
 */
#include "cloudsdk/ini/ini.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "cloudsdk/errors/errors.h"
#include "commons/fd.h"
#include "commons/file.h"
#include "commons/utf8.h"

namespace fg::cloudsdk::ini {
namespace {

// ---- text ----------------------------------------------------------------------------------

// UTF-8 to code points; each invalid byte reads as U+FFFD.
std::u32string Decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = commons::utf8::ValidSequenceLength(s.substr(i));
    const auto* p = reinterpret_cast<const unsigned char*>(s.data() + i);
    switch (len) {
      case 1: out.push_back(p[0]); break;
      case 2: out.push_back(((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu)); break;
      // The bytes E2 82 AC give 0x2000, 0x80 and 0x2C, together U+20AC.
      case 3: out.push_back(((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu)); break;
      case 4:
        out.push_back(((p[0] & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu));
        break;
      default: out.push_back(0xFFFD); break;
    }
    // A length of 0 still moves on by one byte, else an invalid byte would hold the loop in place.
    i += len ? len : 1;
  }
  return out;
}

// Undoes Decode for valid text. An invalid input byte does not come back: it was read as U+FFFD
// and is written as EF BF BD.
std::string Encode(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// The Unicode white-space property.
bool isSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}
// White space other than LF and CR.
bool isWhitespace(char32_t c) { return c != '\n' && c != '\r' && isSpace(c); }
// LF, or CR followed by LF.
bool isNewline(std::u32string_view b) {
  if (b.empty()) return false;
  if (b[0] == '\n') return true;
  // A lone CR is neither a newline nor white space here, so the lexer takes it into a string
  // literal.
  return b.size() >= 2 && b[0] == '\r' && b[1] == '\n';
}
bool isDigit(char32_t c) { return c >= '0' && c <= '9'; }
bool isHexLetter(char32_t c) { return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

Error ParseError(std::string msg) {
  // ParseErrorMessage strips this prefix by its length, the code plus two characters, so the two
  // must change together.
  return Error(std::string(kParseErrorCode) + ": " + msg).Tagged(kParseError);
}

// ---- tokens --------------------------------------------------------------------------------

enum class TokenType : std::uint8_t { none, literal, sep, comma, op, ws, newline, comment };

std::string_view String(TokenType t) {
  switch (t) {
    case TokenType::none: return "none";
    case TokenType::literal: return "literal";
    case TokenType::sep: return "sep";
    case TokenType::comma: return "comma";
    case TokenType::op: return "op";
    case TokenType::ws: return "ws";
    case TokenType::newline: return "newline";
    case TokenType::comment: return "comment";
  }
  return "";
}

// One token of the array: where it starts in the code points. Tokens cover the text without
// gaps, so a token ends where the next one starts; eight bytes a token.
struct Token {
  // Counts code points, not bytes. Parse refuses input above kMaxFileBytes before any offset is
  // made.
  std::uint32_t off = 0;
  TokenType t = TokenType::none;
  ValueType valueType = ValueType::NONE;
  // 2, 8, 10 or 16 for an integer literal and 0 for any other token, so one byte is enough.
  std::uint8_t base = 0;
};
static_assert(sizeof(Token) == 8);

enum class NumberFormat { none, binary, octal, decimal, hex, exponent };

// Whether the text from here reads as a number literal (it may still fail the scan).
bool isNumberValue(std::u32string_view b) {
  // Walks the text as a small state machine up to the first blank or newline. A sign or a marker
  // (exponent, base, point) sets needDigit and a digit clears it, so "1e" and "5." are no numbers.
  // One marker at most is accepted: "1.5" and "1e-3" pass, while "1.5e3" does not and becomes a
  // string literal.
  NumberFormat format = NumberFormat::none;
  bool negative = false, needDigit = false;
  int counter = 0;
  for (std::size_t i = 0; i < b.size(); ++i) {
    const char32_t c = b[i];
    ++counter;
    if (c == '-') {
      if (negative || counter != 1) return false;
      if (format == NumberFormat::none) negative = true;
      needDigit = true;
      continue;
    }
    if (c == 'e' || c == 'E') {
      if (format != NumberFormat::none) return false;
      format = NumberFormat::exponent;
      // Restarting the count lets a sign follow the exponent marker: in "1e-3" the '-' is again
      // character 1, whereas in "12-3" it is character 3 and the text is no number.
      counter = 0;
      needDigit = true;
      continue;
    }
    // Once the format is hex, 'b' is a digit and not the binary marker, as in 0xb1.
    if (!(c == 'b' && format == NumberFormat::hex)) {
      if (c == 'b' || c == 'o' || c == 'x') {
        // A marker cannot come first, so a word such as "box" is turned down here.
        if (i == 0 || format != NumberFormat::none) return false;
        format = c == 'b' ? NumberFormat::binary : c == 'o' ? NumberFormat::octal : NumberFormat::hex;
        needDigit = true;
        continue;
      }
      if (c == '.') {
        if (format != NumberFormat::none) return false;
        format = NumberFormat::decimal;
        needDigit = true;
        continue;
      }
    }
    if (i > 0 && (isWhitespace(c) || isNewline(b.substr(i)))) return !needDigit;
    bool digit = false;
    switch (format) {
      case NumberFormat::binary: digit = c == '0' || c == '1'; break;
      case NumberFormat::octal: digit = c >= '0' && c <= '7'; break;
      case NumberFormat::hex: digit = isDigit(c) || isHexLetter(c); break;
      default: digit = isDigit(c); break;
    }
    if (!digit) return false;
    needDigit = false;
  }
  return !needDigit;
}

// The length and base of the number literal here; run only after isNumberValue.
Result<std::pair<std::size_t, int>> getNumericalValue(std::u32string_view b) {
  // Finds where the literal ends, trusting isNumberValue for its shape: "0x1F" gives length 4 and
  // base 16. The point and exponent formats also report base 10, which newLitToken replaces with 0
  // for a float.
  if (b.empty() || !isDigit(b[0])) return Fail(ParseError("invalid digit value"));
  NumberFormat format = NumberFormat::none;
  std::size_t i = 1;
  for (; i < b.size(); ++i) {
    const char32_t c = b[i];
    if (isDigit(c)) continue;
    if (c == '-') {
      // After an exponent marker: the sign and its digits.
      ++i;
      while (i < b.size() && isDigit(b[i])) ++i;
      // Steps back onto the last digit, because the loop header moves forward again.
      --i;
      continue;
    }
    if (c == '.') {
      format = NumberFormat::decimal;
      continue;
    }
    if (c == 'e' || c == 'E') {
      format = NumberFormat::exponent;
      continue;
    }
    if (c == 'b' && format == NumberFormat::hex) continue;
    if (c == 'b' || c == 'o' || c == 'x') {
      // The marker must be the second character, since newValue later cuts exactly two characters.
      // "10x1" passes isNumberValue but fails here, which ends the whole parse.
      if (i != 1) {
        std::u32string one(1, c);
        return Fail(ParseError(fmt::format("incorrect base format found {} at {} index", Encode(one), i)));
      }
      format = c == 'b' ? NumberFormat::binary : c == 'o' ? NumberFormat::octal : NumberFormat::hex;
      continue;
    }
    if (isWhitespace(c) || isNewline(b.substr(i))) break;
    if (format == NumberFormat::hex && isHexLetter(c)) continue;
    break;
  }
  const int base = format == NumberFormat::binary ? 2 : format == NumberFormat::octal ? 8 : format == NumberFormat::hex ? 16 : 10;
  return std::pair<std::size_t, int>{i, base};
}

struct Literal {
  std::size_t len = 0;
  ValueType valueType = ValueType::NONE;
  int base = 0;
};

// A literal at the start of b.
Result<Literal> newLitToken(std::u32string_view b) {
  // The closing quote is the first one without a backslash right before it. Line breaks do not end
  // the search, so a quoted value may span lines, and the error arises only when the rest of the
  // text has no such quote. An end of 0 can mean "not found" because the search starts at 1.
  if (b[0] == '"') {
    std::size_t end = 0;
    for (std::size_t i = 1; i < b.size(); ++i) {
      if (b[i] == '"' && b[i - 1] != '\\') {
        end = i;
        break;
      }
    }
    if (end == 0) return Fail(ParseError("missing '\"' in string value"));
    return Literal{end + 1, ValueType::QUOTED_STRING, 0};
  }
  if (isNumberValue(b)) {
    auto n = getNumericalValue(b);
    if (!n) return Fail(n.error());
    // A hex literal containing 'e' is not mistaken for a float here: isNumberValue refuses 'e'
    // after a base marker, so such text is read as a string.
    const bool isFloat = b.substr(0, n->first).find_first_of(U".eE") != std::u32string_view::npos;
    return Literal{n->first, isFloat ? ValueType::FLOAT : ValueType::INT, isFloat ? 0 : n->second};
  }
  for (std::u32string_view word : {std::u32string_view(U"true"), std::u32string_view(U"false")}) {
    // Matches a prefix, not a whole word. "trueish" gives a BOOL token "true" and a literal "ish";
    // as a value the two are joined again in parse, where the type turns to STRING.
    if (b.substr(0, word.size()) == word) return Literal{word.size(), ValueType::BOOL, 0};
  }
  std::size_t i = 0;
  for (; i < b.size(); ++i) {
    const char32_t c = b[i];
    // A ',', '#' or ';' within the run does not end it: "a#b" is one literal, while "a #b" is a
    // literal, a blank and a comment. The first character is none of the stops, as lex has handled
    // those before, so the length is at least 1 and lex moves on.
    if (isNewline(b.substr(i)) || c == ':' || c == '=' || c == '[' || c == ']' || c == ' ') break;
  }
  return Literal{i, ValueType::STRING, 0};
}

// Runs the recognisers over the whole text and hands every token to emit, in order.
template <class Emit>
Status lex(std::u32string_view b, Emit&& emit) {
  // The order of the branches matters: the literal branch comes last and takes whatever no other
  // recogniser wants. Each branch leaves the token's length in n, which is at least 1, so tokens
  // follow each other without gaps, as Token requires.
  std::size_t i = 0;
  while (i < b.size()) {
    const char32_t c = b[i];
    Token tok{static_cast<std::uint32_t>(i), TokenType::none, ValueType::NONE, 0};
    std::size_t n = 1;
    if (isWhitespace(c)) {
      while (i + n < b.size() && isWhitespace(b[i + n])) ++n;
      tok.t = TokenType::ws;
    } else if (c == ',') {
      tok.t = TokenType::comma;
    } else if (c == '\n') {
      tok.t = TokenType::newline;
    } else if (c == '#' || c == ';') {
      while (i + n < b.size() && !isNewline(b.substr(i + n))) ++n;
      tok.t = TokenType::comment;
    } else if (c == '\r' && i + 1 < b.size() && b[i + 1] == '\n') {
      tok.t = TokenType::newline;
      n = 2;
    } else if (c == ':' || c == '=') {
      tok.t = TokenType::op;
    } else if (c == '[' || c == ']') {
      tok.t = TokenType::sep;
    } else {
      auto lit = newLitToken(b.substr(i));
      if (!lit) return Fail(lit.error());
      tok.t = TokenType::literal;
      tok.valueType = lit->valueType;
      tok.base = static_cast<std::uint8_t>(lit->base);
      n = lit->len;
    }
    emit(tok);
    i += n;
  }
  return Ok();
}

// The tokens of the text, in an array sized by a first counting pass.
Result<std::vector<Token>> Tokenize(std::u32string_view b) {
  std::size_t count = 0;
  // A lexing error shows in this pass. The second pass runs over the same text and gives the same
  // tokens, which is why its status can be dropped.
  if (auto st = lex(b, [&](const Token&) { ++count; }); !st) return Fail(st.error());
  std::vector<Token> toks;
  toks.reserve(count);
  (void)lex(b, [&](const Token& t) { toks.push_back(t); });
  return toks;
}

// ---- syntax trees --------------------------------------------------------------------------

enum class ASTKind { none, start, expr, assign_expr, stmt, skip, expr_stmt, section_stmt, comment, completed_stmt };

std::string_view String(ASTKind k) {
  switch (k) {
    case ASTKind::none: return "none";
    case ASTKind::start: return "start";
    case ASTKind::expr: return "expr";
    case ASTKind::assign_expr: return "";
    case ASTKind::stmt: return "stmt";
    case ASTKind::skip: return "skip";
    case ASTKind::expr_stmt: return "expr_stmt";
    case ASTKind::section_stmt: return "section_stmt";
    case ASTKind::comment: return "comment";
    case ASTKind::completed_stmt: return "completed_stmt";
  }
  return "";
}

// A node's text: a view of the code points while the tokens appended to it follow each other
// (a key, a value, a section name on one line), a copy only once they do not.
class Text {
 public:
  Text() = default;
  explicit Text(std::u32string_view v) : view_(v) {}
  std::u32string_view get() const { return owned_ ? std::u32string_view(own_) : view_; }
  void append(std::u32string_view t) {
    // The new text joins the view when it starts exactly where the view ends, which costs no copy.
    // A dropped token leaves a gap and forces one: in "[a", a line break and "b]" the newline is
    // not appended, so the name "ab" has to be owned.
    if (!owned_ && !view_.empty() && view_.data() + view_.size() == t.data()) {
      view_ = std::u32string_view(view_.data(), view_.size() + t.size());
      return;
    }
    if (!owned_) {
      own_.assign(view_);
      owned_ = true;
    }
    own_.append(t);
  }
  // Keeps the code points [b, e) only.
  void narrow(std::size_t b, std::size_t e) {
    if (owned_) own_ = own_.substr(b, e - b);
    else view_ = view_.substr(b, e - b);
  }

 private:
  std::u32string_view view_;
  std::u32string own_;
  bool owned_ = false;
};

// A token as a node holds it.
struct Lexeme {
  TokenType t = TokenType::none;
  ValueType valueType = ValueType::NONE;
  int base = 0;
  Text raw;
};

struct AST {
  ASTKind kind = ASTKind::none;
  Lexeme root;
  // True when root holds a token; statement nodes leave it false and keep their content in
  // children.
  bool rootToken = false;
  std::vector<AST> children;

  // The node itself when it holds a token, else its first child (an empty node when none).
  AST& GetRoot() {
    // One spare node per thread, reset before each use because callers get a mutable reference.
    // That reference is good until the next call that finds no children.
    static thread_local AST empty;
    if (rootToken) return *this;
    if (children.empty()) {
      empty = AST{};
      return empty;
    }
    return children.front();
  }
};

AST newExpression(Lexeme tok) { return AST{ASTKind::expr, std::move(tok), true, {}}; }
AST newStatement() { return AST{ASTKind::stmt, {}, false, {AST{}}}; }
AST newSectionStatement(Lexeme tok) { return AST{ASTKind::section_stmt, std::move(tok), true, {}}; }
AST newExprStatement(AST n) { return AST{ASTKind::expr_stmt, {}, false, {std::move(n)}}; }
AST newCommentStatement(Lexeme tok) { return AST{ASTKind::comment, {}, false, {newExpression(std::move(tok))}}; }
AST newCompletedSectionStatement(AST n) { return AST{ASTKind::completed_stmt, {}, false, {std::move(n)}}; }
AST newSkipStatement(AST n) { return AST{ASTKind::skip, {}, false, {std::move(n)}}; }
AST startNode() { return AST{ASTKind::start, {}, false, {AST{}}}; }

// Nodes in error texts show their kinds only, never their text: a line of a credentials file
// that does not parse may hold a secret.
std::string Render(const Lexeme& t) { return fmt::format("{{{} {}}}", String(t.t), String(t.valueType)); }
std::string Render(const AST& n) {
  std::string children;
  for (const auto& c : n.children) {
    if (!children.empty()) children += ' ';
    children += Render(c);
  }
  // String returns an empty name for this kind, so the error text sets it here.
  const std::string_view kind = n.kind == ASTKind::assign_expr ? "assign_expr" : String(n.kind);
  return fmt::format("{{{} {} {} [{}]}}", kind, Render(n.root), n.rootToken, children);
}

// Blanks other than LF and CR at either end of the node's text.
void trimSpaces(AST& k) {
  const std::u32string_view s = k.root.raw.get();
  std::size_t b = 0, e = s.size();
  while (b < e && isWhitespace(s[b])) ++b;
  while (e > b && isWhitespace(s[e - 1])) --e;
  k.root.raw.narrow(b, e);
}

enum class ParseState {
  // Invalid has to stay 0: the table starts zero-filled, so a cell or row that is not set, such as
  // the one of ASTKind::none, refuses its token.
  Invalid = 0, BeginExpression, BeginAssignment, AppendValue, OpenSection, ExtendSectionName, CloseSection,
  SkipLines, KeepNode, BeginComment, CompleteNode, Finish
};

// Rows: popped node; columns: current token.
constexpr std::size_t kKinds = 10, kTokens = 8;
using Table = std::array<std::array<ParseState, kTokens>, kKinds>;

const Table& ParseTable() {
  static const Table table = [] {
    using S = ParseState;
    // Rows and cells are placed by enum value, so reordering either enum does no harm, but a new
    // enumerator needs kKinds or kTokens raised with it.
    Table t{};
    auto row = [&](ASTKind k, std::array<ParseState, kTokens> r) { t[static_cast<std::size_t>(k)] = r; };
    // literal, sep, comma, op, ws, newline, comment, none  (order of TokenType below)
    auto cells = [](S literal, S sep, S comma, S op, S ws, S newline, S comment, S none) {
      std::array<ParseState, kTokens> r{};
      r[static_cast<std::size_t>(TokenType::literal)] = literal;
      r[static_cast<std::size_t>(TokenType::sep)] = sep;
      r[static_cast<std::size_t>(TokenType::comma)] = comma;
      r[static_cast<std::size_t>(TokenType::op)] = op;
      r[static_cast<std::size_t>(TokenType::ws)] = ws;
      r[static_cast<std::size_t>(TokenType::newline)] = newline;
      r[static_cast<std::size_t>(TokenType::comment)] = comment;
      r[static_cast<std::size_t>(TokenType::none)] = none;
      return r;
    };
    const S I = S::Invalid;
    row(ASTKind::start, cells(S::BeginExpression, S::OpenSection, I, I, S::KeepNode, S::KeepNode, S::BeginComment, S::Finish));
    row(ASTKind::comment, cells(S::BeginExpression, S::OpenSection, I, I, S::KeepNode, S::KeepNode, S::BeginComment, S::CompleteNode));
    // A key gathers literals and blanks until ':' or '=' turns it into an assignment. If the line
    // ends first, the key is skipped.
    row(ASTKind::expr, cells(S::AppendValue, S::OpenSection, I, S::BeginAssignment, S::AppendValue, S::SkipLines, S::BeginComment, S::CompleteNode));
    // Blanks after the operator are dropped, and a line that ends before any value is skipped, so
    // "key =" stores nothing.
    row(ASTKind::assign_expr, cells(S::AppendValue, S::AppendValue, I, S::AppendValue, S::KeepNode, S::SkipLines, I, S::SkipLines));
    row(ASTKind::stmt, cells(S::ExtendSectionName, S::CloseSection, I, I, S::KeepNode, S::KeepNode, S::BeginComment, S::CompleteNode));
    // Operators and brackets within a value belong to it: "a=b=c" gives "b=c". A comma token drops
    // the whole assignment, but it arises only where a token starts, so "a=b,c" is kept as one
    // literal.
    row(ASTKind::expr_stmt, cells(S::AppendValue, S::AppendValue, S::SkipLines, S::AppendValue, S::AppendValue, S::CompleteNode, S::BeginComment, S::Finish));
    // A line break inside the brackets is passed over, while a comment or the end of the text
    // there is an error.
    row(ASTKind::section_stmt, cells(S::ExtendSectionName, S::CloseSection, I, S::ExtendSectionName, S::ExtendSectionName, S::KeepNode, I, I));
    row(ASTKind::completed_stmt, cells(S::BeginExpression, S::OpenSection, I, I, S::KeepNode, S::KeepNode, S::BeginComment, S::CompleteNode));
    row(ASTKind::skip, cells(S::BeginExpression, S::OpenSection, I, I, S::KeepNode, S::KeepNode, S::BeginComment, S::Finish));
    return t;
  }();
  return table;
}

// Built once at start-up, with the parse table.
[[maybe_unused]] const bool kTablesBuilt = (ParseTable(), true);

}  // namespace

// ---- values and the visitor ----------------------------------------------------------------

class Builder {
 public:
  static Result<Value> newValue(ValueType t, int base, std::u32string_view raw) {
    Value v;
    v.Type = t;
    v.raw_ = Encode(raw);
    const std::string& text = v.raw_;
    switch (t) {
      case ValueType::FLOAT: {
        // strtod sets errno on a range error but does not clear it on success, so an earlier value
        // would be misread.
        errno = 0;
        char* end = nullptr;
        const double d = std::strtod(text.c_str(), &end);
        // A number too large for a double, such as 1e999, is no error: it stays as its text with
        // type STRING. One that is too small may also report ERANGE, but remains a FLOAT.
        if (errno == ERANGE && (d == HUGE_VAL || d == -HUGE_VAL)) {
          v.Type = ValueType::STRING;
        } else if (end != text.c_str() + text.size() || text.empty()) {
          return Fail(Error(fmt::format("invalid decimal number {}", text)));
        } else {
          v.decimal_ = d;
        }
        break;
      }
      case ValueType::INT: {
        std::string_view digits = text;
        // from_chars takes no base prefix, so the two characters of "0x", "0b" or "0o" are cut
        // first: "0x1F" is read as "1F" and gives 31.
        if (base != 10 && digits.size() >= 2) digits.remove_prefix(2);
        std::int64_t n = 0;
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n, base);
        // Beyond 64 bits the digits stay as text: 99999999999999999999 becomes a STRING.
        if (ec == std::errc::result_out_of_range) {
          v.Type = ValueType::STRING;
        } else if (ec != std::errc() || p != digits.data() + digits.size()) {
          return Fail(Error(fmt::format("invalid integer {}", text)));
        } else {
          v.integer_ = n;
        }
        break;
      }
      case ValueType::BOOL:
        v.boolean_ = text == "true";
        break;
      default:
        break;
    }
    return v;
  }

  // The visitor over completed nodes, in the order they complete.
  static Status Visit(AST& n, std::string& scope, Sections& sections) {
    switch (n.kind) {
      case ASTKind::expr:
      case ASTKind::expr_stmt:
        return VisitExpr(n, scope, sections);
      case ASTKind::stmt:
      case ASTKind::completed_stmt:
        return VisitStatement(n, scope, sections);
      // Comments and skipped nodes complete like the others but add nothing to the sections.
      default:
        return Ok();
    }
  }

 private:
  static Status VisitExpr(AST& n, const std::string& scope, Sections& sections) {
    if (n.kind == ASTKind::expr_stmt) {
      AST& assign = n.GetRoot();
      if (assign.kind == ASTKind::assign_expr && assign.children.size() >= 2) {
        const std::string key = Encode(assign.children[0].root.raw.get());
        const Lexeme& vt = assign.children[1].root;
        auto v = newValue(vt.valueType, vt.base, vt.raw.get());
        if (!v) return Fail(v.error());
        // A repeated key takes its last value. Indexing by scope creates the section if need be,
        // so keys before the first header land in a section with an empty name.
        sections.container[scope].values.insert_or_assign(key, std::move(*v));
        return Ok();
      }
    }
    // A bare key gets here when a comment, a '[' or the end of the text completes it; one ended by
    // a line break is skipped in parse and causes no error.
    return Fail(ParseError(fmt::format("unsupported expression {}", Render(n))));
  }

  static Status VisitStatement(AST& n, std::string& scope, Sections& sections) {
    if (n.kind == ASTKind::completed_stmt) {
      AST& child = n.GetRoot();
      // "[]" fails here: no name token ever replaced the stmt node that '[' created.
      if (child.kind != ASTKind::section_stmt) return Fail(ParseError("unsupported child statement: ini.AST"));
      const std::string name = Encode(child.root.raw.get());
      // A repeated header starts its section afresh: after [a] with x, then [a] again with y, only
      // y is left. The scope then moves to this name for the assignments that follow.
      sections.container.insert_or_assign(name, Section{});
      scope = name;
      return Ok();
    }
    return Fail(ParseError(fmt::format("unsupported statement: {}", String(n.kind))));
  }
};

namespace {

// The shift-reduce parse over the tokens. Each node goes to the visitor as it completes, in the
// order a list of completed nodes would hold them; the first visit error is kept and reported
// only when the parse itself gets through, so the result is that of parsing everything first
// and walking the list after.
Result<Sections> parse(std::u32string_view text, const std::vector<Token>& tokens) {
  std::vector<AST> stack;
  stack.reserve(3);
  stack.push_back(startNode());
  bool shouldSkip = false;
  TokenType prevTok = TokenType::none;
  std::size_t next = 0;

  Sections sections;
  std::string scope;
  std::optional<Error> visitError;
  auto complete = [&](AST& k) {
    // After the first visit error the later nodes are still parsed but no longer visited, so a
    // syntax error further down takes precedence over it.
    if (k.kind == ASTKind::start || visitError) return;
    if (auto st = Builder::Visit(k, scope, sections); !st) visitError = st.error();
  };
  auto result = [&]() -> Result<Sections> {
    if (visitError) return Fail(*visitError);
    return std::move(sections);
  };

  // Each turn pops one node, pairs it with the current token and as a rule pushes one node back.
  // The token is used up whatever the step, so the text is passed once. When the tokens run out, t
  // keeps the type none, and that column of the table brings the parse to its end.
  while (!stack.empty()) {
    AST k = std::move(stack.back());
    stack.pop_back();
    const bool remain = next < tokens.size();
    Lexeme t;
    if (remain) {
      const Token& tok = tokens[next];
      const std::size_t end = next + 1 < tokens.size() ? tokens[next + 1].off : text.size();
      t = Lexeme{tok.t, tok.valueType, tok.base, Text(text.substr(tok.off, end - tok.off))};
    }

    ParseState step = ParseTable()[static_cast<std::size_t>(k.kind)][static_cast<std::size_t>(t.t)];
    // Skipping stops at a token that directly follows a newline and is not a blank. An indented
    // line is therefore skipped too: its leading blank becomes prevTok, and the literal after it
    // no longer follows a newline. Settings nested under an empty "key =" are passed over this
    // way.
    if (shouldSkip && prevTok == TokenType::newline && t.t != TokenType::ws) {
      shouldSkip = false;
      prevTok = TokenType::none;
    } else {
      prevTok = t.t;
      if (shouldSkip) {
        // Leaves the while loop; the skipped node needs no visit.
        if (!remain) break;
        step = ParseState::KeepNode;
      }
    }

    switch (step) {
      case ParseState::BeginExpression:
        complete(k);
        stack.push_back(newExpression(std::move(t)));
        break;
      case ParseState::BeginAssignment: {
        // Blanks before the operator were appended to the key, so "my key = v" needs this cut to
        // be stored under "my key".
        trimSpaces(k);
        AST a{ASTKind::assign_expr, std::move(t), true, {}};
        a.children.push_back(std::move(k));
        stack.push_back(std::move(a));
        break;
      }
      case ParseState::AppendValue:
        if (k.kind == ASTKind::expr) {
          k.root.raw.append(t.raw.get());
          stack.push_back(std::move(k));
        } else if (k.kind == ASTKind::assign_expr) {
          // The first value token closes the shape VisitExpr expects: an expr_stmt around an
          // assignment whose children are the key and the value.
          k.children.push_back(newExpression(std::move(t)));
          stack.push_back(newExprStatement(std::move(k)));
        } else {  // expr_stmt
          AST& value = k.GetRoot().children.back();
          // More tokens turn a number or bool into plain text: "10 20" becomes the STRING "10 20",
          // and even a trailing blank changes the type. After a quoted string the further tokens
          // are ignored, so its closing quote stays the last character, which StringValue relies
          // on.
          if (value.root.valueType != ValueType::QUOTED_STRING) {
            value.root.valueType = ValueType::STRING;
            value.root.raw.append(t.raw.get());
          }
          stack.push_back(std::move(k));
        }
        break;
      case ParseState::OpenSection:
        // The table sends both brackets here, so a stray ']' at the start of a line is caught by
        // this test.
        if (t.raw.get() != U"[") return Fail(ParseError("expected '['"));
        complete(k);
        stack.push_back(newStatement());
        break;
      case ParseState::ExtendSectionName:
        if (k.kind == ASTKind::stmt) {
          // The stmt node that '[' pushed is dropped and the first name token takes its place;
          // later tokens extend that one.
          stack.push_back(newSectionStatement(std::move(t)));
        } else {
          k.root.raw.append(t.raw.get());
          stack.push_back(std::move(k));
        }
        break;
      case ParseState::CloseSection:
        if (t.raw.get() != U"]") return Fail(ParseError("expected ']'"));
        // "[ a ]" is stored as "a"; blanks inside the name stay.
        trimSpaces(k.GetRoot());
        stack.push_back(newCompletedSectionStatement(std::move(k)));
        break;
      case ParseState::SkipLines:
        stack.push_back(newSkipStatement(std::move(k)));
        shouldSkip = true;
        break;
      case ParseState::KeepNode:
        stack.push_back(std::move(k));
        break;
      case ParseState::BeginComment:
        // The start node stays beneath the comment, so it is there again once the comment
        // completes. Any other node is complete at this point: "a=b #c" stores a before the
        // comment begins.
        if (k.kind == ASTKind::start) stack.push_back(std::move(k));
        else complete(k);
        stack.push_back(newCommentStatement(std::move(t)));
        break;
      case ParseState::CompleteNode:
        complete(k);
        // Without a fresh start node the stack would be empty after the first assignment line, and
        // the loop would end with the rest of the text unread. At the end of the text this node's
        // Finish cell ends the parse.
        if (stack.empty()) stack.push_back(startNode());
        break;
      case ParseState::Finish:
        complete(k);
        return result();
      case ParseState::Invalid:
        return Fail(ParseError(fmt::format("invalid state with ASTKind {} and TokenType {}", Render(k), String(t.t))));
    }
    if (remain) ++next;
  }
  return result();
}

Error tooLarge(std::string_view what) {
  // Shares its kind with the one OpenFile looks for after a read, so callers can test for either
  // size limit in the same way.
  return Error::Format("{} is larger than {} bytes", what, kMaxFileBytes).Tagged(commons::kFileTooLarge);
}

}  // namespace

std::string_view String(ValueType t) {
  switch (t) {
    case ValueType::NONE: return "NONE";
    case ValueType::FLOAT: return "FLOAT";
    case ValueType::INT: return "INT";
    case ValueType::STRING: return "STRING";
    case ValueType::QUOTED_STRING: return "";
    case ValueType::BOOL: return "BOOL";
  }
  return "";
}

std::string ParseErrorMessage(const Error& err) {
  if (!err.Is(kParseError)) return {};
  std::string_view m = err.Message();
  // The bound keeps remove_prefix within the message, as cutting more than its length is
  // undefined.
  m.remove_prefix(std::min(m.size(), kParseErrorCode.size() + 2));
  return std::string(m);
}

std::string Value::StringValue() const {
  // Every character these rules look at is ASCII, which never occurs inside a longer UTF-8
  // sequence, so the rules run on the bytes.
  if (Type == ValueType::QUOTED_STRING) {
    if (raw_.size() < 2) return {};
    // Drops the two quotes, which the lexer kept as part of the token.
    std::string_view in(raw_.data() + 1, raw_.size() - 2);
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
      const char c = in[i];
      // An escape is resolved by overwriting the backslash already written: for a backslash and
      // 'n', the second step turns the last output byte into a line feed. An unknown pair such as
      // a backslash and 'd' keeps both characters.
      if (i > 0 && !out.empty() && out.back() == '\\') {
        char r = 0;
        switch (c) {
          case '"': r = '"'; break;
          case '\'': r = '\''; break;
          case '\\': r = '\\'; break;
          case 'n': r = '\n'; break;
          case 't': r = '\t'; break;
          default: break;
        }
        if (r) {
          out.back() = r;
          continue;
        }
      }
      out.push_back(c);
    }
    return out;
  }
  std::size_t b = 0, e = raw_.size();
  while (b < e && (raw_[b] == ' ' || raw_[b] == '\n')) ++b;
  while (e > b && (raw_[e - 1] == ' ' || raw_[e - 1] == '\n')) --e;
  return raw_.substr(b, e - b);
}

std::string Value::Text() const {
  switch (Type) {
    // Prints six decimals, so 1.5 reads "decimal: 1.500000".
    case ValueType::FLOAT: return fmt::format("decimal: {:f}", decimal_);
    case ValueType::INT: return fmt::format("integer: {}", integer_);
    case ValueType::STRING: return "string: " + raw_;
    case ValueType::QUOTED_STRING: return "quoted string: " + raw_;
    case ValueType::BOOL: return fmt::format("bool: {}", boolean_);
    case ValueType::NONE: break;
  }
  return "union not set";
}

bool Section::Has(std::string_view key) const { return values.find(key) != values.end(); }

std::pair<ValueType, bool> Section::ValueTypeOf(std::string_view key) const {
  auto it = values.find(key);
  if (it == values.end()) return {ValueType::NONE, false};
  return {it->second.Type, true};
}

bool Section::Bool(std::string_view key) const {
  auto it = values.find(key);
  // A missing key and a value of another type both read as false; ValueTypeOf tells them apart.
  // Int and Float64 do the same with 0, and neither converts, so Float64 of an INT is 0.
  return it != values.end() && it->second.Type == ValueType::BOOL && it->second.BoolValue();
}

std::int64_t Section::Int(std::string_view key) const {
  auto it = values.find(key);
  return it != values.end() && it->second.Type == ValueType::INT ? it->second.IntValue() : 0;
}

double Section::Float64(std::string_view key) const {
  auto it = values.find(key);
  return it != values.end() && it->second.Type == ValueType::FLOAT ? it->second.FloatValue() : 0;
}

std::string Section::String(std::string_view key) const {
  auto it = values.find(key);
  // Works for each type, because a value keeps its source text: an INT written as 0x1F gives
  // "0x1F", not 31.
  return it == values.end() ? std::string() : it->second.StringValue();
}

const Section* Sections::GetSection(std::string_view name) const {
  auto it = container.find(name);
  // Points into the container, so it is valid while this object lives and the section is not
  // removed.
  return it == container.end() ? nullptr : &it->second;
}

std::vector<std::string> Sections::List() const {
  std::vector<std::string> names;
  names.reserve(container.size());
  for (const auto& [name, _] : container) names.push_back(name);
  return names;
}

Result<Sections> Parse(std::string_view input) {
  // Checked before decoding, which takes four bytes per code point.
  if (input.size() > kMaxFileBytes) return Fail(tooLarge("the input"));
  const std::u32string text = Decode(input);
  auto tokens = Tokenize(text);
  if (!tokens) return Fail(tokens.error());
  return parse(text, *tokens);
}

Result<Sections> OpenFile(const std::string& path) {
  std::string untrusted;
  auto bytes = commons::ReadRegularFile(path, kMaxFileBytes, &untrusted);
  if (!bytes) {
    const Error& e = bytes.error();
    // Passed on as it is, so the caller sees the size kind directly and not an SDK error around
    // it.
    if (e.Is(commons::kFileTooLarge)) return Fail(e);
    // What stands at the path and is no regular file is passed over like a directory.
    const std::string_view msg = e.Is(commons::kOpenFailed) ? "unable to open file" : "unable to read file";
    return Fail(errors::New(std::string(kErrCodeUnableToReadFile), std::string(msg), e));
  }
  // Parse errors are returned unwrapped and keep kParseError. What the read left in untrusted is
  // handed over only with sections that parsed.
  auto sections = Parse(*bytes);
  if (sections) sections->Untrusted = std::move(untrusted);
  return sections;
}

}  // namespace fg::cloudsdk::ini
