#pragma once
// The stand-in cloud's connectivity-information and certificate services (mutual TLS as every
// service of the HTTPS server):
//   GET  "/ferngate/connectivityInfo/thing/<thing>": {"ConnectivityInfo":[{"Id":..,
//        "HostAddress":..,"PortNumber":..,"Metadata":""},...]} for a thing the test set (or for
//        any thing, once a default list is set), 404 {"message":"No connectivity information"}
//        for any other.
//   POST "/ferngate/certwell/certificate" {"csr":<PEM>}: the request signed by the test CA (its
//        subject and alternative names, a serial of random bits, valid from a minute ago for the
//        validity the test set, two days by default, for server authentication) as
//        {"certificate":<PEM>}; 400 for a body that is no such request or a request whose
//        signature does not verify.
// Scripted replies (scripted_replies.h: any status, garbage, an oversized body, a dropped
// connection) answer one request each, in order, before the service itself.
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fakes/https_server.h"
#include "fakes/scripted_replies.h"
#include "fakes/test_ca.h"

namespace fg::fakes {

inline constexpr const char* kConnectivityInfoPrefix = "/ferngate/connectivityInfo/thing/";
inline constexpr const char* kCertwellPath = "/ferngate/certwell/certificate";

class FakeConnectivityInfo {
 public:
  explicit FakeConnectivityInfo(FakeHttpsServer& server);

  // The thing's addresses (host address and port; ids "1", "2", ... in order).
  void Set(const std::string& thing, const std::vector<std::pair<std::string, int>>& addresses);
  // The addresses of every thing that has none of its own.
  void SetDefault(const std::vector<std::pair<std::string, int>>& addresses);
  ScriptedReplies& Replies() { return replies_; }
  // The things asked for, in order.
  std::vector<std::string> Calls() const;

 private:
  HttpsReply answer(const HttpsRequest& r);
  HttpsReply serve(const HttpsRequest& r);

  mutable std::mutex mu_;
  std::map<std::string, std::string> lists_;  // thing -> reply body
  std::string default_;                        // reply body; empty: none
  ScriptedReplies replies_;
  std::vector<std::string> calls_;
};

class FakeCertwell {
 public:
  FakeCertwell(FakeHttpsServer& server, const TestCa& ca);

  // How long a certificate issued from now on is valid.
  void SetValidity(std::chrono::seconds validity);
  ScriptedReplies& Replies() { return replies_; }
  // The certificates issued so far, PEM, in order.
  std::vector<std::string> Issued() const;
  // Requests seen (answers and scripted replies).
  std::size_t Calls() const;

 private:
  HttpsReply answer(const HttpsRequest& r);
  HttpsReply serve(const HttpsRequest& r);

  const TestCa& ca_;
  mutable std::mutex mu_;
  std::chrono::seconds validity_{std::chrono::hours(48)};
  ScriptedReplies replies_;
  std::vector<std::string> issued_;
  std::size_t calls_ = 0;
};

// Signs a PEM certificate request with the CA's files: the certificate's PEM, or an error text
// starting "bad request: ".
std::string SignRequest(const std::string& caCertFile, const std::string& caKeyFile, const std::string& csrPem,
                        std::chrono::seconds validity);

}  // namespace fg::fakes
