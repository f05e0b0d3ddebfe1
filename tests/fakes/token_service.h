#pragma once
// The stand-in cloud's token service: the query protocol over HTTPS on POST "/" (or GET with
// the form in the query, as a pre-signed call comes), on a server of its own without client
// certificates, answering in XML as the service does. It knows long-term keys (Know), roles
// (Role: optionally guarded by a multi-factor device and a code) and web-identity tokens
// (WebIdentity), and answers:
//   AssumeRole, GetSessionToken, GetCallerIdentity: signed calls only; the key must be one it
//       knows or one it issued (with that key's session token), else an error reply;
//   AssumeRoleWithWebIdentity: unsigned; the token must be the one registered for the role
//       (byte for byte), else InvalidIdentityToken;
//   anything else: InvalidAction.
// Credentials it issues are fresh each time and expire after the call's DurationSeconds (900
// when absent). Errors are status 400 or 403 with an "ErrorResponse" document. The signature
// itself is not checked here: every request is recorded as received (Received), so a test checks
// signatures with the independent signing reference. Faults are scripted replies.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fakes/https_server.h"
#include "fakes/scripted_replies.h"
#include "fakes/test_ca.h"

namespace fg::fakes {

// A request as the token service received it; form holds the decoded form (body or query).
struct TokenRequest {
  std::string method;
  std::string path;
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::map<std::string, std::string> form;
  // The access key the Authorization header names; empty for an unsigned call.
  std::string accessKeyId;
};

struct TokenServiceFault {
  // An error reply with this code and message (status 400 unless given).
  static HttpsReply Error(const std::string& code, const std::string& message, int status = 400);
};

struct IssuedCredentials {
  std::string accessKeyId;
  std::string secretAccessKey;
  std::string sessionToken;
  std::chrono::system_clock::time_point expiration;
};

class FakeTokenService {
 public:
  explicit FakeTokenService(const TestCa& ca);
  ~FakeTokenService();
  FakeTokenService(const FakeTokenService&) = delete;
  FakeTokenService& operator=(const FakeTokenService&) = delete;

  // "https://127.0.0.1:<port>"
  std::string Endpoint() const;
  void Stop();

  // Long-term keys accepted for signed calls.
  void Know(const std::string& accessKeyId, const std::string& secretAccessKey);
  // A role that may be assumed; with mfaSerial set, only with that device and code.
  void Role(const std::string& roleZrn, std::optional<std::pair<std::string, std::string>> mfa = std::nullopt);
  // The web-identity token accepted for a role.
  void WebIdentity(const std::string& roleZrn, const std::string& token);

  // The secret of a key it knows or issued; empty when none.
  std::string SecretOf(const std::string& accessKeyId) const;
  // Every credential issued, in order.
  std::vector<IssuedCredentials> Issued() const;
  ScriptedReplies& Replies() { return replies_; }
  std::vector<TokenRequest> Received() const;

 private:
  static TokenRequest parse(const HttpsRequest& r);
  HttpsReply answer(const HttpsRequest& r);
  HttpsReply issue(const TokenRequest& r, const std::string& action, const std::string& result);

  CertFiles cert_;
  std::unique_ptr<FakeHttpsServer> server_;
  mutable std::mutex mu_;
  ScriptedReplies replies_;
  std::vector<TokenRequest> received_;
  std::map<std::string, std::string> keys_;           // access key id to secret
  std::map<std::string, std::string> sessionTokens_;  // issued access key id to its token
  std::map<std::string, std::optional<std::pair<std::string, std::string>>> roles_;
  std::map<std::string, std::string> webIdentities_;
  std::vector<IssuedCredentials> issued_;
  unsigned long counter_ = 0;
};

}  // namespace fg::fakes
