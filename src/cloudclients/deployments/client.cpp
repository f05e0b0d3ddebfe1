/*
 * Builds the requests to the deployment service and turns what comes back into an Answer or an
 * error. Each call starts in newCall, which sets the URL and limits, then gains its headers or
 * body, and ends in send, which runs it through httpclient::CallCloud with the error texts of its
 * HTTP method. Headers and content types are checked before anything is sent, so bad input fails
 * without using the network. The path helpers and EncodeStatusPayload stand apart from the client:
 * they make the paths and the body that a caller passes in.
 */
#include "cloudclients/deployments/client.h"

#include <cctype>
#include <utility>

#include <fmt/format.h>

#include "commons/json_record.h"
#include "commons/url.h"
#include "httpclient/cloud_call.h"

namespace fg::cloudclients::deployments {
namespace {

// RFC 9110 token characters: what a header name may hold.
bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  // Taken as unsigned char because std::isalnum is undefined for negative values, which a byte
  // above 0x7F can have as a plain char.
  for (unsigned char c : name) {
    if (std::isalnum(c)) continue;
    // "x-id" passes, while "x id" and "x:id" fail: a blank or a colon is not part of a name.
    if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

// A value may not end the header line or the request early.
bool validHeaderValue(std::string_view value) {
  // An empty value passes, since a header may have one.
  for (unsigned char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// "x-zth-ferngate-agent" -> "X-Zth-Ferngate-Agent".
std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c)) : std::tolower(static_cast<unsigned char>(c)));
    // Only a hyphen makes the next character a capital, and everything else is lowered: "x-ZTH"
    // gives "X-Zth", and "a_b" gives "A_b".
    upper = c == '-';
  }
  return out;
}

constexpr commons::JsonField kStatusPayloadFields[] = {
    commons::Field<&UpdateDeploymentStatusPayload::DeploymentStatus>("DeploymentStatus"),
    commons::Field<&UpdateDeploymentStatusPayload::DeploymentStatusMessage>("DeploymentStatusMessage"),
};
constexpr commons::JsonRecord<UpdateDeploymentStatusPayload> kStatusPayload{kStatusPayloadFields};

// A refusal quotes the service's body, cut with its size; a 200 answer's body is never quoted.
httpclient::CloudTexts texts(std::string_view noAnswer, std::string_view refused) {
  return {.noAnswer = noAnswer,
          .refused = refused,
          .maxQuoted = kMaxQuotedBody,
          .cutTail = "... ({size} bytes in all)"};
}
// The words in braces are filled in by CallCloud when a call fails, so they must stay names that
// CloudTexts knows.
const httpclient::CloudTexts kGetTexts = texts("Failed to initiate GET with headers, endpoint: {url}, error: {cause}",
                                               "GetWithHeaders {url}, statusCode: {statusLine}, error: {body}");
const httpclient::CloudTexts kPostTexts = texts("Failed to initiate POST, endpoint: {url}, error: {cause}",
                                                "POST {url}, statusCode: {statusLine}, error: {body}");
const httpclient::CloudTexts kPutTexts = texts("Failed to initiate PUT, endpoint: {url}, error: {cause}",
                                               "PUT {url}, statusCode: {statusLine}, error: {body}");

class starlingClient final : public Client {
 public:
  starlingClient(std::shared_ptr<const httpclient::HttpClient> httpClient, std::string endpoint)
      : httpClient_(std::move(httpClient)), httpEndpoint_(std::move(endpoint)) {}

  Result<Answer> GetWithHeaders(std::string_view path, const std::map<std::string, std::string>& headers) override {
    auto call = newCall("GET", path);
    for (const auto& [name, value] : headers) {
      // The table's names and values go into the request's header lines as they are; a line
      // break in either would add headers or end the request early.
      if (!validHeaderName(name) || !validHeaderValue(value)) {
        // The first bad header, in the map's sorted order, fails the whole call before it is sent.
        // The text gives the header's name and leaves its value out.
        return Failf("Failed to create new http request, error: invalid header {}", canonicalHeaderName(name));
      }
      call.headers.emplace_back(canonicalHeaderName(name), value);
    }
    return send(std::move(call), kGetTexts);
  }

  Result<Answer> Post(std::string_view path, std::string_view contentType, std::string body) override {
    auto call = newCall("POST", path);
    if (!withBody(call, contentType, std::move(body))) {
      return Failf("Failed to create a new http request, endpoint: {}, error: invalid content type",
                   commons::ShownUrl(call.url));
    }
    return send(std::move(call), kPostTexts);
  }

  Status Put(std::string_view path, std::string_view contentType, std::string body) override {
    auto call = newCall("PUT", path);
    if (!withBody(call, contentType, std::move(body))) {
      return Failf("Failed to create a new http request, endpoint: {}, error: invalid content type",
                   commons::ShownUrl(call.url));
    }
    // The answer's body is dropped: for a status report it matters only whether the service
    // accepted it.
    auto answer = send(std::move(call), kPutTexts);
    if (!answer) return Fail(answer.error());
    return Ok();
  }

 private:
  // Redirects are not followed: the service answers itself, and a redirect would take the
  // core's certificate elsewhere.
  httpclient::CloudCall newCall(std::string method, std::string_view path) const {
    return {.method = std::move(method),
            .url = FullUrl(httpEndpoint_, path),
            .followRedirects = false,
            .maxReply = kMaxResponseBody,
            .replyName = "deployment service response"};
  }

  static bool withBody(httpclient::CloudCall& call, std::string_view contentType, std::string body) {
    // Checked before the call is touched, so a refused content type leaves the URL in place for
    // the caller's error text. The body has been moved in by then and is gone either way.
    if (!validHeaderValue(contentType)) return false;
    call.headers.emplace_back("Content-Type", std::string(contentType));
    call.body = std::move(body);
    return true;
  }

  Result<Answer> send(httpclient::CloudCall call, const httpclient::CloudTexts& texts) const {
    auto body = httpclient::CallCloud(*httpClient_, std::move(call), texts);
    if (!body) return Fail(body.error());
    // CallCloud hands back a body only for status 200 and an error for any other, so the status
    // can be a constant here.
    return Answer{200, std::move(*body)};
  }

  std::shared_ptr<const httpclient::HttpClient> httpClient_;
  std::string httpEndpoint_;
};

}  // namespace

Result<std::shared_ptr<Client>> New(std::shared_ptr<const httpclient::HttpClient> httpClient, std::string endpoint) {
  if (endpoint.empty()) return Fail("invalid empty http endpoint provided");
  // send dereferences the HTTP client without a check, so a null one has to be refused here.
  if (!httpClient) return Fail("invalid nil http client provided");
  return std::shared_ptr<Client>(std::make_shared<starlingClient>(std::move(httpClient), std::move(endpoint)));
}

std::string FullUrl(std::string_view endpoint, std::string_view path) {
  return httpclient::CloudUrl("https", endpoint, path);
}

std::string DeploymentPath(std::string_view groupId, std::string_view deploymentId) {
  // Each id is escaped by itself before the slashes are put in: group "a/b" and deployment "d1"
  // give "/ferngate/groups/a%2Fb/deployments/d1".
  return fmt::format("/ferngate/groups/{}/deployments/{}", httpclient::PathSegmentEscape(groupId),
                     httpclient::PathSegmentEscape(deploymentId));
}

std::string ArtifactsPath(std::string_view groupId, std::string_view deploymentId) {
  return DeploymentPath(groupId, deploymentId) + "/artifacts";
}

std::string StatusPath(std::string_view groupId, std::string_view deploymentId, std::string_view coreZrn) {
  // The core's ZRN is query-escaped as the service expects; a ZRN of dots alone is no ZRN, but
  // it must not become a dot segment either.
  std::string core = httpclient::QueryEscape(coreZrn);
  // Query escaping leaves dots as they are, so ".." would stay a step up in the path. The test for
  // empty is needed because find_first_not_of answers npos for an empty text too. A ZRN with dots
  // among other characters, such as "a.b", keeps its query-escaped form.
  if (!coreZrn.empty() && coreZrn.find_first_not_of('.') == std::string_view::npos) {
    core = httpclient::PathSegmentEscape(coreZrn);
  }
  return fmt::format("{}/cores/{}/status", DeploymentPath(groupId, deploymentId), core);
}

std::string EncodeStatusPayload(const UpdateDeploymentStatusPayload& payload) {
  auto text = commons::ToJson(kStatusPayload, payload);
  // Two text members cannot fail to write.
  return text ? *text : std::string();
}

}  // namespace fg::cloudclients::deployments
