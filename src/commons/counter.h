#pragma once
// A count per key, shared by many tasks.
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "commons/name_table.h"

namespace fg::commons {

template <class K>
class Counter {
 public:
  // Lowers the key's count by 1 (an absent key counts as 0) and returns the new count.
  int64_t Decrement(const K& key) {
    std::unique_lock lk(mu_);
    return --data_[key];
  }
  // Raises the key's count by 1 and returns the new count.
  int64_t Increment(const K& key) {
    std::unique_lock lk(mu_);
    return ++data_[key];
  }
  // Forgets the key: its count is 0 again.
  void Reset(const K& key) {
    std::unique_lock lk(mu_);
    data_.erase(key);
  }
  // The key's count, 0 when absent.
  int64_t Value(const K& key) const {
    std::shared_lock lk(mu_);
    auto it = data_.find(key);
    return it == data_.end() ? 0 : it->second;
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<K, int64_t, typename HashFor<K>::type> data_;
};

}  // namespace fg::commons
