/*
 * Resolves a fixed principal through the loader; a missing one becomes an empty LoadKey location.
 */
#include "keyserver/principal.h"

namespace fg::keyserver {

Result<std::shared_ptr<const PrivateKey>> GetMqttPrivateKey(const SecurityObjectResolverLoader& loader) {
  auto p = loader.GetPrincipalByName(kMqttCertificate);
  return loader.LoadKey(p ? p->PrivateKeyPath : std::string());
}

}  // namespace fg::keyserver
