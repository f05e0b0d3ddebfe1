#pragma once
// A deployment's secret artifact: the plain-text versions of one secret, fetched from the
// cloud over HTTPS with the core's TLS configuration, as JSON:
//   {"SecretZRN": text, "SecretName": text,
//    "Versions": [{"VersionId": text, "VersionStages": [text], "SecretBinary": base64 or null,
//                  "SecretString": text, "CreatedDate": integer}]}
// The body holds secret values: no error text or log line quotes it (sizes only).
#include <string>
#include <string_view>
#include <vector>

#include "commons/error.h"
#include "httpclient/httpclient.h"
#include "vaultmere/secretdownloader/secretdownloader.h"

namespace fg::vaultmere::secretdownloader {

// One request per version, in the artifact's order.
Result<std::vector<PersistSecretRequest>> ParseSecretArtifact(std::string_view json);

// GET of the artifact's URL; any status but 200 fails with the status (never the body).
Result<std::vector<PersistSecretRequest>> FetchSecretArtifact(const httpclient::HttpClient& client,
                                                              const std::string& url);

}  // namespace fg::vaultmere::secretdownloader
