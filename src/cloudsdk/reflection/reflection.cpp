/*
 * Copies, compares, reads and sets values inside records that are known only through their
 * descriptors. Copying and comparing recurse in the same way: a field's layers are peeled one per
 * call until a scalar or a nested record is left, and a record starts the descent again over its
 * exported fields. Setting parses the path into alternatives, walks each from the root to a set of
 * places, and stores into the places of the first alternative that reaches one. No state is kept
 * between calls; places are raw pointers into the caller's record, so they hold only while that
 * record keeps its shape.
 */
#include "cloudsdk/reflection/reflection.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <utility>

#include "cloudsdk/reflection/places_internal.h"

namespace fg::cloudsdk::reflection {

namespace {

using Kind = Layer::Kind;
using protocol::ValueKind;
using places_internal::deref;
using places_internal::fieldPlace;
using places_internal::findField;

// ---- the path language ----

struct Bracket {
  bool all = false;  // "[]"
  // Negative counts from the end; not looked at when all is set.
  int32_t index = 0;
};

struct Component {
  std::string name;  // "*" for every field; empty: reaches nothing
  // Without a bracket the field's own value is the place, so a list is then taken as a whole and
  // not by element.
  std::optional<Bracket> bracket;
};

using Alternative = std::vector<Component>;

// The casts are needed because std::isspace is undefined for negative char values, which bytes
// above 127 can be.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// False for an empty text, so that "[-]", whose sign is followed by nothing, is not taken for an
// index.
bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A component is a name, optionally ending in one bracket: "[]" or "[n]" with n an optionally
// negative decimal number. A number that does not fit 32 bits reads as 0. Any other text is a
// name as a whole, which no field has, so it reaches nothing.
Component parseComponent(std::string_view text) {
  Component c;
  text = trim(text);
  // The last "[" is taken, so "a[0][1]" leaves "a[0]" as the name, which matches no field. A
  // bracket at position 0 has no name before it and stays part of the text.
  const size_t open = text.rfind('[');
  if (open != std::string_view::npos && open > 0 && text.back() == ']') {
    // For "items[-1]" the bracket opens at 5 of 9 characters, so inside is the 2 characters "-1",
    // number is "1", and the name left over is "items".
    const std::string_view inside = text.substr(open + 1, text.size() - open - 2);
    const std::string_view number = inside.starts_with('-') ? inside.substr(1) : inside;
    if (inside.empty() || digits(number)) {
      Bracket b;
      b.all = inside.empty();
      // The digits were checked above, so the only failure left to from_chars is a number out of
      // the 32-bit range.
      if (!b.all && std::from_chars(inside.data(), inside.data() + inside.size(), b.index).ec != std::errc()) {
        b.index = 0;
      }
      c.bracket = b;
      text = text.substr(0, open);
    }
  }
  c.name = std::string(text);
  return c;
}

// Splits at "||" first and at "." within each part, so "a.b || c" gives {a, b} and {c}, blanks
// trimmed by parseComponent. Every alternative has at least one component: an empty expression
// gives a single one with an empty name, which walk answers with no places.
std::vector<Alternative> parse(std::string_view expr) {
  std::vector<Alternative> alts;
  std::string_view rest = expr;
  for (;;) {
    const size_t bar = rest.find("||");
    std::string_view one = rest.substr(0, bar);
    Alternative alt;
    for (;;) {
      const size_t dot = one.find('.');
      alt.push_back(parseComponent(one.substr(0, dot)));
      if (dot == std::string_view::npos) break;
      one.remove_prefix(dot + 1);
    }
    alts.push_back(std::move(alt));
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 2);
  }
  return alts;
}

struct Walk {
  bool create = false;     // setting: missing records are made on the way
  bool projected = false;  // a "[]" or "*" was met
};

// The places an alternative reaches from the root; in setting mode the last places are left
// as found (not through their optional layers), for the setter to fill or empty.
std::vector<ValueRef> walk(const ValueRef& root, const Alternative& alt, Walk& w) {
  // Each component replaces the set by the places it reaches from there, so several places are
  // followed side by side once a "*" or "[]" has widened it.
  std::vector<ValueRef> set{root};
  for (const Component& c : alt) {
    if (c.name.empty()) return {};
    std::vector<ValueRef> next;
    for (const ValueRef& place : set) {
      // Optional layers are opened here, when a further component needs to go inside, and not when
      // a place is added. A list or map without a bracket is no record, so a name after it reaches
      // nothing.
      auto v = deref(place, w.create);
      if (!v || !v->IsRecord()) continue;
      if (c.name == "*") {
        w.projected = true;
        for (const FieldInfo& f : v->shape->fields) {
          if (!f.Exported()) continue;
          ValueRef p = fieldPlace(f, v->ptr);
          // When setting, an absent field is kept too, since it is a place that can be filled;
          // when reading it is left out.
          if (w.create || deref(p, false)) next.push_back(p);
        }
      } else if (const FieldInfo* f = findField(*v->shape, c.name)) {
        next.push_back(fieldPlace(*f, v->ptr));
      }
    }
    if (const std::optional<Bracket>& b = c.bracket) {
      std::vector<ValueRef> elems;
      for (const ValueRef& place : next) {
        auto v = deref(place, w.create);
        if (!v || !v->IsList()) continue;
        const size_t n = v->layer->size(v->ptr);
        auto element = [&](size_t i) {
          // The element keeps the list's field, with the layer one step further in. Once no layer
          // is left, deref takes the record descriptor from that field, which lets the next
          // component look up names in it.
          elems.push_back(ValueRef{nullptr, v->field, v->layer->inner, v->layer->at(v->ptr, i)});
        };
        if (b->all) {
          w.projected = true;
          for (size_t i = 0; i < n; ++i) element(i);
          continue;
        }
        // Past either end selects nothing: a list is never grown nor read out of bounds.
        int64_t i = b->index < 0 ? static_cast<int64_t>(n) + b->index : b->index;
        // With three elements, -1 becomes 2 and is taken, while -4 becomes -1 and 3 stays 3, and
        // both select nothing. The sum is done in 64 bits, and the sign is tested before the cast
        // to unsigned.
        if (i >= 0 && static_cast<uint64_t>(i) < n) element(static_cast<size_t>(i));
      }
      next = std::move(elems);
    }
    set = std::move(next);
    if (set.empty()) break;
  }
  return set;
}

// ---- copies and comparisons ----

void copyRecord(const ShapeInfo& shape, void* dst, const void* src);

// Both pointers must point to the type the kind stands for, since the casts check nothing.
// Structures do not get here from copyAny, which hands them to copyRecord.
void copyScalar(ValueKind kind, void* dst, const void* src) {
  switch (kind) {
    case ValueKind::String:
    case ValueKind::Blob: *static_cast<std::string*>(dst) = *static_cast<const std::string*>(src); return;
    case ValueKind::Int64: *static_cast<int64_t*>(dst) = *static_cast<const int64_t*>(src); return;
    case ValueKind::Double: *static_cast<double*>(dst) = *static_cast<const double*>(src); return;
    case ValueKind::Bool: *static_cast<bool*>(dst) = *static_cast<const bool*>(src); return;
    case ValueKind::Time:
      *static_cast<protocol::TimePoint*>(dst) = *static_cast<const protocol::TimePoint*>(src);
      return;
    case ValueKind::JSONValue:
      *static_cast<protocol::JSONValue*>(dst) = *static_cast<const protocol::JSONValue*>(src);
      return;
    case ValueKind::Structure: return;
    // A stream is not copied: the copy reads the same one.
    case ValueKind::ReadableStream:
      *static_cast<protocol::ReadableStream*>(dst) = *static_cast<const protocol::ReadableStream*>(src);
      return;
    case ValueKind::SeekableStream:
      *static_cast<protocol::SeekableStream*>(dst) = *static_cast<const protocol::SeekableStream*>(src);
      return;
  }
}

// Copies one layer and calls itself for the next: an optional list of structures goes through the
// Optional case, then the List case for its elements, then copyRecord for each. Whatever dst held
// at a layer is replaced, not merged.
void copyAny(const FieldInfo& f, const Layer* layer, void* dst, const void* src) {
  auto* s = const_cast<void*>(src);  // the layers' accessors take a mutable container; src is only read
  if (layer == nullptr) {
    if (f.kind == ValueKind::Structure) copyRecord(*f.shape, dst, src);
    else copyScalar(f.kind, dst, src);
    return;
  }
  switch (layer->kind) {
    case Kind::Optional:
      if (!layer->has(src)) {
        // Absence is copied as well, so a value dst had before does not survive.
        layer->reset(dst);
        return;
      }
      copyAny(f, layer->inner, layer->emplace(dst), layer->at(s, 0));
      return;
    case Kind::List: {
      const size_t n = layer->size(src);
      // Emptied before it is sized, so old elements are not reused as targets; the elements must
      // exist before at can give their slots.
      layer->reset(dst);
      layer->resize(dst, n);
      for (size_t i = 0; i < n; ++i) copyAny(f, layer->inner, layer->at(dst, i), layer->at(s, i));
      return;
    }
    case Kind::Map: {
      layer->reset(dst);
      // The callback captures nothing, so the field, the layer and the target travel through the
      // context pointer, which is used only while each runs.
      struct Ctx {
        const FieldInfo* f;
        const Layer* layer;
        void* dst;
      } ctx{&f, layer, dst};
      layer->each(src, &ctx, [](void* c, const std::string& key, const void* value) {
        auto* x = static_cast<Ctx*>(c);
        copyAny(*x->f, x->layer->inner, x->layer->insert(x->dst, key), value);
      });
      return;
    }
  }
}

// Fields that are not exported are passed over and keep what dst already has, which for CopyOf is
// what the shape's make gave them.
void copyRecord(const ShapeInfo& shape, void* dst, const void* src) {
  for (const FieldInfo& f : shape.fields) {
    if (!f.Exported()) continue;
    copyAny(f, f.layers, f.At(dst), f.At(src));
  }
}

bool equalRecord(const ShapeInfo& shape, const void* a, const void* b);

bool equalScalar(ValueKind kind, const void* a, const void* b) {
  switch (kind) {
    case ValueKind::String:
    case ValueKind::Blob: return *static_cast<const std::string*>(a) == *static_cast<const std::string*>(b);
    case ValueKind::Int64: return *static_cast<const int64_t*>(a) == *static_cast<const int64_t*>(b);
    // Plain floating-point equality: a NaN differs from itself, so a record holding one is not
    // equal to its own copy.
    case ValueKind::Double: return *static_cast<const double*>(a) == *static_cast<const double*>(b);
    case ValueKind::Bool: return *static_cast<const bool*>(a) == *static_cast<const bool*>(b);
    case ValueKind::Time:
      return *static_cast<const protocol::TimePoint*>(a) == *static_cast<const protocol::TimePoint*>(b);
    case ValueKind::JSONValue:
      return *static_cast<const protocol::JSONValue*>(a) == *static_cast<const protocol::JSONValue*>(b);
    case ValueKind::Structure: return true;
    case ValueKind::ReadableStream:
    // Compares the readers themselves, not the bytes they would give.
    case ValueKind::SeekableStream: return protocol::StreamReader(kind, a) == protocol::StreamReader(kind, b);
  }
  return false;
}

using Entries = std::vector<std::pair<std::string, const void*>>;

// Keys are copied but values are pointers into the map, so the result must not outlive the map or
// a change to it.
Entries entries(const Layer* map, const void* c) {
  Entries out;
  map->each(c, &out, [](void* ctx, const std::string& key, const void* value) {
    static_cast<Entries*>(ctx)->emplace_back(key, value);
  });
  return out;
}

bool equalAny(const FieldInfo& f, const Layer* layer, const void* a, const void* b) {
  if (layer == nullptr) {
    return f.kind == ValueKind::Structure ? equalRecord(*f.shape, a, b) : equalScalar(f.kind, a, b);
  }
  switch (layer->kind) {
    case Kind::Optional: {
      const bool ha = layer->has(a), hb = layer->has(b);
      // With at least one side absent, they are equal only if both are; past this line both values
      // exist and can be read.
      if (!ha || !hb) return ha == hb;
      return equalAny(f, layer->inner, layer->at(const_cast<void*>(a), 0), layer->at(const_cast<void*>(b), 0));
    }
    case Kind::List: {
      const size_t n = layer->size(a);
      // Also keeps the loop in bounds, as i runs over a's size and is used on both lists.
      if (n != layer->size(b)) return false;
      for (size_t i = 0; i < n; ++i) {
        if (!equalAny(f, layer->inner, layer->at(const_cast<void*>(a), i), layer->at(const_cast<void*>(b), i)))
          return false;
      }
      return true;
    }
    case Kind::Map: {
      // Entries are compared position by position, which relies on each visiting maps with the
      // same keys in the same order.
      Entries ea = entries(layer, a), eb = entries(layer, b);
      if (ea.size() != eb.size()) return false;
      for (size_t i = 0; i < ea.size(); ++i) {
        if (ea[i].first != eb[i].first || !equalAny(f, layer->inner, ea[i].second, eb[i].second)) return false;
      }
      return true;
    }
  }
  return false;
}

bool equalRecord(const ShapeInfo& shape, const void* a, const void* b) {
  for (const FieldInfo& f : shape.fields) {
    if (!f.Exported()) continue;
    if (!equalAny(f, f.layers, f.At(a), f.At(b))) return false;
  }
  return true;
}

// ---- setting ----

std::string_view valueKindName(ValueKind k) {
  switch (k) {
    case ValueKind::String: return "string";
    case ValueKind::Blob: return "blob";
    case ValueKind::Int64: return "integer";
    case ValueKind::Double: return "double";
    case ValueKind::Bool: return "boolean";
    case ValueKind::Time: return "timestamp";
    case ValueKind::JSONValue: return "JSON value";
    case ValueKind::Structure: return "structure";
    case ValueKind::ReadableStream: return "readable stream";
    case ValueKind::SeekableStream: return "seekable stream";
  }
  return "unknown";
}

// Must stay in step with assign, where std::get throws if the scalar holds another type. An
// integer is accepted for a double field, so 5 is stored as 5.0, but 2.5 is refused for an integer
// field. Structures and streams take no scalar.
bool fits(ValueKind kind, const Scalar& v) {
  switch (kind) {
    case ValueKind::String:
    case ValueKind::Blob: return std::holds_alternative<std::string>(v);
    case ValueKind::Int64: return std::holds_alternative<int64_t>(v);
    case ValueKind::Double: return std::holds_alternative<double>(v) || std::holds_alternative<int64_t>(v);
    case ValueKind::Bool: return std::holds_alternative<bool>(v);
    case ValueKind::Time: return std::holds_alternative<protocol::TimePoint>(v);
    case ValueKind::JSONValue: return std::holds_alternative<protocol::JSONValue>(v);
    case ValueKind::Structure:
    case ValueKind::ReadableStream:
    case ValueKind::SeekableStream: return false;
  }
  return false;
}

// Stores v, which fits the kind, in the slot.
void assign(ValueKind kind, void* slot, const Scalar& v) {
  switch (kind) {
    case ValueKind::String:
    case ValueKind::Blob: *static_cast<std::string*>(slot) = std::get<std::string>(v); return;
    case ValueKind::Int64: *static_cast<int64_t*>(slot) = std::get<int64_t>(v); return;
    // Integers beyond 2^53 in magnitude may be rounded by the conversion.
    case ValueKind::Double:
      *static_cast<double*>(slot) =
          std::holds_alternative<double>(v) ? std::get<double>(v) : static_cast<double>(std::get<int64_t>(v));
      return;
    case ValueKind::Bool: *static_cast<bool*>(slot) = std::get<bool>(v); return;
    case ValueKind::Time: *static_cast<protocol::TimePoint*>(slot) = std::get<protocol::TimePoint>(v); return;
    case ValueKind::JSONValue: *static_cast<protocol::JSONValue*>(slot) = std::get<protocol::JSONValue>(v); return;
    case ValueKind::Structure:
    case ValueKind::ReadableStream:
    case ValueKind::SeekableStream: return;
  }
}

Status setPlace(const ValueRef& place, const std::optional<Scalar>& v) {
  if (!v) {
    // Emptied: an optional becomes absent, a list or map empty, a plain value its zero.
    if (place.layer != nullptr) {
      // Only the outermost remaining layer is reset, which drops everything beneath it.
      place.layer->reset(place.ptr);
      return Ok();
    }
    // A nested record held without a layer has no empty form here and is left unchanged, without
    // an error.
    if (place.field == nullptr || place.field->kind == ValueKind::Structure) return Ok();
    switch (place.field->kind) {
      case ValueKind::String:
      case ValueKind::Blob: static_cast<std::string*>(place.ptr)->clear(); break;
      case ValueKind::Int64: *static_cast<int64_t*>(place.ptr) = 0; break;
      case ValueKind::Double: *static_cast<double*>(place.ptr) = 0; break;
      case ValueKind::Bool: *static_cast<bool*>(place.ptr) = false; break;
      case ValueKind::Time: *static_cast<protocol::TimePoint*>(place.ptr) = {}; break;
      case ValueKind::JSONValue: *static_cast<protocol::JSONValue*>(place.ptr) = {}; break;
      case ValueKind::Structure: break;
      case ValueKind::ReadableStream: *static_cast<protocol::ReadableStream*>(place.ptr) = {}; break;
      case ValueKind::SeekableStream: *static_cast<protocol::SeekableStream*>(place.ptr) = {}; break;
    }
    return Ok();
  }
  if (place.field == nullptr) return Failf("cannot set a record to a {}", KindName(*v));
  // Looks past the optional layers without filling them. A layer still left is a list or map,
  // which no scalar can replace as a whole.
  const Layer* l = place.layer;
  while (l != nullptr && l->kind == Kind::Optional) l = l->inner;
  // Checked before the optional layers are filled, so a refused value leaves the place as it was.
  if (l != nullptr || !fits(place.field->kind, *v)) {
    // Setting an integer field Count to a text gives "cannot set Count (integer) to a string".
    return Failf("cannot set {} ({}) to a {}", place.field->name,
                 l != nullptr ? std::string_view("list or map") : valueKindName(place.field->kind), KindName(*v));
  }
  // With create on, deref has no path that returns nothing, so slot is used without a test. A
  // value already present is overwritten in place.
  auto slot = deref(place, true);
  assign(place.field->kind, slot->ptr, *v);
  return Ok();
}

}  // namespace

// The numbers are the positions of the alternatives in Scalar, so reordering or extending that
// variant means changing this switch too.
std::string_view KindName(const Scalar& v) {
  switch (v.index()) {
    case 0: return "string";
    case 1: return "integer";
    case 2: return "double";
    case 3: return "boolean";
    case 4: return "timestamp";
    case 5: return "JSON value";
  }
  return "value";
}

std::shared_ptr<void> CopyOf(const ShapeInfo& shape, const void* value) {
  void* fresh = shape.make();
  // Ownership is taken before copying starts, so the new record is destroyed if a copy throws. A
  // null value gives the record just as make built it.
  std::shared_ptr<void> out(fresh, shape.destroy);
  if (value != nullptr) copyRecord(shape, fresh, value);
  return out;
}

// A null pointer equals only another null pointer, not a record whose fields are all empty.
bool DeepEqual(const ShapeInfo& shape, const void* a, const void* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return equalRecord(shape, a, b);
}

std::optional<Scalar> ScalarAt(const ValueRef& ref) {
  // Nothing is created while reading, so an absent optional ends here. For a structure deref sets
  // the shape, which makes IsScalar false. The scalar returned is a copy and does not depend on
  // the record afterwards.
  auto v = deref(ref, false);
  if (!v || !v->IsScalar()) return std::nullopt;
  const void* p = v->ptr;
  switch (v->field->kind) {
    case ValueKind::String:
    case ValueKind::Blob: return Scalar(*static_cast<const std::string*>(p));
    case ValueKind::Int64: return Scalar(*static_cast<const int64_t*>(p));
    case ValueKind::Double: return Scalar(*static_cast<const double*>(p));
    case ValueKind::Bool: return Scalar(*static_cast<const bool*>(p));
    case ValueKind::Time: return Scalar(*static_cast<const protocol::TimePoint*>(p));
    case ValueKind::JSONValue: return Scalar(*static_cast<const protocol::JSONValue*>(p));
    case ValueKind::Structure:
    case ValueKind::ReadableStream:
    case ValueKind::SeekableStream: break;
  }
  return std::nullopt;
}

Status SetValueAtPath(const ShapeInfo& shape, void* value, std::string_view path, const std::optional<Scalar>& v) {
  if (value == nullptr) return Ok();
  const ValueRef root{&shape, nullptr, nullptr, value};
  for (const Alternative& alt : parse(path)) {
    Walk w{.create = true};
    std::vector<ValueRef> places = walk(root, alt, w);
    // A place counts as reached even when it is empty, because walk leaves the last places
    // unopened. For "A||B" on a record with both fields, an absent A is filled and B is not
    // touched; B gets its turn only if A reaches no place.
    if (places.empty()) continue;
    for (const ValueRef& p : places) {
      // Stops at the first refused place; places set before it in the same alternative keep their
      // new value.
      if (auto st = setPlace(p, v); !st) return st;
    }
    return Ok();
  }
  // No alternative reached a place, for example through an unknown name or an index past the end,
  // and that counts as success.
  return Ok();
}

}  // namespace fg::cloudsdk::reflection
