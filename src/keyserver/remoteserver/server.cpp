/*
 * Serves a loader's keys and certificates over HTTP without giving out the private halves.
 * ServeHTTP() picks a handler by method and path; the handler decodes the request, asks the
 * provider by principal name and writes a JSON reply or a plain-text error.
 * DefaultRemoteSecurityProvider resolves the name through its Loader in two steps, principal first
 * and then the object at the principal's path, and does so anew for each call. Error types set
 * there decide the status of the two GET routes. The logger at the end limits repeated warnings
 * and errors by the opening words of the handlers' messages, so those texts and its list belong
 * together.
 */
#include "keyserver/remoteserver/server.h"

#include <array>
#include <string>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "keyserver/errors.h"
#include "httproutes/shown.h"
#include "logging/logging.h"
#include "logging/repeat_limiter.h"

namespace fg::keyserver::remote {

// ---- provider ----

Result<std::shared_ptr<const PrivateKey>> DefaultRemoteSecurityProvider::loadPrivateKey(std::string_view name) const {
  // The two failures stay apart because lookupStatus() answers them differently: an unknown name
  // gives 404, a known principal without a key path gives 204.
  auto principal = Loader->GetPrincipalByName(name);
  if (!principal) {
    // The name comes from a caller's request target: shown as a target is.
    return Fail(
        KsError(kErrPrincipalNotFound, fmt::format("unknown security principal: {}", httproutes::ShownTarget(name))));
  }
  if (principal->PrivateKeyPath.empty())
    return Fail(KsError(kErrPrincipalNotConfigured, fmt::format("private key for {} is not set", name)));
  return Loader->LoadKey(principal->PrivateKeyPath);
}

// Signing asks nothing more of a key, while loadDecrypter() also turns away keys that cannot
// decrypt.
Result<std::shared_ptr<const PrivateKey>> DefaultRemoteSecurityProvider::loadSigner(std::string_view name) const {
  return loadPrivateKey(name);
}

Result<std::shared_ptr<const PrivateKey>> DefaultRemoteSecurityProvider::loadDecrypter(std::string_view name) const {
  auto key = loadPrivateKey(name);
  if (!key) return key;
  // Tested before Decrypt() is called, so an EC key from the loader fails here with a typed error.
  if (!(*key)->CanDecrypt()) return Fail(KsError(kErrUnsupportedObjectType, "unknown private key type"));
  return key;
}

Result<std::string> DefaultRemoteSecurityProvider::DecryptUsing(std::string_view name, std::string_view ciphertext,
                                                                const DecrypterOptions& options) const {
  auto key = loadDecrypter(name);
  if (!key) return Fail(key.error());
  return (*key)->Decrypt(ciphertext, options);
}

Result<CertificateChain> DefaultRemoteSecurityProvider::GetCertificate(std::string_view name) const {
  auto principal = Loader->GetPrincipalByName(name);
  if (!principal) {
    return Fail(
        KsError(kErrPrincipalNotFound, fmt::format("unknown security principal: {}", httproutes::ShownTarget(name))));
  }
  // Independent of the private key: a principal with only a certificate path is served here, while
  // GetPublicKey() fails for it.
  if (principal->CertificatePath.empty())
    return Fail(KsError(kErrPrincipalNotConfigured, fmt::format("certificate for {} is not set", name)));
  return Loader->LoadCertificate(principal->CertificatePath);
}

// The public half is taken from the loaded private key, not from the certificate, so it needs
// PrivateKeyPath to be set.
Result<PublicKey> DefaultRemoteSecurityProvider::GetPublicKey(std::string_view name) const {
  auto key = loadPrivateKey(name);
  if (!key) return Fail(key.error());
  // Public() gives a reference into the key, which may go when this returns; the result holds a
  // copy.
  return (*key)->Public();
}

Result<std::string> DefaultRemoteSecurityProvider::SignUsing(std::string_view name, std::string_view digest,
                                                             const SignerOptions& options) const {
  auto key = loadSigner(name);
  if (!key) return Fail(key.error());
  return (*key)->Sign(digest, options);
}

// ---- handler ----

namespace {

// The principal's name: the target after "<prefix>/", or the whole target when it does not
// start so (such a name matches no principal).
std::string_view principalName(const httproutes::RequestTarget& request, std::string_view prefix) {
  return request.Parse([&](std::string_view target) {
    // The slash is required so that a longer word does not pass as the prefix. With the prefix
    // "/k", "/k/web" gives "web" and "/kx/web" comes back whole. "/k/" gives an empty name.
    if (target.size() > prefix.size() && target.starts_with(prefix) && target[prefix.size()] == '/')
      return target.substr(prefix.size() + 1);
    return target;
  });
}

// OpaqueKeyProviderOverHTTP::call() maps these statuses back to the same error types. Any other
// error, such as a key that fails to load, becomes 500.
int lookupStatus(const Error& e) {
  if (e.Is(kErrPrincipalNotConfigured)) return 204;
  if (e.Is(kErrPrincipalNotFound)) return 404;
  return 500;
}

void writeError(httproutes::HttpResponse& response, int status, std::string_view message) {
  httproutes::WritePlainText(response, status, message);
  // Has to follow WritePlainText(), which is given the message for every status.
  if (status == 204) response.Body.clear();  // a 204 reply has no body
}

void writeJson(httproutes::HttpResponse& response, std::string body) {
  response.Status = 200;
  response.Body = std::move(body);
}

// Reads a request body into the record, answering 400 when it cannot be read or decoded.
template <class T>
bool readRequest(KSLogger* log, const httproutes::HttpRequest& request, httproutes::HttpResponse& response, T& out) {
  // Looked at before decoding, since a body that was not read to its end is not worth parsing. On
  // false the reply is already written and the handler must return at once. The cause goes to the
  // log, and the caller gets a fixed text.
  if (request.BodyError) {
    KsLogf(log, 4, "KS Remote: Error reading request: {}", *request.BodyError);
    writeError(response, 400, "Error reading request");
    return false;
  }
  if (auto st = Decode(request.Body, out); !st) {
    KsLogf(log, 4, "KS Remote: Malformed request: {}", st.error());
    writeError(response, 400, "Malformed request");
    return false;
  }
  return true;
}

}  // namespace

void RemoteCryptoHandler::ServeHTTP(httproutes::HttpRequest& request, httproutes::HttpResponse& response) {
  KsLogf(log_.get(), 3, "KS Remote: Got request: {}", request.Target.Shown());
  const std::string& m = request.Method;
  const httproutes::RequestTarget& t = request.Target;
  // The method is part of the match, so a POST to a GET route ends in the 400 below. The test is
  // on the prefix alone; principalName() checks the slash after it.
  if (m == "GET" && t.StartsWith(kPublicKeyPath)) {
    handleGetPublicKey(request, response);
  } else if (m == "GET" && t.StartsWith(kCertificatePath)) {
    handleGetCertificate(request, response);
  } else if (m == "POST" && t.StartsWith(kSignPath)) {
    handleSignUsing(request, response);
  } else if (m == "POST" && t.StartsWith(kDecryptPath)) {
    handleDecryptUsing(request, response);
  } else {
    // The method comes from the caller just as the target does, so it too goes through
    // ShownTarget() before it reaches the log and the reply.
    const std::string msg =
        fmt::format("unexpected URI or method: {} {}", httproutes::ShownTarget(m), t.Shown());
    KsLogf(log_.get(), 4, "KS Remote: HTTP handler received invalid request: {}", msg);
    writeError(response, 400, msg);
  }
}

void RemoteCryptoHandler::handleGetPublicKey(httproutes::HttpRequest& request,
                                             httproutes::HttpResponse& response) const {
  auto pub = provider_->GetPublicKey(principalName(request.Target, kPublicKeyPath));
  if (!pub) {
    writeError(response, lookupStatus(pub.error()), "Error retrieving key data");
    return;
  }
  GetPublicKeyResponse body;
  switch (pub->type) {
    case KeyType::Rsa:
      body.Type = kPublicRSA;
      body.RSAPublicKey.N = pub->n;
      // The wire field is signed; the client checks for a negative value before it casts back.
      body.RSAPublicKey.E = static_cast<int64_t>(pub->e);
      break;
    case KeyType::Ec:
      body.Type = kPublicEC;
      body.ECCPublicKey.CurveName = pub->curve;
      body.ECCPublicKey.X = pub->x;
      body.ECCPublicKey.Y = pub->y;
      break;
    // A key type with no wire form here. The 501 reaches the client as ErrGeneralError, since
    // call() has no case for it.
    default:
      KsLogf(log_.get(), 6, "KS Remote: Unimplemented key type: {}", static_cast<int>(pub->type));
      writeError(response, 501, "Unimplemented key type");
      return;
  }
  writeJson(response, Encode(body));
}

void RemoteCryptoHandler::handleGetCertificate(httproutes::HttpRequest& request,
                                               httproutes::HttpResponse& response) const {
  auto chain = provider_->GetCertificate(principalName(request.Target, kCertificatePath));
  if (!chain) {
    // This text has no "KS Remote: " in front, and kLimitedKinds lists it the same way; changing
    // one alone would move the line to the shared limiter.
    KsLogf(log_.get(), 5, "Error retrieving certificate data: {}", chain.error());
    writeError(response, lookupStatus(chain.error()), "Error retrieving certificate data");
    return;
  }
  GetCertificateResponse body;
  body.Certificate.Certificate = std::move(chain->Certificate);
  writeJson(response, Encode(body));
}

void RemoteCryptoHandler::handleSignUsing(httproutes::HttpRequest& request, httproutes::HttpResponse& response) const {
  SignUsingRequest req;
  if (!readRequest(log_.get(), request, response, req)) return;
  // The hash type must be named because only the digest arrives, and its bytes do not say which
  // hash made them. A Digest that is missing is refused here; its length is not compared with the
  // hash.
  if (!req.Digest || req.HashType == kHashNone) {
    KsLogf(log_.get(), 4, "KS Remote: Invalid request; bad digest or hash type");
    writeError(response, 400, "Invalid request");
    return;
  }
  SignerOptions opts;
  opts.hash = req.HashType;
  auto sig = provider_->SignUsing(principalName(request.Target, kSignPath), *req.Digest, opts);
  if (!sig) {
    KsLogf(log_.get(), 5, "KS Remote: Error while processing signature request: {}", sig.error());
    // Signing and decrypting answer 500 whatever the cause, an unknown principal included, and
    // leave the details to the log. Only the GET routes use lookupStatus().
    writeError(response, 500, "Error while processing signature");
    return;
  }
  writeJson(response, Encode(SignUsingResponse{std::move(*sig)}));
}

void RemoteCryptoHandler::handleDecryptUsing(httproutes::HttpRequest& request,
                                             httproutes::HttpResponse& response) const {
  DecryptUsingRequest req;
  if (!readRequest(log_.get(), request, response, req)) return;
  DecrypterOptions opts;
  // Type decides which option record is read; the other one is ignored even if the caller filled
  // it.
  if (req.Type == kDecryptRSAPKCS1v15) {
    opts.scheme = DecrypterOptions::Scheme::Pkcs1v15;
    opts.sessionKeyLen = req.RSAPKCS1v15Options.SessionKeyLen;
  } else if (req.Type == kDecryptRSAOAEP) {
    opts.scheme = DecrypterOptions::Scheme::Oaep;
    opts.oaepHash = req.RSAOAEPOptions.Hash;
    opts.oaepLabel = req.RSAOAEPOptions.Label;
  } else {
    KsLogf(log_.get(), 4, "KS Remote: Invalid request: bad decrypter operations type: {}", req.Type);
    writeError(response, 400, "Invalid request");
    return;
  }
  // A missing Ciphertext is passed on as an empty one, so it is the key's Decrypt() that judges
  // it.
  auto plain = provider_->DecryptUsing(principalName(request.Target, kDecryptPath), req.Ciphertext.value_or(std::string()),
                                       opts);
  if (!plain) {
    KsLogf(log_.get(), 5, "KS Remote: Error while processing decrypt request: {}", plain.error());
    writeError(response, 500, "Error while processing decryption request");
    return;
  }
  DecryptUsingResponse body{std::move(*plain)};
  writeJson(response, Encode(body));
  // The wipe must stay after writeJson(), as Encode() still reads the plaintext. Plaintext was set
  // from the result just above, so it can be dereferenced.
  OPENSSL_cleanse(body.Plaintext->data(), body.Plaintext->size());
}

namespace {

// The routes' warnings and errors, each kind with a limiter of its own so that a flood of one
// hides no other; the rest share one a level.
constexpr std::string_view kLimitedKinds[] = {
    "Error retrieving certificate data",
    "KS Remote: Error while processing signature request",
    "KS Remote: Error while processing decrypt request",
    "KS Remote: Unimplemented key type",
};

// Maps the key server's numeric levels to the process log: 3 is dropped, 4 is Info, 5 is Warn and
// any other level is Error. Only warnings and errors pass a limiter.
class limitedKsLogger final : public KSLogger {
 public:
  explicit limitedKsLogger(logging::Logger& log) : log_(log) {}
  void Log(int level, std::string_view message) override {
    // Format-string records, as the library's own lines are: its debug ones stay behind the
    // trace switch like every other plain debug line, and nothing turns that on.
    if (level == 3) return;
    if (level == 4) return log_.Log(logging::LogLevel::Info, fmt::format("[{}]{}", level, message));
    const logging::LogLevel at = level == 5 ? logging::LogLevel::Warn : logging::LogLevel::Error;
    // Finds the limiter's index. A message that starts with a listed kind takes that kind's place,
    // 0 to 3, whatever its level. With no match the loop stops at 4, the place of the other
    // warnings, and the step below moves other errors to 5. "KS Remote: Unimplemented key type: 7"
    // at level 6 gives 3; an unlisted text at level 6 gives 5.
    std::size_t kind = 0;
    while (kind < std::size(kLimitedKinds) && !message.starts_with(kLimitedKinds[kind])) ++kind;
    if (kind == std::size(kLimitedKinds) && level != 5) ++kind;
    logging::LogLimitedText(log_, limiters_[kind], at, "[{}]{}", level, message);
  }

 private:
  // Held by reference: the Logger must outlive this object, which its shared_ptr owners may keep
  // for long.
  logging::Logger& log_;
  // One a kind, then the other warnings, then the other errors.
  std::array<logging::RepeatLimiter, std::size(kLimitedKinds) + 2> limiters_;
};

}  // namespace

std::shared_ptr<KSLogger> NewLimitedKsLogger(logging::Logger& log) { return std::make_shared<limitedKsLogger>(log); }

// The handler owns the provider, and the provider the loader, so the caller need not keep either
// alive.
std::shared_ptr<httproutes::HttpHandler> NewRemoteCryptoHandler(
    std::shared_ptr<const SecurityObjectResolverLoader> loader, std::shared_ptr<KSLogger> log) {
  return std::make_shared<RemoteCryptoHandler>(std::make_shared<DefaultRemoteSecurityProvider>(std::move(loader)),
                                               std::move(log));
}

}  // namespace fg::keyserver::remote
