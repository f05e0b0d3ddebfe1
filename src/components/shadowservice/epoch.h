#pragma once
// The one clock of the shadow components: every timestamp they write (request leaves, reject
// documents) is whole Unix seconds from the process-wide Epoch, which tests may replace.
#include <cstdint>
#include <memory>

namespace fg::components::shadowservice {

class Epoch {
 public:
  virtual ~Epoch() = default;
  // Seconds since the Unix epoch.
  virtual int64_t Timestamp() const = 0;
};

// The system clock as whole Unix seconds, the fraction dropped.
class TrueEpoch final : public Epoch {
 public:
  int64_t Timestamp() const override;
};

// The process-wide clock (a TrueEpoch until replaced).
std::shared_ptr<const Epoch> Clock();
// Clock()->Timestamp().
int64_t Now();
// Installs epoch (null restores a TrueEpoch) and returns the clock it replaces.
std::shared_ptr<const Epoch> SetClock(std::shared_ptr<const Epoch> epoch);

// A side of the three-way merge; its owner's value wins a conflict.
using DataOwner = int64_t;
inline constexpr DataOwner kLocalOwner = 0;
inline constexpr DataOwner kCloudOwner = 1;

}  // namespace fg::components::shadowservice
