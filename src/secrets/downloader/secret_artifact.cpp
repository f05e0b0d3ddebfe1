/*
 * Turns a secret artifact, given as JSON text or fetched from a URL, into persist requests. The
 * field tables tie JSON names to struct members, and one decoder record built from them serves
 * both entry points. Each entry point decodes into a plain-text record, copies its versions into
 * requests and lets the record's destructor wipe the decoded values. The copies in the requests
 * outlive that wipe.
 */
#include "secrets/downloader/secret_artifact.h"

#include <optional>

#include "commons/json_record.h"
#include "httpclient/cloud_call.h"
#include "secrets/vault/errors.h"

namespace fg::secrets::downloader {
namespace {

namespace fgc = ::fg::commons;

// Each entry pairs a JSON name with the member it fills. A new member needs a row here to be
// decoded and a line in PersistRequestsOf to reach the requests.
constexpr fgc::JsonField kVersionFields[] = {
    fgc::Field<&SecretkeepSecretVersionPlainText::VersionId>("VersionId"),
    fgc::Field<&SecretkeepSecretVersionPlainText::VersionStages>("VersionStages"),
    fgc::Field<&SecretkeepSecretVersionPlainText::SecretBinary>("SecretBinary", fgc::kOptionalBase64Bytes),
    fgc::Field<&SecretkeepSecretVersionPlainText::SecretString>("SecretString"),
    fgc::Field<&SecretkeepSecretVersionPlainText::CreatedDate>("CreatedDate"),
};
constexpr fgc::JsonRecord<SecretkeepSecretVersionPlainText> kVersion{kVersionFields};

constexpr fgc::JsonField kSecretFields[] = {
    fgc::Field<&SecretkeepSecretPlainText::SecretZRN>("SecretZRN"),
    fgc::Field<&SecretkeepSecretPlainText::SecretName>("SecretName"),
    fgc::Field<&SecretkeepSecretPlainText::Versions>("Versions", kVersion),
};

// The body holds secret values: failures name the status or the size, never the body.
const httpclient::CloudTexts kTexts{
    .noAnswer = "failed to download the secret artifact: {cause}",
    .refused = "secret artifact download responded with status code: {status} ({size} bytes)",
    .unparsable = "unparsable secret artifact of {size} bytes",
    .unreadable = "unreadable secret artifact of {size} bytes: {cause}",
};

// A secret is at most 64 KiB, and an artifact holds the few versions a deployment labels.
constexpr std::size_t kMaxArtifact = std::size_t{8} << 20;

}  // namespace

const fgc::JsonRecord<SecretkeepSecretPlainText> kSecretkeepSecretJson{kSecretFields};

// Declaring this destructor and the copy operations leaves the struct without move operations, so
// std::move on a record copies it, and each copy wipes its own values here.
SecretkeepSecretPlainText::~SecretkeepSecretPlainText() {
  for (auto& v : Versions) {
    secrets::vault::Cleanse(v.SecretString);
    if (v.SecretBinary) secrets::vault::Cleanse(*v.SecretBinary);
  }
}

std::vector<PersistSecretRequest> PersistRequestsOf(const SecretkeepSecretPlainText& secret) {
  std::vector<PersistSecretRequest> out;
  // With the full count reserved, push_back never reallocates while the requests hold secret
  // values.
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
  // The record wipes its values when it goes, whichever way this returns.
  SecretkeepSecretPlainText secret;
  if (auto st = httpclient::DecodeCloudReply(json, kTexts, kSecretkeepSecretJson, secret, nullptr, true); !st) {
    return Fail(st.error());
  }
  return PersistRequestsOf(secret);
}

Result<std::vector<PersistSecretRequest>> FetchSecretArtifact(const httpclient::HttpClient& client,
                                                              const std::string& url) {
  // The limit is 8 << 20 = 8,388,608 bytes, the size of 128 values of 64 KiB before base64 and
  // JSON overhead.
  httpclient::CloudCall call{.url = url, .maxReply = kMaxArtifact, .secretReply = true};
  auto secret = httpclient::CallCloud(client, std::move(call), kTexts, kSecretkeepSecretJson);
  if (!secret) return Fail(secret.error());
  return PersistRequestsOf(*secret);
}

}  // namespace fg::secrets::downloader
