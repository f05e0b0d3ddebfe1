/*
 * Turns each key operation into one HTTP request to the daemon and its JSON reply back into the
 * result. The public methods fill a request record where there is one, pass it encoded to call(),
 * and decode the body that comes back. call() alone deals with the connection, the token and the
 * status, so the methods see either the body of a 200 reply or an error that they pass on. Nothing
 * is cached here: asking twice sends two requests.
 */
#include <cstdlib>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "keyserver/errors.h"
#include "keyserver/remoteclient/client.h"

namespace fg::keyserver::remote {

OpaqueKeyProviderOverHTTP::OpaqueKeyProviderOverHTTP(std::string endpoint, std::string authToken)
    : endpoint_(std::move(endpoint)),
      authToken_(std::move(authToken)),
      client_(httpclient::GenerateHttpClient(nullptr, kRemoteRequestTimeout)) {}

Result<std::string> OpaqueKeyProviderOverHTTP::call(std::string_view method, std::string_view path,
                                                    std::string_view name, std::string body) const {
  httpclient::Request req;
  req.method = method;
  // The name follows the path and a slash, the shape that principalName() on the serving side
  // takes apart.
  req.url = fmt::format("http://{}{}/{}", endpoint_, path, name);
  if (!authToken_.empty()) req.headers.emplace_back("Authorization", authToken_);
  req.body = std::move(body);
  auto resp = client_->Do(req);
  if (!resp) return Fail(resp.error());
  if (resp->status == 200) return std::move(resp->body);
  const std::string msg = fmt::format("HTTP returned code: {} Msg: {}", resp->status, resp->body);
  // The reverse of the server's lookupStatus(), so that a failed lookup has the same error type on
  // both sides. The two must change together.
  switch (resp->status) {
    case 204: return Fail(KsError(kErrPrincipalNotConfigured, msg));
    case 404: return Fail(KsError(kErrPrincipalNotFound, msg));
    default: return Fail(KsError(kErrGeneralError, msg));
  }
}

Result<std::string> OpaqueKeyProviderOverHTTP::DecryptUsing(std::string_view name, std::string_view ciphertext,
                                                            const DecrypterOptions& options) const {
  DecryptUsingRequest req;
  if (options.scheme == DecrypterOptions::Scheme::Oaep) {
    req.Type = kDecryptRSAOAEP;
    req.RSAOAEPOptions.Hash = options.oaepHash;
    req.RSAOAEPOptions.Label = options.oaepLabel;
  } else {
    // Any scheme other than Oaep is sent as PKCS#1 v1.5.
    req.Type = kDecryptRSAPKCS1v15;
    req.RSAPKCS1v15Options.SessionKeyLen = options.sessionKeyLen;
  }
  req.Ciphertext = std::string(ciphertext);
  auto body = call("POST", kDecryptPath, name, Encode(req));
  if (!body) return Fail(body.error());
  DecryptUsingResponse resp;
  const Status st = Decode(*body, resp);
  // Comes before st is looked at, so that a reply that fails to decode is wiped too.
  OPENSSL_cleanse(body->data(), body->size());  // the plaintext in base64
  if (!st) return Fail(st.error());
  // A reply without a Plaintext counts as an empty plaintext, not as a failure.
  return std::move(resp.Plaintext).value_or(std::string());
}

Result<CertificateChain> OpaqueKeyProviderOverHTTP::GetCertificate(std::string_view name) const {
  auto body = call("GET", kCertificatePath, name, {});
  if (!body) return Fail(body.error());
  GetCertificateResponse resp;
  if (auto st = Decode(*body, resp); !st) return Fail(st.error());
  return CertificateChain{std::move(resp.Certificate.Certificate)};
}

Result<PublicKey> OpaqueKeyProviderOverHTTP::GetPublicKey(std::string_view name) const {
  auto body = call("GET", kPublicKeyPath, name, {});
  if (!body) return Fail(body.error());
  GetPublicKeyResponse resp;
  if (auto st = Decode(*body, resp); !st) return Fail(st.error());
  PublicKey pub;
  if (resp.Type == kPublicRSA) {
    // Has to come before the cast below, which would turn -1 into 2^64 - 1.
    if (resp.RSAPublicKey.E < 0) return Failf("negative RSA public exponent {}", resp.RSAPublicKey.E);
    pub.type = KeyType::Rsa;
    pub.n = resp.RSAPublicKey.N.value_or(std::string());
    pub.e = static_cast<uint64_t>(resp.RSAPublicKey.E);
    return pub;
  }
  if (resp.Type == kPublicEC) {
    // Curve names are matched by exact spelling: "P-256" passes, "p-256" does not. This is a
    // reference into resp, so pub takes a copy.
    const std::string& curve = resp.ECCPublicKey.CurveName;
    if (curve != "P-224" && curve != "P-256" && curve != "P-384" && curve != "P-521")
      return Fail(KsError(kErrUnsupportedObjectType, "unknown / unsupported EC type: " + curve));
    pub.type = KeyType::Ec;
    pub.curve = curve;
    pub.x = resp.ECCPublicKey.X.value_or(std::string());
    pub.y = resp.ECCPublicKey.Y.value_or(std::string());
    return pub;
  }
  return Fail(KsError(kErrUnsupportedObjectType, "Unknown key type received: " + resp.Type));
}

Result<std::string> OpaqueKeyProviderOverHTTP::SignUsing(std::string_view name, std::string_view digest,
                                                         const SignerOptions& options) const {
  // The request built below has no field for the padding, so letting PSS through would bring back
  // a signature of another scheme.
  if (options.pss)
    return Fail(KsError(kErrUnsupportedObjectType, "RSASSA-PSS signatures are not offered by the daemon's key server"));
  SignUsingRequest req;
  req.Digest = std::string(digest);
  req.HashType = options.hash;
  auto body = call("POST", kSignPath, name, Encode(req));
  if (!body) return Fail(body.error());
  SignUsingResponse resp;
  if (auto st = Decode(*body, resp); !st) return Fail(st.error());
  return std::move(resp.Signature).value_or(std::string());
}

}  // namespace fg::keyserver::remote
