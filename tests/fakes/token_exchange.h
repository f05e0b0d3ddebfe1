#pragma once
// The stand-in cloud's token exchange: GET "/ferngate/assumeRoleForGroup" answered, for a known
// client certificate (by its SHA-256 fingerprint), with
//   {"Credentials":{"AccessKeyId":..,"SecretAccessKey":..,"SessionToken":..,"Expiration":..}}
// and with 403 {"message":"Unknown certificate"} for any other. Failures are scripted replies
// (scripted_replies.h): each answers one request, in order, then normal answers resume.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/https_server.h"
#include "fakes/scripted_replies.h"

namespace fg::fakes {

inline constexpr const char* kTokenExchangePath = "/ferngate/assumeRoleForGroup";

struct FakeCredentials {
  std::string AccessKeyId;
  std::string SecretAccessKey;
  std::string SessionToken;
  std::string Expiration;  // RFC 3339 text, written as given
};

// The token exchange's own fault, to push on its Replies(): its normal answer with these
// credential members left out. Other faults are the same for every service (ScriptedReply).
struct TokenFault {
  static ScriptedReply Missing(std::vector<std::string> members);
};

class FakeTokenExchange {
 public:
  // Adds itself to the server at kTokenExchangePath; must outlive the server's serving.
  explicit FakeTokenExchange(FakeHttpsServer& server);

  // Answers this certificate (fingerprint from CertFingerprint) with these credentials.
  void Know(const std::string& certFingerprint, FakeCredentials credentials);
  ScriptedReplies& Replies() { return replies_; }
  // Requests seen (every answer and fault).
  std::size_t Calls() const;
  // The identities of the requests seen, in order (the client certificate's common name).
  std::vector<std::string> Callers() const;

 private:
  HttpsReply answer(const HttpsRequest& r);
  HttpsReply credentials(const HttpsRequest& r);

  mutable std::mutex mu_;
  std::map<std::string, FakeCredentials> known_;
  ScriptedReplies replies_;
  std::vector<std::string> callers_;
};

}  // namespace fg::fakes
