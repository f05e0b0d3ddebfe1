#include "cloudsdk/monitoring/monitoring.h"

#include <strings.h>

#include "cloudsdk/errors/errors.h"

namespace fg::cloudsdk::monitoring {

std::string AddressWithDefaults(std::string_view host, std::string_view port) {
  std::string h(host);
  if (h.empty() || strcasecmp(h.c_str(), "localhost") == 0) h = "127.0.0.1";
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::string(port.empty() ? "31000" : port);
}

Result<std::shared_ptr<Reporter>> Start(std::string_view, std::string_view) {
  return Fail(errors::New("UDPError", "Could not connect"));
}

}  // namespace fg::cloudsdk::monitoring
