#pragma once
// The certificate-service client: one HTTPS POST of {"csr":<PEM request>} to
// "<transport>://<endpoint>/ferngate/certwell/certificate" over the HTTP client it is given
// (mutual TLS with the core's device certificate), answering {"certificate":<PEM>}.
//
// Failures come back as errors; nothing here logs or retries, and every failure may be retried
// (none carries a verdict against it). Texts:
//   "Cannot marshall the request into json, error: <cause>"
//   "Cannot create a request to Certwell: <cause>"
//   "Failed to get certificate from Certwell: <cause>"       (no answer came)
//   "Failed to read response body from Certwell: <cause>"   (a body over kMaxResponseBody)
//   "Unparsable Certwell response: <body>"
//   "Bad Certwell response: <body>"                          (an empty "certificate")
//   "Certwell responded with status code: <code> <reason>, and body: <body>" (any status but 200)
// Bodies quoted in error texts are cut at 512 bytes.
#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>

#include "commons/error.h"
#include "httpclient/httpclient.h"

namespace fg::cloudclients::certificates {

// A certificate chain is a few kilobytes.
inline constexpr std::size_t kMaxResponseBody = httpclient::kMaxCloudReply;

struct GetCertificateRequest {
  std::string CSR;       // PEM
  std::stop_token Stop;  // a stop request ends the call as a failure to get an answer
};
struct GetCertificateResponse {
  std::string Certificate;  // PEM
};

class CertwellClientI {
 public:
  virtual ~CertwellClientI() = default;
  virtual Result<GetCertificateResponse> GetCertificate(const GetCertificateRequest& request) = 0;
};

class CertwellClient final : public CertwellClientI {
 public:
  // endpoint: "host[:port]" of the device cloud's HTTP endpoint; transport: "https".
  CertwellClient(std::string endpoint, std::string transport, std::shared_ptr<const httpclient::HttpClient> client)
      : endpoint_(std::move(endpoint)), transport_(std::move(transport)), client_(std::move(client)) {}

  Result<GetCertificateResponse> GetCertificate(const GetCertificateRequest& request) override;

 private:
  std::string endpoint_;
  std::string transport_;
  std::shared_ptr<const httpclient::HttpClient> client_;
};

}  // namespace fg::cloudclients::certificates
