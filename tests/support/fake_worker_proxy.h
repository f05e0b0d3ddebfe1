#pragma once
// A worker as the worker table hands it out, for the fakes of the table's faces: a fixed id and
// function configuration, and a state the fake or the test sets. No GoogleTest here: the
// benchmarks use it too.
#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "registry/function_config.h"
#include "worker/worker_model.h"

namespace fg::testing {

class FakeWorkerProxy final : public worker::WorkerProxy {
 public:
  FakeWorkerProxy(std::string id, std::shared_ptr<const registry::FunctionConfig> config, worker::WorkerState state)
      : id_(std::move(id)), config_(std::move(config)), state_(state) {}
  // A worker of the function, with nothing else configured.
  FakeWorkerProxy(std::string id, std::string functionZrn, worker::WorkerState state)
      : FakeWorkerProxy(std::move(id), configOf(std::move(functionZrn)), state) {}

  std::string FunctionZrn() const override { return config_->FunctionZrn; }
  const registry::FunctionConfig& FunctionConfig() const override { return *config_; }
  worker::WorkerState State() const override { return state_.load(); }
  std::string WorkerId() const override { return id_; }
  void SetState(worker::WorkerState s) { state_.store(s); }

 private:
  static std::shared_ptr<const registry::FunctionConfig> configOf(std::string zrn) {
    registry::FunctionConfig c;
    c.FunctionZrn = std::move(zrn);
    return std::make_shared<const registry::FunctionConfig>(std::move(c));
  }

  const std::string id_;
  const std::shared_ptr<const registry::FunctionConfig> config_;
  std::atomic<worker::WorkerState> state_;
};

}  // namespace fg::testing
