#pragma once
// A least-recently-used list of keys with a maximum size, shared by many tasks.
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "commons/name_table.h"

namespace fg::commons {

template <class K>
class LRU {
 public:
  // Called with each key the list evicts. It runs under the list's lock, so it must not use the
  // same list.
  using EvictCallback = std::function<void(const K&)>;

  explicit LRU(std::size_t maxSize, EvictCallback onEvict = {}) : maxSize_(maxSize), onEvict_(std::move(onEvict)) {}
  LRU(const LRU&) = delete;
  LRU& operator=(const LRU&) = delete;

  // Whether the key is present; does not change the order.
  bool Contains(const K& key) const {
    std::shared_lock lk(mu_);
    return data_.contains(key);
  }

  // All keys, from the least to the most recently used.
  std::vector<K> List() const {
    std::shared_lock lk(mu_);
    return std::vector<K>(lru_.rbegin(), lru_.rend());
  }

  // Moves a present key to the front; puts a new key at the front and, when that makes the list
  // longer than its maximum, evicts the least recently used key.
  void Put(const K& key) {
    std::unique_lock lk(mu_);
    if (auto it = data_.find(key); it != data_.end()) {
      lru_.splice(lru_.begin(), lru_, it->second);
      return;
    }
    lru_.push_front(key);
    data_.emplace(key, lru_.begin());
    if (lru_.size() > maxSize_) removeOldest();
  }

  // Removes the key without calling the evict callback; an absent key is no error.
  void Remove(const K& key) {
    std::unique_lock lk(mu_);
    if (auto it = data_.find(key); it != data_.end()) {
      lru_.erase(it->second);
      data_.erase(it);
    }
  }

  // Removes the least recently used key, if any, and calls the evict callback with it.
  void RemoveOldest() {
    std::unique_lock lk(mu_);
    removeOldest();
  }

  std::size_t Size() const {
    std::shared_lock lk(mu_);
    return lru_.size();
  }

 private:
  void removeOldest() {
    if (lru_.empty()) return;
    K key = std::move(lru_.back());
    data_.erase(key);
    lru_.pop_back();
    if (onEvict_) onEvict_(key);
  }

  const std::size_t maxSize_;
  const EvictCallback onEvict_;
  mutable std::shared_mutex mu_;
  std::list<K> lru_;  // most recently used first
  std::unordered_map<K, typename std::list<K>::iterator, typename HashFor<K>::type> data_;
};

}  // namespace fg::commons
