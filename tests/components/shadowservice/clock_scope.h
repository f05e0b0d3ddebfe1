#pragma once
// Holds the shadow clock at a fixed second for the life of the scope.
#include <cstdint>
#include <memory>

#include "components/shadowservice/epoch.h"

namespace fg::components::shadowservice {

class FixedEpoch final : public Epoch {
 public:
  explicit FixedEpoch(int64_t t) : t_(t) {}
  int64_t Timestamp() const override { return t_; }

 private:
  int64_t t_;
};

class ClockScope {
 public:
  explicit ClockScope(int64_t t) : previous_(SetClock(std::make_shared<FixedEpoch>(t))) {}
  ~ClockScope() { SetClock(previous_); }
  ClockScope(const ClockScope&) = delete;
  ClockScope& operator=(const ClockScope&) = delete;

 private:
  std::shared_ptr<const Epoch> previous_;
};

}  // namespace fg::components::shadowservice
