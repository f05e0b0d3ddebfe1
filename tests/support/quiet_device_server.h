#pragma once
// What a device server under test calls when the test sends it no device traffic: nothing to
// route, no devices to keep.
#include <memory>
#include <string_view>

#include "components/connmanager/deviceserver/server.h"

namespace fg::testing {

class NoTranslator final : public components::connmanager::deviceserver::MessageTranslator {
 public:
  Status ProcessMessage(std::string_view, std::string_view, std::string_view) override { return Ok(); }
};

class NoRegistry final : public components::connmanager::deviceserver::DeviceRegistry {
 public:
  void AddDevice(std::string_view, std::string_view, std::shared_ptr<components::connmanager::deviceserver::TerminateQueue>) override {}
  void RemoveDevice(std::string_view, std::string_view,
                    const std::shared_ptr<components::connmanager::deviceserver::TerminateQueue>&) override {}
  void DisconnectAndRemoveDevice(std::string_view, std::string_view) override {}
};

}  // namespace fg::testing
