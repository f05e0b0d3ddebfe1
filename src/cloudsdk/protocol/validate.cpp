/*
 * Checks a record against the required and minimum marks of its shape and gathers the violations
 * into one error. ValidateShape runs two passes over the fields: checkOwn tests each field itself,
 * then checkNested calls ValidateShape again for structures and for list items that are
 * structures. Both passes ask measure whether a field is present and where its value lies below
 * the optional layer. Entries of a nested check are copied into the outer collection with the path
 * put in front, and Validate turns the outermost collection into a status.
 */
#include "cloudsdk/protocol/validate.h"

#include <fmt/format.h>

#include "cloudsdk/errors/errors.h"
#include "cloudsdk/protocol/protocol.h"
#include "cloudsdk/protocol/sdkerror.h"

namespace fg::cloudsdk::protocol {

std::string ErrInvalidParam::Message() const { return fmt::format("{}, {}.", msg_, Field()); }

std::string ErrInvalidParam::Error() const { return fmt::format("{}: {}", code_, Message()); }

// With context PutInput, nested context Items[0] and field Name this gives PutInput.Items[0].Name.
std::string ErrInvalidParam::Field() const {
  std::string f;
  if (!context_.empty()) f.append(context_).append(".");
  if (!nestedContext_.empty()) f.append(nestedContext_).append(".");
  f += field_;
  return f;
}

// Paths arrive from the inside out, because the deepest check returns first: Tags[2] is set, then
// Config goes in front and makes Config.Tags[2].
void ErrInvalidParam::AddNestedContext(std::string_view path) {
  if (nestedContext_.empty()) nestedContext_ = std::string(path);
  else nestedContext_ = fmt::format("{}.{}", path, nestedContext_);
}

fg::Error ErrInvalidParam::AsError() const { return errors::New(code_, Message()); }

ErrInvalidParam NewErrParamRequired(std::string field) {
  return ErrInvalidParam(ErrInvalidParam::Rule::Required, "ParamRequiredError", std::move(field),
                         "missing required field");
}

ErrInvalidParam NewErrParamMinLen(std::string field, int64_t min) {
  ErrInvalidParam e(ErrInvalidParam::Rule::MinLen, "ParamMinLenError", std::move(field),
                    fmt::format("minimum field size of {}", min));
  e.minLen_ = min;
  return e;
}

ErrInvalidParam NewErrParamMinValue(std::string field, double min) {
  // The shortest plain form: a whole minimum prints without a fraction.
  ErrInvalidParam e(ErrInvalidParam::Rule::MinValue, "ParamMinValueError", std::move(field),
                    fmt::format("minimum field value of {}", FormatPlainDouble(min).value_or("NaN")));
  e.minValue_ = min;
  return e;
}

void ErrInvalidParams::Add(ErrInvalidParam e) {
  e.SetContext(Context);
  errs_.push_back(std::move(e));
}

void ErrInvalidParams::AddNested(std::string_view path, const ErrInvalidParams& nested) {
  // Each entry is copied, so nested stays unchanged. Its context was the nested shape's name; the
  // outer name replaces it, and the place inside the record is carried by the path alone.
  for (ErrInvalidParam e : nested.errs_) {
    e.SetContext(Context);
    e.AddNestedContext(path);
    errs_.push_back(std::move(e));
  }
}

std::string ErrInvalidParams::Message() const { return fmt::format("{} validation error(s) found.", errs_.size()); }

std::string ErrInvalidParams::Error() const {
  std::string out = fmt::format("{}: {}\n", Code(), Message());
  for (const auto& e : errs_) out += fmt::format("- {}\n", e.Message());
  return out;
}

std::vector<fg::Error> ErrInvalidParams::OrigErrs() const {
  std::vector<fg::Error> out;
  out.reserve(errs_.size());
  for (const auto& e : errs_) out.push_back(e.AsError());
  return out;
}

fg::Error ErrInvalidParams::AsError() const {
  return WithText(Error(), errors::NewBatchError(Code(), Message(), OrigErrs()));
}

namespace {

using Kind = Layer::Kind;

// Length of a present text, list or map at the field's outermost level below its optional.
struct Measured {
  bool present = false;
  const void* value = nullptr;  // below the optional layer
  const Layer* layer = nullptr; // the layer below the optional (list, map) or null
};

Measured measure(const FieldInfo& f, const void* v) {
  Measured m;
  if (IsStream(f.kind) && !StreamReader(f.kind, v)) return m;  // a stream without reader is absent
  const Layer* l = f.layers;
  if (l != nullptr && l->kind == Kind::Optional) {
    if (!l->has(v)) return m;
    v = l->at(const_cast<void*>(v), 0);
    l = l->inner;
  }
  // A text, number, list or map without an optional layer counts as present even when empty or
  // zero, so its required mark reports nothing.
  m.present = true;
  m.value = v;
  m.layer = l;
  return m;
}

void checkOwn(const FieldInfo& f, const void* record, ErrInvalidParams& out) {
  Measured m = measure(f, f.At(record));
  // An absent field breaks at most the required rule: its minimum is not looked at, so an optional
  // field with a minimum may be left out.
  if (!m.present) {
    if (f.Required()) out.Add(NewErrParamRequired(std::string(f.name)));
    return;
  }
  // A minimum of zero or less switches the check off, for numbers as well as for lengths.
  if (f.min <= 0) return;
  if (m.layer != nullptr) {
    // For a list or map the minimum counts items. The return below keeps the switch on f.kind from
    // reading the container as if it were one of its items.
    if (m.layer->kind != Kind::Optional && static_cast<int64_t>(m.layer->size(m.value)) < f.min) {
      out.Add(NewErrParamMinLen(std::string(f.name), f.min));
    }
    return;
  }
  switch (f.kind) {
    case ValueKind::String:
    case ValueKind::Blob:
      if (static_cast<int64_t>(static_cast<const std::string*>(m.value)->size()) < f.min) {
        out.Add(NewErrParamMinLen(std::string(f.name), f.min));
      }
      break;
    case ValueKind::Int64:
      if (*static_cast<const int64_t*>(m.value) < f.min) {
        out.Add(NewErrParamMinValue(std::string(f.name), static_cast<double>(f.min)));
      }
      break;
    case ValueKind::Double:
      if (*static_cast<const double*>(m.value) < static_cast<double>(f.min)) {
        out.Add(NewErrParamMinValue(std::string(f.name), static_cast<double>(f.min)));
      }
      break;
    default: break;
  }
}

void checkNested(const FieldInfo& f, const void* record, ErrInvalidParams& out) {
  if (f.kind != ValueKind::Structure || f.shape == nullptr || !f.shape->hasValidate) return;
  Measured m = measure(f, f.At(record));
  if (!m.present) return;
  auto one = [&](std::string path, const void* v) {
    if (auto nested = ValidateShape(*f.shape, v)) out.AddNested(path, *nested);
  };
  if (m.layer == nullptr) {
    one(std::string(f.name), m.value);
    return;
  }
  if (m.layer->kind != Kind::List) return;
  const size_t n = m.layer->size(m.value);
  for (size_t i = 0; i < n; ++i) {
    const void* e = m.layer->at(const_cast<void*>(m.value), i);
    const Layer* inner = m.layer->inner;
    if (inner != nullptr) {
      // Items may be plain structures or structures behind one optional layer; lists of lists and
      // deeper layers are passed over.
      if (inner->kind != Kind::Optional || inner->inner != nullptr) continue;
      if (!inner->has(e)) continue;  // absent entries are skipped
      e = inner->at(const_cast<void*>(e), 0);
    }
    // The index is the position in the list with absent entries counted: if entry 1 is absent, the
    // entry after it is still Items[2].
    one(fmt::format("{}[{}]", f.name, i), e);
  }
}

}  // namespace

std::optional<ErrInvalidParams> ValidateShape(const ShapeInfo& shape, const void* value) {
  ErrInvalidParams out;
  out.Context = std::string(shape.name);
  for (const FieldInfo& f : shape.fields) checkOwn(f, value, out);
  // A separate pass puts entries of the record's own fields ahead of nested ones, even when the
  // structure is declared first.
  for (const FieldInfo& f : shape.fields) checkNested(f, value, out);
  if (out.Len() == 0) return std::nullopt;
  return out;
}

Status ShapeInfo::Validate(const void* record) const { return protocol::Validate(*this, record); }

Status Validate(const ShapeInfo& shape, const void* value) {
  if (auto errs = ValidateShape(shape, value)) return Fail(errs->AsError());
  return Ok();
}

}  // namespace fg::cloudsdk::protocol
