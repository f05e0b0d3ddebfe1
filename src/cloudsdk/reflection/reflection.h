#pragma once
// Working on the SDK's shapes without knowing their types, through their descriptors
// (cloudsdk/protocol/shape.h): a deep copy, structural equality, reading values by a search
// expression and setting values by a path. Pagination reads an output's next-page tokens and
// writes them into a copy of the input with these.
//
// Paths (SetValueAtPath) are field names joined by ".", each optionally ending in one "[n]" (the
// n-th element of a list; negative counts from the end; a number that does not fit 32 bits reads
// as 0) or "[]" (every element), "*" for every field of a record, and several alternatives
// joined by "||". A name selects the field of exactly that name, else the one whose name differs
// only in letter case. An index past either end of a list selects nothing, also when setting:
// nothing is ever written out of bounds and no list is grown. An empty component, and any other
// text, reaches nothing: a path is never refused.
//
// Search expressions (ValuesAtPath) use the same words with the common JSON query language's
// meaning (search.cpp): "*" and "[]" are projections (what follows applies to each value, and
// those giving nothing are left out), "[]" flattens one level of nested lists, a name also looks
// up a map's key, and "||" takes its left side unless that is a false value. An index may be any
// integer. Any other form is a syntax error.
//
// The functions keep no state. CopyOf, DeepEqual and ValuesAtPath only read; SetValueAtPath
// changes the record it is given, which the caller must own.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cloudsdk/protocol/shape.h"
#include "commons/error.h"

namespace fg::cloudsdk::reflection {

using protocol::FieldInfo;
using protocol::Layer;
using protocol::ShapeInfo;

// A single value, owned: what a scalar field holds (a byte string is held as a text).
using Scalar = std::variant<std::string, int64_t, double, bool, protocol::TimePoint, protocol::JSONValue>;

// A place inside a record, seen through its descriptor: a whole record (field null, shape set),
// or a field's value at one of its layers (layer null: the element itself, a scalar or a nested
// record). Valid as long as the record it points into is unchanged. ValuesAtPath may also give a
// list the search made inside the list it gives (a projection's inside another's): items holds
// its values, and every other member is null.
struct ValueRef {
  const ShapeInfo* shape = nullptr;  // the record's descriptor when the place is a record
  const FieldInfo* field = nullptr;
  const Layer* layer = nullptr;
  void* ptr = nullptr;
  std::shared_ptr<const std::vector<ValueRef>> items;

  bool IsSearchList() const { return items != nullptr; }

  bool IsRecord() const { return shape != nullptr && layer == nullptr; }
  bool IsList() const { return layer != nullptr && layer->kind == Layer::Kind::List; }
  bool IsMap() const { return layer != nullptr && layer->kind == Layer::Kind::Map; }
  bool IsScalar() const { return field != nullptr && layer == nullptr && shape == nullptr; }
};

// A deep copy of value (of the shape): nested records, lists and maps are copied too, nothing
// stays shared with the source but a stream, which the copy reads too. Only exported fields are
// copied.
std::shared_ptr<void> CopyOf(const ShapeInfo& shape, const void* value);
template <class T>
std::shared_ptr<T> CopyOf(const T& value) {
  return std::static_pointer_cast<T>(CopyOf(T::Shape(), &value));
}

// Structural equality of two values of the shape: absent equals absent, present values compare
// field by field, element by element, entry by entry; streams are equal when they are the same.
bool DeepEqual(const ShapeInfo& shape, const void* a, const void* b);

// The values a search expression reaches in value: nothing for no result; a list the search
// made (a projection's) as it is, in order, a nested one as one value of its own (IsSearchList,
// also when empty); a list of the record gives its elements, an absent element as its empty
// place (ScalarAt gives none); an empty map gives nothing; any other result is the one value. "||" judges its left side as
// the search gives it: false are nothing, false, an empty text, list or map and a record with no
// field set. A malformed expression fails with "SyntaxError: <reason> in <expression>".
Result<std::vector<ValueRef>> ValuesAtPath(const ShapeInfo& shape, const void* value, std::string_view expr);
// The scalar a place holds; none for an absent value, a list, a map or a record.
std::optional<Scalar> ScalarAt(const ValueRef& ref);

// Sets every place the path reaches, creating missing intermediate records. An absent value
// empties the place (an optional field becomes absent). Alternatives: the first that reaches a
// place. A value of a kind the field cannot hold fails with "cannot set <field> (<kind>) to a
// <kind>" and leaves the place as it was; nothing else fails.
Status SetValueAtPath(const ShapeInfo& shape, void* value, std::string_view path, const std::optional<Scalar>& v);

// The name of a scalar's kind, for messages.
std::string_view KindName(const Scalar& v);

}  // namespace fg::cloudsdk::reflection
