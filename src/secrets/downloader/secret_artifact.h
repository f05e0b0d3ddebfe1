#pragma once
// A deployment's secret artifact: the plain-text versions of one secret, fetched from the
// cloud over HTTPS with the core's TLS configuration, as JSON:
//   {"SecretZRN": text, "SecretName": text,
//    "Versions": [{"VersionId": text, "VersionStages": [text], "SecretBinary": base64 or null,
//                  "SecretString": text, "CreatedDate": integer}]}
// The body holds secret values: no error text or log line quotes it (sizes only).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/error.h"
#include "commons/json_record.h"
#include "httpclient/httpclient.h"
#include "secrets/downloader/secretdownloader.h"

namespace fg::secrets::downloader {

// The artifact's record (also the "SecretkeepSecret" of a deployment's artifacts reply).
struct SecretkeepSecretVersionPlainText {
  std::string VersionId;
  std::vector<std::string> VersionStages;
  std::optional<std::string> SecretBinary;  // decoded bytes ("SecretBinary" is base64 in JSON)
  std::string SecretString;
  int64_t CreatedDate = 0;
};

struct SecretkeepSecretPlainText {
  std::string SecretZRN;
  std::string SecretName;
  std::vector<SecretkeepSecretVersionPlainText> Versions;
  // The values are wiped when the record goes.
  ~SecretkeepSecretPlainText();
  SecretkeepSecretPlainText() = default;
  SecretkeepSecretPlainText(const SecretkeepSecretPlainText&) = default;
  SecretkeepSecretPlainText& operator=(const SecretkeepSecretPlainText&) = default;
};

// Its JSON form, as above.
extern const ::fg::commons::JsonRecord<SecretkeepSecretPlainText> kSecretkeepSecretJson;

// One request per version, in the record's order; the caller wipes their values after use.
std::vector<PersistSecretRequest> PersistRequestsOf(const SecretkeepSecretPlainText& secret);

// One request per version, in the artifact's order.
Result<std::vector<PersistSecretRequest>> ParseSecretArtifact(std::string_view json);

// GET of the artifact's URL; any status but 200 fails with the status (never the body).
Result<std::vector<PersistSecretRequest>> FetchSecretArtifact(const httpclient::HttpClient& client,
                                                              const std::string& url);

}  // namespace fg::secrets::downloader
