#include "commons/json.h"

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commons/json_internal.h"
#include "commons/name_hash.h"
#include "commons/quote.h"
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

std::size_t MemberSlot(std::string_view name, std::size_t slotCount) {
  return static_cast<std::size_t>(NameHash(name)) & (slotCount - 1);
}

std::string Shown(std::string_view text, std::string_view what) { return CutText(text, kMaxShownText, what); }

}  // namespace json_internal

namespace {

using json_internal::Node;

constexpr std::string_view kEndOfInput = "json: input ends before the value is complete";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Invalid UTF-8 in strings with U+FFFD and a lone surrogate escape with \ufffd (same length),
// so such text reads as lenient writers meant it instead of failing. nullopt when nothing
// changes.
std::optional<std::string> sanitize(std::string_view t) {
  return json::ReplaceMalformedInStrings(t, "\xEF\xBF\xBD", "\\ufffd");
}

// Number tokens outside strings whose value is beyond the range of a double ("1e400"). The
// parser below refuses such a number wherever it stands; blanked out for the parse and read as
// an infinity, it fails only the field that asks for it. The spans are in text order.
std::vector<std::pair<size_t, size_t>> hugeNumbers(std::string_view t) {
  std::vector<std::pair<size_t, size_t>> out;
  bool inString = false;
  size_t i = 0;
  auto isDigit = [&](size_t k) { return k < t.size() && t[k] >= '0' && t[k] <= '9'; };
  while (i < t.size()) {
    const char c = t[i];
    if (inString) {
      if (c == '\\') i += 2;
      else {
        inString = c != '"';
        ++i;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
      ++i;
      continue;
    }
    if (c != '-' && !isDigit(i)) {
      ++i;
      continue;
    }
    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?: the digits before the point and the
    // exponent bound the magnitude; only a number that may reach 1e308 is converted.
    const size_t begin = i;
    if (c == '-') ++i;
    size_t intDigits = 0;
    if (isDigit(i) && t[i] == '0') {
      ++i;
    } else {
      while (isDigit(i)) ++i, ++intDigits;
    }
    if (i < t.size() && t[i] == '.') {
      ++i;
      while (isDigit(i)) ++i;
    }
    long exponent = 0;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
      ++i;
      const bool negative = i < t.size() && t[i] == '-';
      if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
      while (isDigit(i)) {
        if (exponent < 100000) exponent = exponent * 10 + (t[i] - '0');
        ++i;
      }
      if (negative) exponent = -exponent;
    }
    if (i == begin) ++i;  // a lone "-"
    if (static_cast<long>(intDigits) + exponent > 300) {
      const std::string text(t.substr(begin, i - begin));
      if (!std::isfinite(std::strtod(text.c_str(), nullptr))) out.emplace_back(begin, i);
    }
  }
  return out;
}

// The text the parser reads: each huge number replaced by "0" and blanks of the same length.
std::string blankNumbers(std::string_view t, const std::vector<std::pair<size_t, size_t>>& spans) {
  std::string out(t);
  for (auto [begin, end] : spans) {
    out[begin] = '0';
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(begin) + 1, out.begin() + static_cast<std::ptrdiff_t>(end), ' ');
  }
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

// Where an open object's members stand, by name (names match byte for byte). Finding each new
// name by a search of the members before it would make parsing quadratic in their count, so
// past a few members the positions are kept in a hash table that points into the member list,
// keyed so that a sender cannot choose names that all fall in one slot.
class MemberIndex {
 public:
  using Members = ojson::object_t::Container;

  // The position of the member named name, or members.size() when there is none.
  size_t find(const Members& members, std::string_view name) {
    if (slots_.empty()) {
      if (members.size() < kSearchUpTo) {
        for (size_t i = 0; i < members.size(); ++i) {
          if (members[i].first == name) return i;
        }
        return members.size();
      }
      rebuild(members);
    }
    for (size_t i = slotOf(name);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i] == 0) return members.size();
      if (members[slots_[i] - 1].first == name) return slots_[i] - 1;
    }
  }

  // Takes in the member just appended to members.
  void added(const Members& members) {
    if (slots_.empty()) return;
    if (members.size() * 2 > slots_.size()) rebuild(members);
    else put(members.size() - 1, members.back().first);
  }

 private:
  static constexpr size_t kSearchUpTo = 16;

  // A table at most a quarter full.
  void rebuild(const Members& members) {
    size_t size = 64;
    while (size < members.size() * 4) size *= 2;
    slots_.assign(size, 0);
    for (size_t i = 0; i < members.size(); ++i) put(i, members[i].first);
  }
  void put(size_t at, std::string_view name) {
    size_t i = slotOf(name);
    while (slots_[i] != 0) i = (i + 1) & (slots_.size() - 1);
    slots_[i] = at + 1;
  }
  size_t slotOf(std::string_view name) const { return json_internal::MemberSlot(name, slots_.size()); }

  std::vector<size_t> slots_;  // a member's position + 1, or 0 for a free slot
};

// Builds the document and, in step with the parser's events, the text span of every value:
// events arrive in text order, so a cursor that skips white space and separators finds each
// value where its event says it starts.
class Builder final : public nlohmann::json_sax<ojson> {
 public:
  // text is the document as written; the parser may read a copy with huge numbers blanked out
  // (at the offsets in huge), whose other bytes are the same.
  Builder(std::string_view text, std::vector<size_t> huge, ojson& root, Node& top)
      : t_(text), huge_(std::move(huge)), root_(root), top_(top) {}

  std::optional<Error> error;

  bool null() override { return scalar(ojson(nullptr), cursorAfterValue() + 4); }
  bool boolean(bool v) override { return scalar(ojson(v), cursorAfterValue() + (v ? 4 : 5)); }
  bool number_integer(number_integer_t v) override { return number(ojson(v)); }
  bool number_unsigned(number_unsigned_t v) override { return number(ojson(v)); }
  bool number_float(number_float_t v, const string_t&) override { return number(ojson(v)); }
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
  // An open object or array; an object with the index of its member names.
  struct Frame {
    ojson* value;
    Node* node;
    MemberIndex index;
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
    // The members as the plain list they are: the object's own emplace searches them all.
    auto& members = static_cast<MemberIndex::Members&>(f.value->get_ref<ojson::object_t&>());
    const size_t at = f.index.find(members, key_);
    if (at == members.size()) {
      members.emplace_back(std::move(key_), std::move(v));
      f.index.added(members);
      f.node->kids.emplace_back();
    } else {
      members[at].second = std::move(v);
      f.node->kids[at] = Node{};
    }
    return {&members[at].second, &f.node->kids[at]};
  }

  bool number(ojson v) {
    const size_t begin = cursorAfterValue();
    if (next_ < huge_.size() && huge_[next_] == begin) {
      ++next_;
      const double inf = std::numeric_limits<double>::infinity();
      v = ojson(t_[begin] == '-' ? -inf : inf);
    }
    return scalar(std::move(v), numberEnd());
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
      error = Error::Format("json: nesting deeper than {} levels", json::kMaxDepth);
      return false;
    }
    size_t begin = cursorAfterValue();
    auto [slot, node] = place(std::move(v));
    node->begin = begin;
    stack_.push_back({slot, node, {}});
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

  // The parser's complaint: the end of the input, or the first character that cannot stand where
  // it stands, with its offset in the text.
  Error syntaxError(size_t consumed, const std::string& token, std::string_view what) {
    if (consumed > t_.size() || consumed == 0) return Error(std::string(kEndOfInput));
    if (what.find("number overflow") != std::string_view::npos) {
      // Huge numbers are blanked out before the parse; this is only a safety net.
      return Error::Format("json: number {} is out of range", json_internal::Shown(token, "number"));
    }
    const bool lexical = what.find("; last read: '") != std::string_view::npos;
    if (!lexical) {
      // A token that is valid but misplaced: a structural character just read, or a string,
      // number or literal that starts where the cursor stands.
      size_t at = consumed - 1;
      if (std::string_view("{}[],:").find(t_[at]) == std::string_view::npos) at = cursorAfterValue();
      return unexpected(at);
    }
    // The lexer stopped at the last byte it read; the token it was reading starts at the cursor.
    // Where a value may start, the fault is that byte inside the token; elsewhere the token
    // should not have started at all.
    const size_t bad = consumed - 1;
    const size_t start = cursorAfterValue();
    enum class Place { Value, Key, Other };
    Place place = Place::Value;
    if (what.ends_with("expected end of input")) place = Place::Other;
    else if (what.find("while parsing object key") != std::string_view::npos) place = Place::Key;
    else if (what.find("while parsing object ") != std::string_view::npos) place = Place::Other;
    else if (what.find("while parsing array ") != std::string_view::npos) place = Place::Other;
    const bool valuePlace = place == Place::Value || (place == Place::Key && start < t_.size() && t_[start] == '"');
    if (start >= bad || !valuePlace) return unexpected(start < t_.size() ? start : bad);
    return unexpected(bad);
  }

  Error unexpected(size_t at) const {
    return Error::Format("json: unexpected character {} at offset {}", quoteChar(t_[at]), at);
  }

  std::string_view t_;
  std::vector<size_t> huge_;
  size_t next_ = 0;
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
  if (t.starts_with("\xEF\xBB\xBF")) return Failf("json: unexpected character {} at offset 0", quoteChar(0xEF));

  const auto huge = hugeNumbers(t);
  std::string blanked;
  std::vector<size_t> hugeAt;
  if (!huge.empty()) {
    blanked = blankNumbers(t, huge);
    for (auto [begin, end] : huge) hugeAt.push_back(begin);
  }
  const std::string& input = huge.empty() ? t : blanked;
  Builder builder(t, std::move(hugeAt), doc->root, doc->top);
  bool ok = false;
  try {
    ok = ojson::sax_parse(input.data(), input.data() + input.size(), &builder);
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

// "field <path>", or "the value" for the document itself. The path holds the names of the
// members of maps, which the document chose.
static std::string Target(const std::string& path) {
  return path.empty() ? std::string("the value") : "field " + json_internal::Shown(path, "path");
}

Error JsonValue::typeError(std::string_view wanted) const {
  const std::string_view got = type() == Type::Bool ? std::string_view("boolean") : TypeName();
  return Error::Format("json: {} of type {} cannot hold a JSON {}", Target(path_), wanted, got);
}

Error JsonValue::numberError(std::string_view wanted) const {
  return Error::Format("json: {} of type {} cannot hold the number {}", Target(path_), wanted,
                       json_internal::Shown(Raw(), "number"));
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
  if (!IsString()) return Fail(typeError("text"));
  return node_->value->get_ref<const std::string&>();
}

template <>
Result<bool> JsonValue::As<bool>() const {
  if (error_) return Fail(*error_);
  if (IsNullOrAbsent()) return false;
  if (!IsBool()) return Fail(typeError("boolean"));
  return node_->value->get<bool>();
}

template <>
Result<double> JsonValue::As<double>() const {
  if (error_) return Fail(*error_);
  if (IsNullOrAbsent()) return 0.0;
  if (!IsNumber()) return Fail(typeError("double"));
  double d = node_->value->get<double>();
  if (!std::isfinite(d)) return Fail(numberError("double"));
  return d;
}

template <>
Result<float> JsonValue::As<float>() const {
  if (error_) return Fail(*error_);
  if (IsNullOrAbsent()) return 0.0f;
  if (!IsNumber()) return Fail(typeError("float"));
  double d = node_->value->get<double>();
  // Values from here on round to infinity as 32-bit floats.
  constexpr double kLimit = 0x1.ffffffp+127;
  if (!std::isfinite(d) || std::fabs(d) >= kLimit) return Fail(numberError("float"));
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

FG_JSON_SIGNED(int8_t, "8-bit integer")
FG_JSON_SIGNED(int16_t, "16-bit integer")
FG_JSON_SIGNED(int32_t, "32-bit integer")
FG_JSON_SIGNED(int64_t, "64-bit integer")
FG_JSON_UNSIGNED(uint8_t, "unsigned 8-bit integer")
FG_JSON_UNSIGNED(uint16_t, "unsigned 16-bit integer")
FG_JSON_UNSIGNED(uint32_t, "unsigned 32-bit integer")
FG_JSON_UNSIGNED(uint64_t, "unsigned 64-bit integer")

#undef FG_JSON_SIGNED
#undef FG_JSON_UNSIGNED

bool EqualFoldAscii(std::string_view a, std::string_view b) { return equalFoldAsciiImpl(a, b); }

namespace json {

std::optional<std::string> ReplaceMalformedInStrings(std::string_view t, std::string_view forBadByte,
                                                     std::string_view forLoneSurrogate) {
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
        replace(i, 6, forLoneSurrogate);
        i += 6;
      } else {
        i += 2;
      }
    } else if (c < 0x80) {
      ++i;
    } else if (size_t n = utf8::ValidSequenceLength(t.substr(i)); n > 0) {
      i += n;
    } else {
      replace(i, 1, forBadByte);
      ++i;
    }
  }
  if (flushed == 0) return std::nullopt;
  out.append(t.substr(flushed));
  return out;
}

namespace {

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the string that opens at t[i], or npos when it is not one: no raw control byte, no
// escape but the eight JSON has.
size_t scanString(std::string_view t, size_t i) {
  for (++i; i < t.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(t[i]);
    if (c == '"') return i + 1;
    if (c < 0x20) return std::string_view::npos;
    if (c != '\\') continue;
    if (++i >= t.size()) return std::string_view::npos;
    if (t[i] == 'u') {
      if (i + 4 >= t.size()) return std::string_view::npos;
      for (size_t k = i + 1; k <= i + 4; ++k) {
        if (!isHex(t[k])) return std::string_view::npos;
      }
      i += 4;
    } else if (std::string_view("\"\\/bfnrt").find(t[i]) == std::string_view::npos) {
      return std::string_view::npos;
    }
  }
  return std::string_view::npos;
}

// The end of the number that starts at t[i]: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
size_t scanNumber(std::string_view t, size_t i) {
  auto digits = [&] {
    const size_t from = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i > from;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (i >= t.size() || t[i] < '1' || t[i] > '9' || !digits()) {
    return std::string_view::npos;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return std::string_view::npos;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return std::string_view::npos;
  }
  return i;
}

// The end of the literal true, false or null at t[i], or npos.
size_t scanLiteral(std::string_view t, size_t i) {
  for (std::string_view word : {std::string_view("true"), std::string_view("false"), std::string_view("null")}) {
    if (t.substr(i, word.size()) == word) return i + word.size();
  }
  return std::string_view::npos;
}

// Whether a member name as written (quotes included) reads as one of names.
bool nameMatches(std::string_view written, std::span<const std::string_view> names) {
  std::string decoded;
  std::string_view name = written.substr(1, written.size() - 2);
  if (name.find('\\') != std::string_view::npos) {
    const ojson v = ojson::parse(written.begin(), written.end(), nullptr, false);
    if (!v.is_string()) return false;
    decoded = v.get<std::string>();
    name = decoded;
  }
  for (std::string_view n : names) {
    if (equalFoldAsciiImpl(name, n)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> KeepTopMembers(std::string_view t, std::span<const std::string_view> names) {
  constexpr size_t npos = std::string_view::npos;
  enum class Next { Value, ValueOrClose, Key, KeyOrClose, AfterValue };
  std::vector<char> open;  // the containers the scan is in, innermost last
  std::string kept = "{";
  std::string_view member;  // the name of the top-level member being read, when it is kept
  size_t valueAt = 0;
  size_t i = 0;
  auto skipSpace = [&] {
    while (i < t.size() && isJsonSpace(t[i])) ++i;
  };
  skipSpace();
  if (i >= t.size()) return std::nullopt;
  const char top = t[i];
  Next next = Next::Value;
  while (true) {
    skipSpace();
    const char c = i < t.size() ? t[i] : '\0';
    switch (next) {
      case Next::ValueOrClose:
      case Next::KeyOrClose:
        if (c == (next == Next::KeyOrClose ? '}' : ']')) {
          open.pop_back();
          ++i;
          next = Next::AfterValue;
        } else {
          next = next == Next::KeyOrClose ? Next::Key : Next::Value;
        }
        continue;
      case Next::Key: {
        if (c != '"') return std::nullopt;
        const size_t end = scanString(t, i);
        if (end == npos) return std::nullopt;
        const std::string_view name = t.substr(i, end - i);
        i = end;
        skipSpace();
        if (i >= t.size() || t[i] != ':') return std::nullopt;
        ++i;
        if (open.size() == 1) member = nameMatches(name, names) ? name : std::string_view();
        next = Next::Value;
        continue;
      }
      case Next::Value:
        if (i >= t.size()) return std::nullopt;
        if (open.size() == 1 && open[0] == '{') valueAt = i;
        if (c == '{' || c == '[') {
          if (open.size() >= static_cast<size_t>(kMaxDepth)) return std::nullopt;
          open.push_back(c);
          ++i;
          next = c == '{' ? Next::KeyOrClose : Next::ValueOrClose;
          continue;
        }
        if (c == '"') {
          i = scanString(t, i);
        } else if (c == '-' || (c >= '0' && c <= '9')) {
          i = scanNumber(t, i);
        } else {
          i = scanLiteral(t, i);
        }
        if (i == npos) return std::nullopt;
        next = Next::AfterValue;
        continue;
      case Next::AfterValue:
        // A kept member of the top-level object is whole once the scan is back in that object.
        if (open.size() == 1 && open[0] == '{' && !member.empty()) {
          size_t end = i;  // white space after the value is not the value's
          while (end > valueAt && isJsonSpace(t[end - 1])) --end;
          if (kept.size() > 1) kept += ',';
          kept.append(member).append(":").append(t.substr(valueAt, end - valueAt));
          member = {};
        }
        if (open.empty()) {
          if (i != t.size()) return std::nullopt;
          break;
        }
        if (c == ',') {
          ++i;
          next = open.back() == '{' ? Next::Key : Next::Value;
        } else if (c == (open.back() == '{' ? '}' : ']')) {
          open.pop_back();
          ++i;
        } else {
          return std::nullopt;
        }
        continue;
    }
    break;
  }
  switch (top) {
    case '{': return kept + "}";
    case '[': return std::string("[]");
    case '"': return std::string("\"\"");
    case 't': return std::string("true");
    case 'f': return std::string("false");
    case 'n': return std::string("null");
    default: return std::string("0");
  }
}

}  // namespace json

}  // namespace fg::commons
