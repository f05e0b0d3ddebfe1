/*
 * Turns a downloaded secret document into persist requests, one for each version.
 * FetchSecretArtifact hands the body of a 200 reply to ParseSecretArtifact, where the field tables
 * fill a plain-text record that PersistRequestsOf then flattens. The record and the reply body are
 * wiped once the result has been built, so the returned requests hold copies of their own.
 */
#include "vaultmere/secretdownloader/secret_artifact.h"

#include <optional>

#include "commons/base64.h"
#include "commons/json_record.h"
#include "vaultmere/commons/shared/errors.h"

namespace fg::vaultmere::secretdownloader {
namespace {

namespace fgc = ::fg::commons;

constexpr fgc::JsonField kVersionFields[] = {
    fgc::Field<&SecretkeepSecretVersionPlainText::VersionId>("VersionId"),
    fgc::Field<&SecretkeepSecretVersionPlainText::VersionStages>("VersionStages"),
    fgc::Field<&SecretkeepSecretVersionPlainText::SecretBinary>("SecretBinary", fgc::kOptionalBase64Bytes),
    fgc::Field<&SecretkeepSecretVersionPlainText::SecretString>("SecretString"),
    fgc::Field<&SecretkeepSecretVersionPlainText::CreatedDate>("CreatedDate"),
};
// Has to stand before the secret's table, which passes it on to read the elements of Versions.
constexpr fgc::JsonRecord<SecretkeepSecretVersionPlainText> kVersion{kVersionFields};

constexpr fgc::JsonField kSecretFields[] = {
    fgc::Field<&SecretkeepSecretPlainText::SecretZRN>("SecretZRN"),
    fgc::Field<&SecretkeepSecretPlainText::SecretName>("SecretName"),
    fgc::Field<&SecretkeepSecretPlainText::Versions>("Versions", kVersion),
};

}  // namespace

const fgc::JsonRecord<SecretkeepSecretPlainText> kSecretkeepSecretJson{kSecretFields};

SecretkeepSecretPlainText::~SecretkeepSecretPlainText() {
  // Taken by reference so that the stored values are wiped and not copies of them; SecretBinary is
  // optional and is dereferenced only when present.
  for (auto& v : Versions) {
    commons::shared::Cleanse(v.SecretString);
    if (v.SecretBinary) commons::shared::Cleanse(*v.SecretBinary);
  }
}

// Copies instead of moving, because the const source keeps its values and wipes them itself. The
// secret's ZRN and name are repeated in each request: two versions give two requests, no versions
// an empty list.
std::vector<PersistSecretRequest> PersistRequestsOf(const SecretkeepSecretPlainText& secret) {
  std::vector<PersistSecretRequest> out;
  out.reserve(secret.Versions.size());
  for (const auto& v : secret.Versions) {
    PersistSecretRequest r;
    r.SecretZrn = secret.SecretZRN;
    r.SecretName = secret.SecretName;
    r.VersionId = v.VersionId;
    r.VersionStages = v.VersionStages;
    r.SecretBinary = v.SecretBinary;
    r.SecretString = v.SecretString;
    r.CreatedDate = v.CreatedDate;
    out.push_back(std::move(r));
  }
  return out;
}

Result<std::vector<PersistSecretRequest>> ParseSecretArtifact(std::string_view json) {
  auto doc = fgc::json::Parse(json);
  // The parser's text may quote the document; only its size is told.
  if (!doc || !doc->IsObject()) return Failf("unparsable secret artifact of {} bytes", json.size());
  // The record wipes its values when it goes, whichever way this returns.
  SecretkeepSecretPlainText secret;
  if (auto st = fgc::ReadJson(*doc, kSecretkeepSecretJson, secret); !st) {
    return Failf("unreadable secret artifact of {} bytes: {}", json.size(), st.error());
  }
  return PersistRequestsOf(secret);
}

Result<std::vector<PersistSecretRequest>> FetchSecretArtifact(const httpclient::HttpClient& client,
                                                              const std::string& url) {
  auto reply = client.Get(url);
  if (!reply) return Fail(Error::Wrap("failed to download the secret artifact", reply.error()));
  // Built before the wipe below, since both branches still need the body: one parses it, the other
  // takes its size.
  Result<std::vector<PersistSecretRequest>> out =
      reply->status == 200 ? ParseSecretArtifact(reply->body)
                           : Failf("secret artifact download responded with status code: {} ({} bytes)", reply->status,
                                   reply->body.size());
  commons::shared::Cleanse(reply->body);
  return out;
}

}  // namespace fg::vaultmere::secretdownloader
