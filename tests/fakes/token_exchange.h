#pragma once
// The stand-in cloud's token exchange: GET "/ferngate/assumeRoleForGroup" answered, for a known
// client certificate (by its SHA-256 fingerprint), with
//   {"Credentials":{"AccessKeyId":..,"SecretAccessKey":..,"SessionToken":..,"Expiration":..}}
// and with 403 {"message":"Unknown certificate"} for any other. Failures are scripted: each
// queued fault answers one request, in order, then normal answers resume.
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/https_server.h"

namespace fg::fakes {

inline constexpr const char* kTokenExchangePath = "/ferngate/assumeRoleForGroup";

struct FakeCredentials {
  std::string AccessKeyId;
  std::string SecretAccessKey;
  std::string SessionToken;
  std::string Expiration;  // RFC 3339 text, written as given
};

struct TokenFault {
  enum class Kind { Status, Garbage, MissingFields, Slow, Close };
  Kind kind = Kind::Status;
  int status = 500;                     // Status: this status with body
  std::string body;
  std::vector<std::string> missing;     // MissingFields: these credential members left out
  std::chrono::milliseconds delay{0};   // Slow: the normal answer after this long

  static TokenFault Status(int status, std::string body) { return {Kind::Status, status, std::move(body)}; }
  static TokenFault Garbage() { return {Kind::Garbage}; }
  static TokenFault Missing(std::vector<std::string> fields) { return {Kind::MissingFields, 200, {}, std::move(fields)}; }
  static TokenFault Slow(std::chrono::milliseconds d) { return {Kind::Slow, 200, {}, {}, d}; }
  static TokenFault Close() { return {Kind::Close}; }
};

class FakeTokenExchange {
 public:
  // Adds itself to the server at kTokenExchangePath; must outlive the server's serving.
  explicit FakeTokenExchange(FakeHttpsServer& server);

  // Answers this certificate (fingerprint from CertFingerprint) with these credentials.
  void Know(const std::string& certFingerprint, FakeCredentials credentials);
  void Queue(TokenFault fault);
  // Drops the faults not used yet.
  void ClearFaults();
  // Requests seen (every answer and fault).
  std::size_t Calls() const;
  // The identities of the requests seen, in order (the client certificate's common name).
  std::vector<std::string> Callers() const;

 private:
  HttpsReply answer(const HttpsRequest& r);

  mutable std::mutex mu_;
  std::map<std::string, FakeCredentials> known_;
  std::deque<TokenFault> faults_;
  std::vector<std::string> callers_;
};

}  // namespace fg::fakes
