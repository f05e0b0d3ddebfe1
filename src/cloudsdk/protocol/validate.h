#pragma once
// Parameter validation: the entries a failed check of an input shape produces, the collection
// that gathers every entry of one call into one error, and the one walk that checks any shape
// against the marks of its descriptor (required, minimum).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloudsdk/protocol/shape.h"
#include "commons/error.h"

namespace fg::cloudsdk::protocol {

// One violated rule: a missing required field, a text, list or map below its minimum length,
// or a number below its minimum value.
class ErrInvalidParam {
 public:
  enum class Rule { Required, MinLen, MinValue };

  Rule rule() const { return rule_; }
  // "ParamRequiredError", "ParamMinLenError", "ParamMinValueError".
  const std::string& Code() const { return code_; }
  // "<msg>, <Field>."
  std::string Message() const;
  // "<Code>: <Message>"
  std::string Error() const;
  // The dotted path: context, nested context and field name, the empty ones left out.
  std::string Field() const;
  void SetContext(std::string ctx) { context_ = std::move(ctx); }
  // Puts path in front of the nested context.
  void AddNestedContext(std::string_view path);
  int64_t MinLen() const { return minLen_; }
  double MinValue() const { return minValue_; }
  // The entry as an SDK error (code, Message) with no cause.
  fg::Error AsError() const;

 private:
  friend ErrInvalidParam NewErrParamRequired(std::string field);
  friend ErrInvalidParam NewErrParamMinLen(std::string field, int64_t min);
  friend ErrInvalidParam NewErrParamMinValue(std::string field, double min);
  ErrInvalidParam(Rule rule, std::string code, std::string field, std::string msg)
      : rule_(rule), code_(std::move(code)), field_(std::move(field)), msg_(std::move(msg)) {}

  Rule rule_;
  std::string context_;
  std::string nestedContext_;
  std::string code_;
  std::string field_;
  std::string msg_;
  int64_t minLen_ = 0;
  double minValue_ = 0;
};

ErrInvalidParam NewErrParamRequired(std::string field);
ErrInvalidParam NewErrParamMinLen(std::string field, int64_t min);
ErrInvalidParam NewErrParamMinValue(std::string field, double min);

// The entries of one check, in the order added.
class ErrInvalidParams {
 public:
  std::string Context;  // the name of the validated shape

  // Sets the entry's context to Context and appends it.
  void Add(ErrInvalidParam e);
  // Appends every entry of nested, each with Context as its context and path in front of its
  // nested context.
  void AddNested(std::string_view path, const ErrInvalidParams& nested);
  size_t Len() const { return errs_.size(); }
  const std::vector<ErrInvalidParam>& Errs() const { return errs_; }
  // "InvalidParameter"
  std::string Code() const { return "InvalidParameter"; }
  // "<n> validation error(s) found."
  std::string Message() const;
  // "InvalidParameter: <Message>\n" and "- <entry Message>\n" per entry.
  std::string Error() const;
  // The entries as SDK errors, in order.
  std::vector<fg::Error> OrigErrs() const;
  // The collection as one SDK error: text Error(), code "InvalidParameter", the entries as its
  // causes.
  fg::Error AsError() const;

 private:
  std::vector<ErrInvalidParam> errs_;
};

// Checks value against the marks of its shape: for each field in order, a required field that
// is absent, and a present text, list or map shorter than its minimum or a number below it;
// then every present entry of a list of shapes (and every nested shape) that has Validate,
// under "<field>[<index>]" (or "<field>"). None when every rule holds.
std::optional<ErrInvalidParams> ValidateShape(const ShapeInfo& shape, const void* value);
// The same as a status: the collection's error when a rule is violated.
Status Validate(const ShapeInfo& shape, const void* value);

}  // namespace fg::cloudsdk::protocol
