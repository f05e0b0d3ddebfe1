#pragma once
// Gathers the errors of clean-up code that goes on after a failure, into one error at the end.
#include <optional>
#include <span>
#include <vector>

#include "commons/error.h"

namespace fg::commons {

// The present errors, in their order.
std::vector<Error> RemoveNilErrors(std::span<const std::optional<Error>> errors);

// An ordered list of errors that never holds an absent one. Add and Join return new aggregators
// and leave the receiver as it was.
class ErrorAggregator {
 public:
  ErrorAggregator() = default;
  explicit ErrorAggregator(std::vector<Error> errors) : errors_(std::move(errors)) {}

  // The receiver's errors followed by the present ones among those given: errors, optional
  // errors, or Status values (a success adds nothing).
  template <class... E>
  [[nodiscard]] ErrorAggregator Add(const E&... errs) const {
    ErrorAggregator out(errors_);
    (out.append(errs), ...);
    return out;
  }

  // The receiver's errors followed by the other's.
  [[nodiscard]] ErrorAggregator Join(const ErrorAggregator& other) const;

  // Nothing when empty; the single error itself when there is one; otherwise a new error reading
  // "multiple errors:" and each message on a line of its own, with the errors as its group.
  std::optional<Error> Aggregated() const;

  const std::vector<Error>& Errors() const { return errors_; }
  bool Empty() const { return errors_.empty(); }

 private:
  void append(const Error& e) { errors_.push_back(e); }
  void append(const std::optional<Error>& e) {
    if (e) errors_.push_back(*e);
  }
  void append(const Status& s) {
    if (!s) errors_.push_back(s.error());
  }

  std::vector<Error> errors_;
};

}  // namespace fg::commons
