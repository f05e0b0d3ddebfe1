/*
 * Trades a certificate request for a certificate with one HTTP POST. The request is checked and
 * written as JSON through a field table, then handed to the shared cloud call together with the
 * error texts, the reply's field table and a final check, so the method itself deals only with
 * failures that come before sending.
 */
#include "cloudclients/certificates/client.h"

#include "commons/json_record.h"
#include "commons/utf8.h"
#include "httpclient/cloud_call.h"

namespace fg::cloudclients::certificates {
namespace {

constexpr std::string_view kPath = "ferngate/certwell/certificate";

// Only the request text is listed, so the stop token stays out of the JSON; it travels in the call
// instead.
constexpr commons::JsonField kRequestFields[] = {commons::Field<&GetCertificateRequest::CSR>("csr")};
constexpr commons::JsonRecord<GetCertificateRequest> kRequest{kRequestFields};

constexpr commons::JsonField kResponseFields[] = {
    commons::Field<&GetCertificateResponse::Certificate>("certificate")};
constexpr commons::JsonRecord<GetCertificateResponse> kResponse{kResponseFields};

const httpclient::CloudTexts kTexts{
    .noAnswer = "Failed to get certificate from Certwell: {cause}",
    .tooLarge = "Failed to read response body from Certwell: {cause}",
    .refused = "Certwell responded with status code: {statusLine}, and body: {body}",
    .unparsable = "Unparsable Certwell response: {body}",
    .bad = "Bad Certwell response: {body}",
};

// Keeps a well-formed reply with an empty certificate from counting as success. The text given
// here does not appear in kTexts.bad, which quotes the body alone.
Status check(const GetCertificateResponse& r) {
  if (r.Certificate.empty()) return Fail("no certificate");
  return Ok();
}

}  // namespace

Result<GetCertificateResponse> CertwellClient::GetCertificate(const GetCertificateRequest& request) {
  // The writer would replace bytes that are not UTF-8; a PEM request always is, anything else is refused.
  if (!commons::utf8::Valid(request.CSR)) {
    return Failf("Cannot marshall the request into json, error: {}", "the certificate request is not UTF-8 text");
  }
  auto body = commons::ToJson(kRequest, request);
  if (!body) return Failf("Cannot marshall the request into json, error: {}", body.error().Message());
  if (!client_) return Failf("Cannot create a request to Certwell: {}", "no HTTP client");
  httpclient::CloudCall call{.method = "POST",
                             .url = httpclient::CloudUrl(transport_, endpoint_, kPath),
                             .body = std::move(*body),
                             .stop = request.Stop};
  return httpclient::CallCloud(*client_, std::move(call), kTexts, kResponse, check);
}

}  // namespace fg::cloudclients::certificates
