/*
 * Reads one JSON text into a tree of Node records by recursive descent. document() starts value(),
 * which picks a reader by the first byte; object() and array() call value() again for what they
 * hold. The readers share one cursor, i_: a reader that succeeds leaves it just past what it took,
 * and one that meets a syntax error leaves it where unexpected() is to take its offset. The first
 * failure ends the parse and the partly built tree is dropped.
 */
#include <cstdint>

#include "commons/utf8.h"
#include "keyserver/remote/wire_json_internal.h"

namespace fg::keyserver::remote::wire {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a byte that is no hex digit, which hex4() turns into its own failure.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The lead byte tells the length and each later byte carries six bits: 0xE9 becomes C3 A9.
// Surrogates are not checked here, so string() has to replace them before it calls.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

constexpr uint32_t kReplacement = 0xFFFD;

class parser {
 public:
  explicit parser(std::string_view t) : t_(t) {}

  Result<Node> document() {
    Node root;
    skipSpace();
    if (auto st = value(root, 0); !st) return Fail(st.error());
    skipSpace();
    // The value is complete here, so anything but white space after it refuses the document: "1 2"
    // fails at offset 2.
    if (i_ < t_.size()) return Fail(unexpected());
    return root;
  }

 private:
  void skipSpace() {
    while (i_ < t_.size() && isSpace(t_[i_])) ++i_;
  }

  // The offending byte is quoted with its offset, never more of the input.
  Error unexpected() const {
    if (i_ >= t_.size()) return Error("json: input ends before the value is complete");
    // Unsigned, so that a byte such as 0xE9 prints as 0xe9 and not as a negative number where char
    // is signed.
    const unsigned char c = static_cast<unsigned char>(t_[i_]);
    if (c < 0x20 || c >= 0x7f) return Error::Format("json: unexpected character 0x{:02x} at offset {}", c, i_);
    return Error::Format("json: unexpected character '{}' at offset {}", static_cast<char>(c), i_);
  }

  Status value(Node& out, int depth) {
    if (i_ >= t_.size()) return Fail(unexpected());
    const char c = t_[i_];
    if (c == '{' || c == '[') {
      // Bounds the recursion and with it the stack used. The root is read at depth 0, so 512
      // containers inside each other pass and the 513th is refused.
      if (depth >= kMaxDepth) return Fail(Error::Format("json: nesting deeper than {} levels", kMaxDepth));
      return c == '{' ? object(out, depth + 1) : array(out, depth + 1);
    }
    if (c == '"') {
      out.kind = Node::Kind::String;
      return string(out.text);
    }
    if (c == '-' || isDigit(c)) return number(out);
    for (std::string_view lit : {"true", "false", "null"}) {
      // substr() clips at the end of the input, so a cut-off "tru" just does not match. What
      // follows the literal is left to the caller: "truex" matches here and then fails at the 'x'.
      if (t_.substr(i_, lit.size()) == lit) {
        out.kind = lit == "null" ? Node::Kind::Null : Node::Kind::Bool;
        if (out.kind == Node::Kind::Bool) out.text = lit;
        i_ += lit.size();
        return Ok();
      }
    }
    return Fail(unexpected());
  }

  Status object(Node& out, int depth) {
    out.kind = Node::Kind::Object;
    ++i_;  // '{'
    skipSpace();
    if (i_ < t_.size() && t_[i_] == '}') {
      ++i_;
      return Ok();
    }
    for (;;) {
      skipSpace();
      // Also reached after a comma, so a trailing one, as in {"a":1,}, fails at the '}'.
      if (i_ >= t_.size() || t_[i_] != '"') return Fail(unexpected());
      std::pair<std::string, Node> m;
      if (auto st = string(m.first); !st) return st;
      skipSpace();
      if (i_ >= t_.size() || t_[i_] != ':') return Fail(unexpected());
      ++i_;
      skipSpace();
      if (auto st = value(m.second, depth); !st) return st;
      // Repeated names are all kept, in order; choosing between them is up to whoever reads the
      // members.
      out.members.push_back(std::move(m));
      skipSpace();
      if (i_ < t_.size() && t_[i_] == ',') {
        ++i_;
        continue;
      }
      if (i_ < t_.size() && t_[i_] == '}') {
        ++i_;
        return Ok();
      }
      return Fail(unexpected());
    }
  }

  Status array(Node& out, int depth) {
    out.kind = Node::Kind::Array;
    ++i_;  // '['
    skipSpace();
    if (i_ < t_.size() && t_[i_] == ']') {
      ++i_;
      return Ok();
    }
    for (;;) {
      skipSpace();
      Node item;
      if (auto st = value(item, depth); !st) return st;
      out.items.push_back(std::move(item));
      skipSpace();
      if (i_ < t_.size() && t_[i_] == ',') {
        ++i_;
        continue;
      }
      if (i_ < t_.size() && t_[i_] == ']') {
        ++i_;
        return Ok();
      }
      return Fail(unexpected());
    }
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  Status number(Node& out) {
    const size_t start = i_;
    // value() comes here only at a '-' or a digit, so this first byte exists.
    if (t_[i_] == '-') ++i_;
    if (i_ >= t_.size() || !isDigit(t_[i_])) return Fail(unexpected());
    // A leading zero ends the integer part. In "012" the number is just 0, and the caller then
    // fails at the '1'.
    if (t_[i_] == '0') {
      ++i_;
    } else {
      while (i_ < t_.size() && isDigit(t_[i_])) ++i_;
    }
    if (i_ < t_.size() && t_[i_] == '.') {
      ++i_;
      if (i_ >= t_.size() || !isDigit(t_[i_])) return Fail(unexpected());
      while (i_ < t_.size() && isDigit(t_[i_])) ++i_;
    }
    if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
      ++i_;
      if (i_ < t_.size() && (t_[i_] == '+' || t_[i_] == '-')) ++i_;
      if (i_ >= t_.size() || !isDigit(t_[i_])) return Fail(unexpected());
      while (i_ < t_.size() && isDigit(t_[i_])) ++i_;
    }
    out.kind = Node::Kind::Number;
    out.text = t_.substr(start, i_ - start);
    return Ok();
  }

  // Four hex digits at i_ (after "\u"), or -1.
  int32_t hex4(size_t at) const {
    // A result of 0 or more also proves that the four bytes are there, so string() steps over them
    // without a check of its own.
    if (at + 4 > t_.size()) return -1;
    int32_t v = 0;
    for (size_t k = at; k < at + 4; ++k) {
      const int h = hexValue(t_[k]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  Status string(std::string& out) {
    ++i_;  // '"'
    for (;;) {
      if (i_ >= t_.size()) return Fail(unexpected());
      // Unsigned, since with a signed char the bytes from 0x80 up would be negative and be refused
      // as control characters below.
      const unsigned char c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') {
        ++i_;
        return Ok();
      }
      if (c < 0x20) return Fail(unexpected());
      if (c == '\\') {
        if (i_ + 1 >= t_.size()) {
          // The backslash is the last byte. Moving to the end makes unexpected() report input that
          // ended early instead of quoting the backslash.
          i_ = t_.size();
          return Fail(unexpected());
        }
        const char e = t_[i_ + 1];
        i_ += 2;
        switch (e) {
          case '"': out.push_back('"'); break;
          case '\\': out.push_back('\\'); break;
          case '/': out.push_back('/'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case 'u': {
            int32_t cp = hex4(i_);
            if (cp < 0) return Fail(unexpected());
            i_ += 4;
            if (cp >= 0xD800 && cp <= 0xDBFF && t_.substr(i_, 2) == "\\u") {
              const int32_t lo = hex4(i_ + 2);
              if (lo >= 0xDC00 && lo <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                i_ += 6;
              }
            }
            if (cp >= 0xD800 && cp <= 0xDFFF) cp = kReplacement;  // a lone surrogate
            appendUtf8(out, static_cast<uint32_t>(cp));
            break;
          }
          default:
            // i_ is already past the escape; one step back puts it on the letter after the
            // backslash, which the error then quotes.
            --i_;
            return Fail(unexpected());
        }
        continue;
      }
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        ++i_;
      } else if (const size_t n = commons::utf8::ValidSequenceLength(t_.substr(i_)); n > 0) {
        out.append(t_.substr(i_, n));
        i_ += n;
      } else {
        // Skips a single byte, so a run of bad bytes gives one U+FFFD for each.
        appendUtf8(out, kReplacement);
        ++i_;
      }
    }
  }

  // A view: the input must outlive the parser. The nodes hold copies, so a finished tree does not
  // depend on it.
  std::string_view t_;
  size_t i_ = 0;
};

}  // namespace

Result<Node> Parse(std::string_view text) { return parser(text).document(); }

std::string_view KindName(Node::Kind kind) {
  switch (kind) {
    case Node::Kind::Null: return "null";
    case Node::Kind::Bool: return "bool";
    case Node::Kind::Number: return "number";
    case Node::Kind::String: return "string";
    case Node::Kind::Array: return "array";
    case Node::Kind::Object: return "object";
  }
  return "value";
}

}  // namespace fg::keyserver::remote::wire
