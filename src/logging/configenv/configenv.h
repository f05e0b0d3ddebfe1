#pragma once
// The record log appenders are created and reloaded with.
#include <memory>
#include <string>

namespace fg::group::model {
struct GroupConfig;
}

namespace fg {

struct ExecutionConfig {
  std::string FerngateRoot;
  std::string WriteDirectory;
  std::string FgHTTPEndpoint;  // "host:port"
  std::string Region;
  bool FIPSMode = false;
  std::shared_ptr<const group::model::GroupConfig> GroupConfig;
  std::string CoreThingZrn;
};

}  // namespace fg
