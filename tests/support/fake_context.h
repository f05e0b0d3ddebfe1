#pragma once
// What a component's work handler learns about an item, made up by a test: the client context's
// named texts, the invoker the daemon reports, the component's own ZRN and the request id.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "ipcwire/client_context.h"
#include "componentruntime/runtime.h"

namespace fg::testing {

class FakeContext final : public componentruntime::Context {
 public:
  // No named texts gives a context without a map, as an item without client context has.
  explicit FakeContext(ipcwire::CustomValues custom = {}, std::string invoker = {}, std::string self = {},
                       std::string id = "inv-1")
      : id_(std::move(id)), self_(std::move(self)), invoker_(std::move(invoker)) {
    if (!custom.empty()) cc_ = ipcwire::ClientContext(std::make_shared<ipcwire::CustomValues>(std::move(custom)));
  }
  const std::string& ZanthRequestId() const override { return id_; }
  const ipcwire::ClientContext& ClientContext() const override { return cc_; }
  const std::string& FunctionName() const override { return self_; }
  const std::string& Invoker() const override { return invoker_; }
  std::optional<uint64_t> CutInputSize() const override { return cutInputSize_; }
  // The context as read from its wire form.
  FakeContext& WithClientContext(ipcwire::ClientContext cc) {
    cc_ = std::move(cc);
    return *this;
  }
  // As an item whose input the handler sees only the start of: the input's whole length.
  FakeContext& WithCutInputSize(uint64_t whole) {
    cutInputSize_ = whole;
    return *this;
  }

 private:
  std::string id_, self_, invoker_;
  ipcwire::ClientContext cc_;
  std::optional<uint64_t> cutInputSize_;
};

}  // namespace fg::testing
