/*
 * Sends a certificate request as a JSON POST and returns the certificate from the reply. The
 * method runs straight through: write the body, send it with a size limit, check the status, parse
 * the reply; the first step that fails ends it with a text of its own. Reply bodies are quoted in
 * those texts only after being cut to a fixed length.
 */
#include "certwellclient/certwellclient.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace fg::certwellclient {
namespace {

constexpr std::string_view kPath = "ferngate/certwell/certificate";
constexpr std::size_t kMaxQuotedBody = 512;

std::string quoteBody(std::string_view body) {
  if (body.size() <= kMaxQuotedBody) return std::string(body);
  return std::string(body.substr(0, kMaxQuotedBody)) + "...";
}

}  // namespace

Result<GetCertificateResponse> CertwellClient::GetCertificate(const GetCertificateRequest& request) {
  // dump() throws on text that is not UTF-8; a PEM request always is, anything else is refused.
  std::string body;
  try {
    body = nlohmann::json{{"csr", request.CSR}}.dump();
  } catch (const std::exception& e) {
    return Failf("Cannot marshall the request into json, error: {}", e.what());
  }
  if (!client_) return Failf("Cannot create a request to Certwell: {}", "no HTTP client");
  httpclient::Request req;
  req.method = "POST";
  req.url = fmt::format("{}://{}/{}", transport_, endpoint_, kPath);
  req.body = std::move(body);
  req.stop = request.Stop;
  auto resp = httpclient::DoLimited(*client_, std::move(req), kMaxResponseBody);
  if (!resp) {
    if (resp.error().Is(httpclient::kBodyTooLarge)) {
      return Failf("Failed to read response body from Certwell: {}", resp.error().Message());
    }
    return Failf("Failed to get certificate from Certwell: {}", resp.error().Message());
  }
  if (resp->status != 200) {
    return Failf("Certwell responded with status code: {}, and body: {}", httpclient::StatusLine(resp->status),
                 quoteBody(resp->body));
  }
  // With exceptions turned off, malformed JSON comes back as a discarded value, which the next
  // line tests.
  auto doc = nlohmann::json::parse(resp->body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Failf("Unparsable Certwell response: {}", quoteBody(resp->body));
  GetCertificateResponse out;
  // A missing or null certificate leaves the string empty and ends as a bad response below; a
  // value of another type, such as 5, is reported as unparsable.
  if (auto it = doc.find("certificate"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return Failf("Unparsable Certwell response: {}", quoteBody(resp->body));
    out.Certificate = it->get<std::string>();
  }
  if (out.Certificate.empty()) return Failf("Bad Certwell response: {}", quoteBody(resp->body));
  return out;
}

}  // namespace fg::certwellclient
