#include "commons/json.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "commons/utf8.h"

namespace fg::commons {

using ojson = nlohmann::ordered_json;

namespace json_internal {

// One value of a document: where its text lies and its children in document order (the
// members of an object, the elements of an array), beside the parsed value.
struct Node {
  size_t begin = 0;
  size_t end = 0;
  std::vector<Node> kids;
  const ojson* value = nullptr;
};

struct Doc {
  std::string text;
  ojson root;
  Node top;
};

}  // namespace json_internal

namespace {

using json_internal::Node;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Inside strings, replaces each byte that does not start a valid UTF-8 sequence with U+FFFD
// and each escaped surrogate that is not half of a pair with \ufffd (same length), so such
// text reads as lenient writers meant it instead of failing. nullopt when nothing changes.
std::optional<std::string> sanitize(std::string_view t) {
  std::string out;
  size_t flushed = 0;
  auto replace = [&](size_t at, size_t len, std::string_view with) {
    out.append(t.substr(flushed, at - flushed)).append(with);
    flushed = at + len;
  };
  auto surrogateAt = [&](size_t i, unsigned lo, unsigned hi) {
    if (i + 6 > t.size() || t[i] != '\\' || t[i + 1] != 'u') return false;
    unsigned v = 0;
    for (size_t k = i + 2; k < i + 6; ++k) {
      char c = t[k];
      if (!isHex(c)) return false;
      v = v * 16 + unsigned(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return v >= lo && v <= hi;
  };
  bool inString = false;
  size_t i = 0;
  while (i < t.size()) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    if (!inString) {
      inString = c == '"';
      ++i;
    } else if (c == '"') {
      inString = false;
      ++i;
    } else if (c == '\\') {
      if (surrogateAt(i, 0xD800, 0xDBFF) && surrogateAt(i + 6, 0xDC00, 0xDFFF)) {
        i += 12;
      } else if (surrogateAt(i, 0xD800, 0xDFFF)) {
        replace(i, 6, "\\ufffd");
        i += 6;
      } else {
        i += 2;
      }
    } else if (c < 0x80) {
      ++i;
    } else if (size_t n = utf8::ValidSequenceLength(t.substr(i)); n > 0) {
      i += n;
    } else {
      replace(i, 1, "\xEF\xBF\xBD");
      ++i;
    }
  }
  if (flushed == 0) return std::nullopt;
  out.append(t.substr(flushed));
  return out;
}

// A character as syntax errors quote it: 'x', '\n', '\x01', '"', '\''.
std::string quoteChar(unsigned char c) {
  switch (c) {
    case '\'': return "'\\''";
    case '"': return "'\"'";
    case '\\': return "'\\\\'";
    case '\a': return "'\\a'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\v': return "'\\v'";
    default: break;
  }
  if (c < 0x20 || c == 0x7f) return fmt::format("'\\x{:02x}'", c);
  if (c >= 0x80 && c < 0xa0) return fmt::format("'\\u{:04x}'", c);
  std::string s = "'";
  if (c >= 0x80) {
    // A stray byte reads as the code point of the same number.
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(c);
  }
  return s + "'";
}

// Builds the document and, in step with the parser's events, the text span of every value:
// events arrive in text order, so a cursor that skips white space and separators finds each
// value where its event says it starts.
class Builder final : public nlohmann::json_sax<ojson> {
 public:
  Builder(std::string_view text, ojson& root, Node& top) : t_(text), root_(root), top_(top) {}

  std::optional<Error> error;

  bool null() override { return scalar(ojson(nullptr), cursorAfterValue() + 4); }
  bool boolean(bool v) override { return scalar(ojson(v), cursorAfterValue() + (v ? 4 : 5)); }
  bool number_integer(number_integer_t v) override { return scalar(ojson(v), numberEnd()); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(ojson(v), numberEnd()); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(ojson(v), numberEnd()); }
  bool string(string_t& v) override { return scalar(ojson(std::move(v)), stringEnd(cursorAfterValue())); }
  bool binary(binary_t&) override { return false; }
  bool key(string_t& k) override {
    cur_ = stringEnd(cursorAfterValue());
    key_ = std::move(k);
    return true;
  }
  bool start_object(std::size_t) override { return open(ojson::object()); }
  bool start_array(std::size_t) override { return open(ojson::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t consumed, const std::string& token,
                   const nlohmann::detail::exception& ex) override {
    error = syntaxError(consumed, token, ex.what());
    return false;
  }

 private:
  struct Frame {
    ojson* value;
    Node* node;
  };

  // Skips white space and the separator (":" or ",") that may stand before a value.
  size_t cursorAfterValue() {
    while (cur_ < t_.size() && (isSpace(t_[cur_]) || t_[cur_] == ':' || t_[cur_] == ',')) ++cur_;
    return cur_;
  }
  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, the parser having checked it.
  size_t numberEnd() {
    size_t i = cursorAfterValue();
    auto digits = [&] {
      while (i < t_.size() && t_[i] >= '0' && t_[i] <= '9') ++i;
    };
    if (i < t_.size() && t_[i] == '-') ++i;
    if (i < t_.size() && t_[i] == '0') ++i;
    else digits();
    if (i < t_.size() && t_[i] == '.') {
      ++i;
      digits();
    }
    if (i < t_.size() && (t_[i] == 'e' || t_[i] == 'E')) {
      ++i;
      if (i < t_.size() && (t_[i] == '+' || t_[i] == '-')) ++i;
      digits();
    }
    return i;
  }
  size_t stringEnd(size_t begin) const {
    size_t i = begin + 1;
    while (i < t_.size() && t_[i] != '"') i += t_[i] == '\\' ? 2 : 1;
    return i + 1;
  }

  // Puts a new value where the parser is: the root, the next array element, or the member
  // named by the last key (a repeated name replaces the earlier value in its place).
  std::pair<ojson*, Node*> place(ojson v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return {&root_, &top_};
    }
    Frame& f = stack_.back();
    if (f.value->is_array()) {
      f.value->push_back(std::move(v));
      f.node->kids.emplace_back();
      return {&f.value->back(), &f.node->kids.back()};
    }
    auto& obj = f.value->get_ref<ojson::object_t&>();
    auto [it, inserted] = obj.emplace(key_, nullptr);
    it->second = std::move(v);
    auto index = static_cast<size_t>(it - obj.begin());
    if (inserted) f.node->kids.emplace_back();
    else f.node->kids[index] = Node{};
    return {&it->second, &f.node->kids[index]};
  }

  bool scalar(ojson v, size_t end) {
    size_t begin = cur_;
    auto [slot, node] = place(std::move(v));
    node->begin = begin;
    node->end = end;
    cur_ = end;
    return true;
  }

  bool open(ojson v) {
    if (stack_.size() >= static_cast<size_t>(json::kMaxDepth)) {
      error = Error("exceeded max depth");
      return false;
    }
    size_t begin = cursorAfterValue();
    auto [slot, node] = place(std::move(v));
    node->begin = begin;
    stack_.push_back({slot, node});
    cur_ = begin + 1;
    return true;
  }

  bool close() {
    while (cur_ < t_.size() && (isSpace(t_[cur_]) || t_[cur_] == ',')) ++cur_;
    cur_ += 1;
    stack_.back().node->end = cur_;
    stack_.pop_back();
    return true;
  }

  // The parser's complaint in the words of the usual JSON error texts.
  Error syntaxError(size_t consumed, const std::string& token, std::string_view what) {
    if (consumed > t_.size() || consumed == 0) return Error("unexpected end of JSON input");
    bool lexical = what.find("; last read: '") != std::string_view::npos;
    std::string_view context = "looking for beginning of value";
    if (what.ends_with("expected end of input")) context = "after top-level value";
    else if (what.find("while parsing object key") != std::string_view::npos)
      context = "looking for beginning of object key string";
    else if (what.find("while parsing object separator") != std::string_view::npos) context = "after object key";
    else if (what.find("while parsing object ") != std::string_view::npos) context = "after object key:value pair";
    else if (what.find("while parsing array ") != std::string_view::npos) context = "after array element";

    if (what.find("number overflow") != std::string_view::npos) {
      // A number past the range of a double cannot be held, whatever field it is for.
      return Error::Format("json: number {} is out of range", token);
    }
    if (!lexical) {
      // A token that is valid but misplaced: a structural character just read, or a string,
      // number or literal that starts where the cursor stands.
      size_t at = consumed - 1;
      if (std::string_view("{}[],:").find(t_[at]) == std::string_view::npos) at = cursorAfterValue();
      return Error::Format("invalid character {} {}", quoteChar(t_[at]), context);
    }
    // The lexer stopped at the last byte it read; the token it was reading starts at the cursor.
    size_t bad = consumed - 1;
    size_t start = cursorAfterValue();
    bool valuePlace = context == "looking for beginning of value" ||
                      (context == "looking for beginning of object key string" && start < t_.size() &&
                       t_[start] == '"');
    if (start >= bad || !valuePlace) {
      return Error::Format("invalid character {} {}", quoteChar(t_[start < t_.size() ? start : bad]), context);
    }
    return Error::Format("invalid character {} {}", quoteChar(t_[bad]), insideToken(start, bad));
  }

  std::string insideToken(size_t start, size_t bad) const {
    char first = t_[start];
    if (first == '"') {
      for (size_t i = start + 1; i < bad;) {
        if (t_[i] != '\\') {
          ++i;
          continue;
        }
        if (i + 1 == bad) return "in string escape code";
        if (t_[i + 1] == 'u' && bad <= i + 5) return "in \\u hexadecimal character escape";
        i += t_[i + 1] == 'u' ? 6 : 2;
      }
      return "in string literal";
    }
    if (first == '-' || (first >= '0' && first <= '9')) {
      char prev = t_[bad - 1];
      if (prev == '.') return "after decimal point in numeric literal";
      if (bad - 1 > start && (prev == 'e' || prev == 'E' || prev == '+' || prev == '-'))
        return "in exponent of numeric literal";
      return "in numeric literal";
    }
    std::string_view word = first == 't' ? "true" : first == 'f' ? "false" : "null";
    size_t k = bad - start;
    if (k < word.size()) return fmt::format("in literal {} (expecting {})", word, quoteChar(word[k]));
    return fmt::format("in literal {}", word);
  }

  std::string_view t_;
  ojson& root_;
  Node& top_;
  std::vector<Frame> stack_;
  size_t cur_ = 0;
  std::string key_;
};

// Points every span node at its value, now that the values no longer move.
void link(Node& top, const ojson& root) {
  std::vector<std::pair<Node*, const ojson*>> todo{{&top, &root}};
  while (!todo.empty()) {
    auto [node, value] = todo.back();
    todo.pop_back();
    node->value = value;
    size_t i = 0;
    if (value->is_object()) {
      for (const auto& [k, v] : value->get_ref<const ojson::object_t&>()) todo.push_back({&node->kids[i++], &v});
    } else if (value->is_array()) {
      for (const auto& v : *value) todo.push_back({&node->kids[i++], &v});
    }
  }
}

bool equalFoldAsciiImpl(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

Result<JsonValue> json::Parse(std::string_view text) {
  auto doc = std::make_shared<json_internal::Doc>();
  if (auto clean = sanitize(text)) doc->text = std::move(*clean);
  else doc->text = std::string(text);
  const std::string& t = doc->text;
  // A byte-order mark is not JSON (the parser below would skip it silently).
  if (t.starts_with("\xEF\xBB\xBF")) return Fail("invalid character " + quoteChar(0xEF) + " looking for beginning of value");

  Builder builder(t, doc->root, doc->top);
  bool ok = false;
  try {
    ok = ojson::sax_parse(t.data(), t.data() + t.size(), &builder);
  } catch (const std::exception& e) {
    return Failf("json: {}", e.what());
  }
  if (!ok) return Fail(builder.error ? *builder.error : Error("json: invalid document"));
  link(doc->top, doc->root);
  const json_internal::Node* top = &doc->top;
  return JsonValue(std::move(doc), top, "");
}

JsonValue::JsonValue() = default;

JsonValue::JsonValue(std::shared_ptr<const Doc> doc, const Node* node, std::string path)
    : doc_(std::move(doc)), node_(node), path_(std::move(path)) {}

JsonValue JsonValue::Carrier(Error e, std::string path) {
  JsonValue v;
  v.path_ = std::move(path);
  v.error_ = std::make_shared<const Error>(std::move(e));
  return v;
}

JsonValue::Type JsonValue::type() const {
  if (!node_ || !node_->value) return Type::Absent;
  switch (node_->value->type()) {
    case ojson::value_t::boolean: return Type::Bool;
    case ojson::value_t::number_integer:
    case ojson::value_t::number_unsigned:
    case ojson::value_t::number_float: return Type::Number;
    case ojson::value_t::string: return Type::String;
    case ojson::value_t::array: return Type::Array;
    case ojson::value_t::object: return Type::Object;
    default: return Type::Null;
  }
}

bool JsonValue::IsAbsent() const { return type() == Type::Absent; }
bool JsonValue::IsNull() const { return type() == Type::Null; }
bool JsonValue::IsNullOrAbsent() const { return IsAbsent() || IsNull(); }
bool JsonValue::IsObject() const { return type() == Type::Object; }
bool JsonValue::IsArray() const { return type() == Type::Array; }
bool JsonValue::IsString() const { return type() == Type::String; }
bool JsonValue::IsNumber() const { return type() == Type::Number; }
bool JsonValue::IsBool() const { return type() == Type::Bool; }

const std::string& JsonValue::Path() const { return path_; }

Status JsonValue::Check() const {
  if (error_) return Fail(*error_);
  return Ok();
}

std::string JsonValue::childPath(std::string_view name) const {
  if (path_.empty()) return std::string(name);
  std::string p;
  p.reserve(path_.size() + 1 + name.size());
  return p.append(path_).append(".").append(name);
}

JsonValue JsonValue::Get(std::string_view name) const {
  if (error_) return Carrier(*error_, childPath(name));
  if (IsNullOrAbsent()) return JsonValue(nullptr, nullptr, childPath(name));
  if (!IsObject()) return Carrier(typeError("object"), childPath(name));
  const auto& obj = node_->value->get_ref<const ojson::object_t&>();
  size_t found = obj.size();
  size_t i = 0;
  for (const auto& [k, v] : obj) {
    if (k == name) {
      found = i;
      break;
    }
    if (equalFoldAsciiImpl(k, name)) found = i;
    ++i;
  }
  if (found == obj.size()) return JsonValue(nullptr, nullptr, childPath(name));
  return JsonValue(doc_, &node_->kids[found], childPath(name));
}

bool JsonValue::Has(std::string_view name) const {
  JsonValue v = Get(name);
  return !v.error_ && !v.IsNullOrAbsent();
}

Result<std::vector<JsonValue>> JsonValue::Items() const {
  if (error_) return Fail(*error_);
  std::vector<JsonValue> out;
  if (IsNullOrAbsent()) return out;
  if (!IsArray()) return Fail(typeError("array"));
  out.reserve(node_->kids.size());
  for (size_t i = 0; i < node_->kids.size(); ++i)
    out.push_back(JsonValue(doc_, &node_->kids[i], fmt::format("{}[{}]", path_, i)));
  return out;
}

Result<std::vector<std::pair<std::string, JsonValue>>> JsonValue::Members() const {
  if (error_) return Fail(*error_);
  std::vector<std::pair<std::string, JsonValue>> out;
  if (IsNullOrAbsent()) return out;
  if (!IsObject()) return Fail(typeError("object"));
  out.reserve(node_->kids.size());
  size_t i = 0;
  for (const auto& [k, v] : node_->value->get_ref<const ojson::object_t&>()) {
    out.emplace_back(k, JsonValue(doc_, &node_->kids[i++], childPath(k)));
  }
  return out;
}

std::string_view JsonValue::Raw() const {
  if (!doc_ || !node_) return {};
  return std::string_view(doc_->text).substr(node_->begin, node_->end - node_->begin);
}

std::string_view JsonValue::TypeName() const {
  switch (type()) {
    case Type::Absent: return "absent";
    case Type::Null: return "null";
    case Type::Bool: return "bool";
    case Type::Number: return "number";
    case Type::String: return "string";
    case Type::Array: return "array";
    case Type::Object: return "object";
  }
  return "null";
}

Error JsonValue::typeError(std::string_view wanted) const {
  return Error::Format("json: cannot unmarshal {} into {}{} of type {}", TypeName(),
                       path_.empty() ? "value" : "field ", path_, wanted);
}

Error JsonValue::numberError(std::string_view wanted) const {
  return Error::Format("json: cannot unmarshal number {} into {}{} of type {}", Raw(),
                       path_.empty() ? "value" : "field ", path_, wanted);
}

Result<int64_t> JsonValue::signedIn(int64_t lo, int64_t hi, std::string_view typeName) const {
  if (error_) return Fail(*error_);
  if (IsNullOrAbsent()) return int64_t{0};
  const ojson& j = *node_->value;
  if (j.is_number_unsigned()) {
    auto u = j.get<uint64_t>();
    if (u > static_cast<uint64_t>(hi)) return Fail(numberError(typeName));
    return static_cast<int64_t>(u);
  }
  if (j.is_number_integer()) {
    auto s = j.get<int64_t>();
    if (s < lo || s > hi) return Fail(numberError(typeName));
    return s;
  }
  if (j.is_number_float()) return Fail(numberError(typeName));
  return Fail(typeError(typeName));
}

Result<uint64_t> JsonValue::unsignedIn(uint64_t hi, std::string_view typeName) const {
  if (error_) return Fail(*error_);
  if (IsNullOrAbsent()) return uint64_t{0};
  const ojson& j = *node_->value;
  if (j.is_number_unsigned()) {
    auto u = j.get<uint64_t>();
    if (u > hi) return Fail(numberError(typeName));
    return u;
  }
  // Negative integers (also "-0") and fractions never fit.
  if (j.is_number()) return Fail(numberError(typeName));
  return Fail(typeError(typeName));
}

template <>
Result<std::string> JsonValue::As<std::string>() const {
  if (error_) return Fail(*error_);
  if (IsNullOrAbsent()) return std::string();
  if (!IsString()) return Fail(typeError("string"));
  return node_->value->get_ref<const std::string&>();
}

template <>
Result<bool> JsonValue::As<bool>() const {
  if (error_) return Fail(*error_);
  if (IsNullOrAbsent()) return false;
  if (!IsBool()) return Fail(typeError("bool"));
  return node_->value->get<bool>();
}

template <>
Result<double> JsonValue::As<double>() const {
  if (error_) return Fail(*error_);
  if (IsNullOrAbsent()) return 0.0;
  if (!IsNumber()) return Fail(typeError("float64"));
  double d = node_->value->get<double>();
  if (!std::isfinite(d)) return Fail(numberError("float64"));
  return d;
}

template <>
Result<float> JsonValue::As<float>() const {
  if (error_) return Fail(*error_);
  if (IsNullOrAbsent()) return 0.0f;
  if (!IsNumber()) return Fail(typeError("float32"));
  double d = node_->value->get<double>();
  // Values from here on round to infinity as 32-bit floats.
  constexpr double kLimit = 0x1.ffffffp+127;
  if (!std::isfinite(d) || std::fabs(d) >= kLimit) return Fail(numberError("float32"));
  return static_cast<float>(d);
}

#define FG_JSON_SIGNED(T, NAME)                                                                \
  template <>                                                                                  \
  Result<T> JsonValue::As<T>() const {                                                         \
    auto v = signedIn(std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), NAME);     \
    if (!v) return Fail(v.error());                                                            \
    return static_cast<T>(*v);                                                                 \
  }
#define FG_JSON_UNSIGNED(T, NAME)                                                              \
  template <>                                                                                  \
  Result<T> JsonValue::As<T>() const {                                                         \
    auto v = unsignedIn(std::numeric_limits<T>::max(), NAME);                                  \
    if (!v) return Fail(v.error());                                                            \
    return static_cast<T>(*v);                                                                 \
  }

FG_JSON_SIGNED(int8_t, "int8")
FG_JSON_SIGNED(int16_t, "int16")
FG_JSON_SIGNED(int32_t, "int32")
FG_JSON_SIGNED(int64_t, "int64")
FG_JSON_UNSIGNED(uint8_t, "uint8")
FG_JSON_UNSIGNED(uint16_t, "uint16")
FG_JSON_UNSIGNED(uint32_t, "uint32")
FG_JSON_UNSIGNED(uint64_t, "uint64")

#undef FG_JSON_SIGNED
#undef FG_JSON_UNSIGNED

bool EqualFoldAscii(std::string_view a, std::string_view b) { return equalFoldAsciiImpl(a, b); }

}  // namespace fg::commons
