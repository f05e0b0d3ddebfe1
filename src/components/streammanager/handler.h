#pragma once
// The work handler of a stream-processor launcher that found no usable Java runtime. It exists
// only to report why: Before fails with that reason, which the runtime hands the daemon as the
// function's initialisation result, so no work loop ever runs. Should an item arrive anyway,
// Handle answers ["Lumo invocation unsupported"].
#include <optional>
#include <string>
#include <string_view>

#include "commons/error.h"
#include "componentruntime/runtime.h"
#include "group/system/system_lumos.h"

namespace fg::components::streammanager {

inline constexpr std::string_view kUnsupportedReply = R"(["Lumo invocation unsupported"])";

class StreamManagerNoOpHandler final : public componentruntime::LifeCycleWorkHandler {
 public:
  explicit StreamManagerNoOpHandler(std::optional<Error> javaVersionError)
      : javaVersionError_(std::move(javaVersionError)) {}

  Status After() override { return Ok(); }
  Status Before() override;
  Result<std::string> Handle(std::string_view input, const componentruntime::Context& ctx) override;
  // Reads no payload, so none is held.
  size_t InputBound() const override { return group::system::kStreamManagerInputBound; }

 private:
  std::optional<Error> javaVersionError_;  // why no Java runtime can be used
};

}  // namespace fg::components::streammanager
