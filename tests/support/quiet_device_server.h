#pragma once
// What a device server under test calls when the test sends it no device traffic: nothing to
// route, no devices to keep.
#include <memory>
#include <string_view>

#include "functions/connmanager/mqtt/server.h"

namespace fg::testing {

class NoTranslator final : public functions::connmanager::mqtt::MessageTranslator {
 public:
  Status ProcessMessage(std::string_view, std::string_view, std::string_view) override { return Ok(); }
};

class NoRegistry final : public functions::connmanager::mqtt::DeviceRegistry {
 public:
  void AddDevice(std::string_view, std::string_view, std::shared_ptr<functions::connmanager::mqtt::TerminateQueue>) override {}
  void RemoveDevice(std::string_view, std::string_view) override {}
  void DisconnectAndRemoveDevice(std::string_view, std::string_view) override {}
};

}  // namespace fg::testing
