/*
 * Each result is built in a fresh list or error, so the errors passed in and the receiver stay
 * unchanged.
 */
#include "commons/error_aggregator.h"

#include <string>

namespace fg::commons {

std::vector<Error> RemoveNilErrors(std::span<const std::optional<Error>> errors) {
  std::vector<Error> out;
  for (const auto& e : errors)
    if (e) out.push_back(*e);
  return out;
}

ErrorAggregator ErrorAggregator::Join(const ErrorAggregator& other) const {
  ErrorAggregator out(errors_);
  out.errors_.insert(out.errors_.end(), other.errors_.begin(), other.errors_.end());
  return out;
}

std::optional<Error> ErrorAggregator::Aggregated() const {
  if (errors_.empty()) return std::nullopt;
  if (errors_.size() == 1) return errors_.front();
  std::string text = "multiple errors:\n";
  for (std::size_t i = 0; i < errors_.size(); ++i) {
    // The break precedes each message but the first, as the heading ends in its own: "a" and "b"
    // give "multiple errors:\na\nb".
    if (i > 0) text += '\n';
    text += errors_[i].Message();
  }
  return Error(std::move(text)).WithGroup(errors_);
}

}  // namespace fg::commons
