#pragma once
// A set of values shared by many tasks.
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_set>
#include <vector>

#include "commons/name_table.h"

namespace fg::commons {

template <class T>
class Set {
 public:
  // Adds the element; true when it was new.
  bool Add(const T& e) {
    std::unique_lock lk(mu_);
    return set_.insert(e).second;
  }
  // True when every given element is present (also when none is given).
  template <class... E>
  bool Contains(const E&... es) const {
    std::shared_lock lk(mu_);
    return (set_.contains(es) && ...);
  }
  // Some element, no particular one; nothing when empty.
  std::optional<T> First() {
    std::unique_lock lk(mu_);
    if (set_.empty()) return std::nullopt;
    return *set_.begin();
  }
  // All elements, in no fixed order.
  std::vector<T> List() const {
    std::shared_lock lk(mu_);
    return std::vector<T>(set_.begin(), set_.end());
  }
  // Removes the element; an absent one is no error.
  void Remove(const T& e) {
    std::unique_lock lk(mu_);
    set_.erase(e);
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_set<T, typename HashFor<T>::type> set_;
};

}  // namespace fg::commons
