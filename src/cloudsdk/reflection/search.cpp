// ValuesAtPath: a search expression evaluated over a record, with the semantics of the common
// JSON query language for the part of it the SDK's paths use: field names joined by ".", "*"
// (every value of a record or map, as a projection), "[n]" (an element; negative counts from the
// end), "[]" (flatten: the elements of the lists in a list merged, other elements kept, as a
// projection) and "||" (the left value unless it is false, else the right one). A projection
// applies what follows it to each of its values and leaves out those that give nothing; "[]" and
// "||" end a projection. An index is any integer; one beyond 64 bits is past either end of every
// list. Anything else (quoted names, "[*]", filters, slices, pipes, functions) is a syntax error,
// as is a name or index missing where one is due.
#include <charconv>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cloudsdk/reflection/places_internal.h"
#include "cloudsdk/reflection/reflection.h"
#include "commons/quote.h"

namespace fg::cloudsdk::reflection {

namespace {

using places_internal::deref;
using places_internal::fieldPlace;
using places_internal::findField;
using Kind = Layer::Kind;

// ---- tokens ----

enum class Tok { Eof, Ident, Number, Star, Dot, LBracket, RBracket, Flatten, Or };

struct Token {
  Tok kind = Tok::Eof;
  std::string text;
  int64_t number = 0;
};

// How strongly a token binds what stands to its left.
int leftPower(Tok t) {
  switch (t) {
    case Tok::Or: return 2;
    case Tok::Flatten: return 9;
    case Tok::Star: return 20;
    case Tok::Dot: return 40;
    case Tok::LBracket: return 55;
    default: return 0;
  }
}
// Tokens binding less than this end a projection's right-hand side.
constexpr int kProjectionStop = 10;

Error syntaxError(std::string_view expr, std::string_view why) {
  return Error::Format("SyntaxError: {} in {}", why, commons::Quote(expr));
}

bool isIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isIdentChar(char c) { return isIdentStart(c) || (c >= '0' && c <= '9'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

Result<std::vector<Token>> lex(std::string_view expr) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < expr.size()) {
    const char c = expr[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
    } else if (isIdentStart(c)) {
      size_t j = i + 1;
      while (j < expr.size() && isIdentChar(expr[j])) ++j;
      out.push_back({Tok::Ident, std::string(expr.substr(i, j - i))});
      i = j;
    } else if (isDigit(c) || (c == '-' && i + 1 < expr.size() && isDigit(expr[i + 1]))) {
      size_t j = i + 1;
      while (j < expr.size() && isDigit(expr[j])) ++j;
      Token t{Tok::Number};
      // Only the digits were taken, so the one failure left is a number too large for 64 bits:
      // it stays past the end (or the start) of any list.
      if (std::from_chars(expr.data() + i, expr.data() + j, t.number).ec != std::errc()) {
        t.number = c == '-' ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
      }
      out.push_back(std::move(t));
      i = j;
    } else if (c == '[') {
      if (i + 1 < expr.size() && expr[i + 1] == ']') {
        out.push_back({Tok::Flatten});
        i += 2;
      } else {
        out.push_back({Tok::LBracket});
        ++i;
      }
    } else if (c == '|' && i + 1 < expr.size() && expr[i + 1] == '|') {
      out.push_back({Tok::Or});
      i += 2;
    } else if (c == ']' || c == '.' || c == '*') {
      out.push_back({c == ']' ? Tok::RBracket : c == '.' ? Tok::Dot : Tok::Star});
      ++i;
    } else {
      return Fail(syntaxError(expr, fmt::format("unexpected character {}", commons::Quote(std::string_view(&c, 1)))));
    }
  }
  out.push_back({Tok::Eof});
  return out;
}

// ---- the expression tree ----

struct Node {
  enum class Op { Identity, Field, Sub, Index, Flatten, Projection, ValueProjection, Or } op = Op::Identity;
  std::string name;   // Field
  int64_t index = 0;  // Index
  std::unique_ptr<Node> left, right;
};
using NodePtr = std::unique_ptr<Node>;

NodePtr make(Node::Op op, NodePtr left = nullptr, NodePtr right = nullptr) {
  auto n = std::make_unique<Node>();
  n->op = op;
  n->left = std::move(left);
  n->right = std::move(right);
  return n;
}

class Parser {
 public:
  Parser(std::string_view expr, std::vector<Token> tokens) : expr_(expr), tokens_(std::move(tokens)) {}

  Result<NodePtr> Parse() {
    auto n = expression(0);
    if (!n) return n;
    if (peek().kind != Tok::Eof) return Fail(syntaxError(expr_, "unexpected token after the expression"));
    return n;
  }

 private:
  const Token& peek() const { return tokens_[pos_]; }
  const Token& next() { return tokens_[pos_ < tokens_.size() - 1 ? pos_++ : pos_]; }

  Result<NodePtr> expression(int power) {
    const Token& t = next();
    auto left = nud(t);
    if (!left) return left;
    while (power < leftPower(peek().kind)) {
      const Token& op = next();
      left = led(op, std::move(*left));
      if (!left) return left;
    }
    return left;
  }

  // What a token means at the start of an expression.
  Result<NodePtr> nud(const Token& t) {
    switch (t.kind) {
      case Tok::Ident: {
        auto n = make(Node::Op::Field);
        n->name = t.text;
        return n;
      }
      case Tok::Star: return valueProjection(make(Node::Op::Identity));
      case Tok::Flatten: return flatten(make(Node::Op::Identity));
      case Tok::LBracket: return index(make(Node::Op::Identity));
      case Tok::Eof: return Fail(syntaxError(expr_, "unexpected end of the expression"));
      default: return Fail(syntaxError(expr_, "expected a field name"));
    }
  }

  // What a token means after an expression.
  Result<NodePtr> led(const Token& t, NodePtr left) {
    switch (t.kind) {
      case Tok::Dot:
        if (peek().kind == Tok::Star) {
          next();
          return valueProjection(std::move(left));
        } else {
          auto right = dotRight(leftPower(Tok::Dot));
          if (!right) return right;
          return make(Node::Op::Sub, std::move(left), std::move(*right));
        }
      case Tok::Flatten: return flatten(std::move(left));
      case Tok::LBracket: return index(std::move(left));
      case Tok::Or: {
        auto right = expression(leftPower(Tok::Or));
        if (!right) return right;
        return make(Node::Op::Or, std::move(left), std::move(*right));
      }
      default: return Fail(syntaxError(expr_, "unexpected token"));
    }
  }

  Result<NodePtr> index(NodePtr left) {
    if (peek().kind != Tok::Number) return Fail(syntaxError(expr_, "expected an index or \"]\""));
    const int64_t n = next().number;
    if (next().kind != Tok::RBracket) return Fail(syntaxError(expr_, "expected \"]\""));
    auto node = make(Node::Op::Index, std::move(left));
    node->index = n;
    return node;
  }

  Result<NodePtr> flatten(NodePtr left) {
    auto right = projectionRight(leftPower(Tok::Flatten));
    if (!right) return right;
    return make(Node::Op::Projection, make(Node::Op::Flatten, std::move(left)), std::move(*right));
  }

  Result<NodePtr> valueProjection(NodePtr left) {
    auto right = projectionRight(leftPower(Tok::Star));
    if (!right) return right;
    return make(Node::Op::ValueProjection, std::move(left), std::move(*right));
  }

  // What a projection applies to each of its values: nothing more when the next token ends it.
  Result<NodePtr> projectionRight(int power) {
    const Tok t = peek().kind;
    if (leftPower(t) < kProjectionStop) return make(Node::Op::Identity);
    if (t == Tok::LBracket) return expression(power);
    if (t == Tok::Dot) {
      next();
      return dotRight(power);
    }
    return Fail(syntaxError(expr_, "unexpected token after a projection"));
  }

  // What follows a ".": a field name or "*".
  Result<NodePtr> dotRight(int power) {
    const Tok t = peek().kind;
    if (t == Tok::Ident || t == Tok::Star) return expression(power);
    return Fail(syntaxError(expr_, "expected a field name after \".\""));
  }

  std::string_view expr_;
  std::vector<Token> tokens_;
  size_t pos_ = 0;
};

// ---- values ----

// A value of the search: nothing, a place in the record, or a list the search made.
struct Val {
  enum class K { Null, Place, Array } k = K::Null;
  ValueRef place;
  std::vector<Val> items;
};

Val placeVal(const ValueRef& raw) {
  auto d = deref(raw, false);
  if (!d) return {};
  return Val{Val::K::Place, *d, {}};
}

ValueRef element(const ValueRef& list, size_t i) {
  return ValueRef{nullptr, list.field, list.layer->inner, list.layer->at(list.ptr, i)};
}

bool isList(const Val& v) { return v.k == Val::K::Array || (v.k == Val::K::Place && v.place.IsList()); }

std::vector<Val> elements(const Val& v) {
  if (v.k == Val::K::Array) return v.items;
  std::vector<Val> out;
  const size_t n = v.place.layer->size(v.place.ptr);
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(placeVal(element(v.place, i)));
  return out;
}

// Every entry of a map, key and value.
std::vector<std::pair<std::string, ValueRef>> entries(const ValueRef& map) {
  std::vector<std::pair<std::string, ValueRef>> out;
  struct Ctx {
    const ValueRef* map;
    std::vector<std::pair<std::string, ValueRef>>* out;
  } ctx{&map, &out};
  map.layer->each(map.ptr, &ctx, [](void* c, const std::string& key, const void* value) {
    auto* x = static_cast<Ctx*>(c);
    x->out->emplace_back(key, ValueRef{nullptr, x->map->field, x->map->layer->inner, const_cast<void*>(value)});
  });
  return out;
}

// False: nothing, false, an empty text, list or map, a record with no field set.
bool truthy(const Val& v) {
  switch (v.k) {
    case Val::K::Null: return false;
    case Val::K::Array: return !v.items.empty();
    case Val::K::Place: break;
  }
  const ValueRef& r = v.place;
  if (r.IsList() || r.IsMap()) return r.layer->size(r.ptr) > 0;
  if (r.IsRecord()) {
    for (const FieldInfo& f : r.shape->fields) {
      if (f.Exported() && deref(fieldPlace(f, r.ptr), false)) return true;
    }
    return false;
  }
  auto s = ScalarAt(r);
  if (!s) return false;
  if (auto* t = std::get_if<std::string>(&*s)) return !t->empty();
  if (auto* b = std::get_if<bool>(&*s)) return *b;
  return true;
}

Val eval(const Node& n, const Val& v);

Val project(const Node& rhs, const std::vector<Val>& values) {
  Val out{Val::K::Array, {}, {}};
  for (const Val& e : values) {
    Val r = eval(rhs, e);
    if (r.k != Val::K::Null) out.items.push_back(std::move(r));
  }
  return out;
}

Val eval(const Node& n, const Val& v) {
  switch (n.op) {
    case Node::Op::Identity: return v;
    case Node::Op::Field: {
      if (v.k != Val::K::Place) return {};
      if (v.place.IsRecord()) {
        const FieldInfo* f = findField(*v.place.shape, n.name);
        return f ? placeVal(fieldPlace(*f, v.place.ptr)) : Val{};
      }
      if (v.place.IsMap()) {
        for (const auto& [key, value] : entries(v.place)) {
          if (key == n.name) return placeVal(value);
        }
      }
      return {};
    }
    case Node::Op::Sub: return eval(*n.right, eval(*n.left, v));
    case Node::Op::Index: {
      Val base = eval(*n.left, v);
      if (!isList(base)) return {};
      const size_t size = base.k == Val::K::Array ? base.items.size() : base.place.layer->size(base.place.ptr);
      const int64_t i = n.index < 0 ? static_cast<int64_t>(size) + n.index : n.index;
      if (i < 0 || static_cast<uint64_t>(i) >= size) return {};
      return base.k == Val::K::Array ? base.items[static_cast<size_t>(i)]
                                     : placeVal(element(base.place, static_cast<size_t>(i)));
    }
    case Node::Op::Flatten: {
      Val base = eval(*n.left, v);
      if (!isList(base)) return {};
      Val out{Val::K::Array, {}, {}};
      for (Val& e : elements(base)) {
        if (isList(e)) {
          for (Val& inner : elements(e)) out.items.push_back(std::move(inner));
        } else {
          out.items.push_back(std::move(e));
        }
      }
      return out;
    }
    case Node::Op::Projection: {
      Val base = eval(*n.left, v);
      if (!isList(base)) return {};
      return project(*n.right, elements(base));
    }
    case Node::Op::ValueProjection: {
      Val base = eval(*n.left, v);
      if (base.k != Val::K::Place) return {};
      std::vector<Val> values;
      if (base.place.IsRecord()) {
        for (const FieldInfo& f : base.place.shape->fields) {
          if (f.Exported()) values.push_back(placeVal(fieldPlace(f, base.place.ptr)));
        }
      } else if (base.place.IsMap()) {
        for (const auto& [key, value] : entries(base.place)) values.push_back(placeVal(value));
      } else {
        return {};
      }
      return project(*n.right, values);
    }
    case Node::Op::Or: {
      Val left = eval(*n.left, v);
      return truthy(left) ? left : eval(*n.right, v);
    }
  }
  return {};
}

// The values of a list the search made, a nested one as one value of its own. A projection
// leaves out what gives nothing, so every item is a place or a list.
std::vector<ValueRef> searchList(const Val& v) {
  std::vector<ValueRef> out;
  out.reserve(v.items.size());
  for (const Val& e : v.items) {
    if (e.k == Val::K::Place) {
      out.push_back(e.place);
    } else if (e.k == Val::K::Array) {
      ValueRef nested;
      nested.items = std::make_shared<const std::vector<ValueRef>>(searchList(e));
      out.push_back(std::move(nested));
    }
  }
  return out;
}

}  // namespace

Result<std::vector<ValueRef>> ValuesAtPath(const ShapeInfo& shape, const void* value, std::string_view expr) {
  auto tokens = lex(expr);
  if (!tokens) return Fail(tokens.error());
  auto tree = Parser(expr, std::move(*tokens)).Parse();
  if (!tree) return Fail(tree.error());
  std::vector<ValueRef> out;
  if (value == nullptr) return out;
  const Val root{Val::K::Place, ValueRef{&shape, nullptr, nullptr, const_cast<void*>(value)}, {}};
  const Val result = eval(**tree, root);
  switch (result.k) {
    case Val::K::Null: return out;
    case Val::K::Array: return searchList(result);
    case Val::K::Place: break;
  }
  const ValueRef& r = result.place;
  if (r.IsMap() && r.layer->size(r.ptr) == 0) return out;
  if (r.IsList()) {
    // A list of the record gives its elements, an absent one as its empty place.
    const size_t n = r.layer->size(r.ptr);
    for (size_t i = 0; i < n; ++i) {
      const ValueRef e = element(r, i);
      out.push_back(deref(e, false).value_or(e));
    }
    return out;
  }
  out.push_back(r);
  return out;
}

}  // namespace fg::cloudsdk::reflection
