/*
 * Talks to the deployment service over HTTPS and turns every answer other than status 200 into an
 * error that quotes the start of the body. Callers build a path with DeploymentPath, ArtifactsPath
 * or StatusPath, which escape the ids, and pass it to a client made by New, which puts the
 * endpoint in front. GET, POST and PUT check their header values before sending and share one send
 * step that limits the size of the response and turns redirects off.
 */
#include "deploymentagent/agent/starlingclient/client.h"

#include <cctype>
#include <utility>

#include <fmt/format.h>

#include "commons/json_record.h"
#include "httpclient/httpclient.h"

namespace fg::deploymentagent::agent::starlingclient {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// The characters RFC 3986 lets stand unescaped in a URL. The parameter is unsigned because isalnum
// is undefined for negative values, which a plain char above 0x7F could be.
bool unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

// Writes one byte as a percent sign and two hex digits: '/' is 0x2F and gives "%2F". With an
// unsigned byte both indexes stay within 0 to 15.
void appendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0x0f];
}

// RFC 9110 token characters: what a header name may hold.
bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (std::isalnum(c)) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

// A value may not end the header line or the request early.
bool validHeaderValue(std::string_view value) {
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
    // Evaluated after the character has been converted, so a hyphen affects the next letter and
    // not itself.
    upper = c == '-';
  }
  return out;
}

// The body as an error text quotes it.
std::string quoted(const std::string& body) {
  // The cut is made by bytes, so it may fall inside a multi-byte character; the full size is added
  // so that the reader knows text is missing.
  if (body.size() <= kMaxQuotedBody) return body;
  return fmt::format("{}... ({} bytes in all)", std::string_view(body).substr(0, kMaxQuotedBody), body.size());
}

constexpr commons::JsonField kStatusPayloadFields[] = {
    commons::Field<&UpdateDeploymentStatusPayload::DeploymentStatus>("DeploymentStatus"),
    commons::Field<&UpdateDeploymentStatusPayload::DeploymentStatusMessage>("DeploymentStatusMessage"),
};
constexpr commons::JsonRecord<UpdateDeploymentStatusPayload> kStatusPayload{kStatusPayloadFields};

class starlingClient final : public Client {
 public:
  starlingClient(std::shared_ptr<const httpclient::HttpClient> httpClient, std::string endpoint)
      : httpClient_(std::move(httpClient)), httpEndpoint_(std::move(endpoint)) {}

  // The map tells names apart by case but the request does not: "a-b" and "A-B" are two entries
  // and become two "A-B" lines. One bad header fails the whole call before anything is sent.
  Result<Answer> GetWithHeaders(std::string_view path, const std::map<std::string, std::string>& headers) override {
    const std::string url = FullUrl(httpEndpoint_, path);
    httpclient::Request req;
    req.method = "GET";
    req.url = url;
    for (const auto& [name, value] : headers) {
      // The table's names and values go into the request's header lines as they are; a line
      // break in either would add headers or end the request early.
      if (!validHeaderName(name) || !validHeaderValue(value)) {
        // The message names the header but leaves its value out.
        return Failf("Failed to create new http request, error: invalid header {}", canonicalHeaderName(name));
      }
      req.headers.emplace_back(canonicalHeaderName(name), value);
    }
    auto answer = send(req);
    if (!answer) return Fail(Error::Wrap(fmt::format("Failed to initiate GET with headers, endpoint: {}, error", url), answer.error()));
    // Only 200 counts as success, so a 204 fails too, and so does a redirect, which send hands
    // back like any other answer.
    if (answer->status != 200) {
      return Failf("GetWithHeaders {}, statusCode: {}, error: {}", url, httpclient::StatusLine(answer->status), quoted(answer->body));
    }
    return answer;
  }

  Result<Answer> Post(std::string_view path, std::string_view contentType, std::string body) override {
    const std::string url = FullUrl(httpEndpoint_, path);
    // The content type becomes a header line as it is, so it gets the same line-break check as the
    // headers of a GET.
    if (!validHeaderValue(contentType)) return Failf("Failed to create a new http request, endpoint: {}, error: invalid content type", url);
    httpclient::Request req;
    req.method = "POST";
    req.url = url;
    req.headers.emplace_back("Content-Type", std::string(contentType));
    req.body = std::move(body);
    auto answer = send(req);
    if (!answer) return Fail(Error::Wrap(fmt::format("Failed to initiate POST, endpoint: {}, error", url), answer.error()));
    if (answer->status != 200) {
      return Failf("POST {}, statusCode: {}, error: {}", url, httpclient::StatusLine(answer->status), quoted(answer->body));
    }
    return answer;
  }

  // Works like Post, except that the body of a successful answer is dropped and only success is
  // returned.
  Status Put(std::string_view path, std::string_view contentType, std::string body) override {
    const std::string url = FullUrl(httpEndpoint_, path);
    if (!validHeaderValue(contentType)) return Failf("Failed to create a new http request, endpoint: {}, error: invalid content type", url);
    httpclient::Request req;
    req.method = "PUT";
    req.url = url;
    req.headers.emplace_back("Content-Type", std::string(contentType));
    req.body = std::move(body);
    auto answer = send(req);
    if (!answer) return Fail(Error::Wrap(fmt::format("Failed to initiate PUT, endpoint: {}, error", url), answer.error()));
    if (answer->status != 200) {
      return Failf("PUT {}, statusCode: {}, error: {}", url, httpclient::StatusLine(answer->status), quoted(answer->body));
    }
    return Ok();
  }

 private:
  // One request; the answer's body collected here so that an oversized one is cut off as it
  // arrives instead of filling memory. Redirects are not followed: the service answers itself,
  // and a redirect would take the core's certificate elsewhere.
  Result<Answer> send(httpclient::Request& req) const {
    // Shared with the callback, which stays in the caller's request after this function returns; a
    // reference to a local string would dangle there.
    auto collected = std::make_shared<std::string>();
    req.followRedirects = false;
    req.onBody = [collected](std::string_view chunk) -> Status {
      // Tested before appending, so the buffer never grows past the limit; a body of exactly
      // kMaxResponseBody bytes still passes.
      if (collected->size() + chunk.size() > kMaxResponseBody) {
        return Failf("deployment service response exceeds {} bytes", kMaxResponseBody);
      }
      collected->append(chunk);
      return Ok();
    };
    auto resp = httpClient_->Do(req);
    // Passed on unwrapped, because the callers add the method and the URL.
    if (!resp) return Fail(resp.error());
    // The body comes from the buffer filled by the callback, not from resp.
    return Answer{resp->status, std::move(*collected)};
  }

  std::shared_ptr<const httpclient::HttpClient> httpClient_;
  std::string httpEndpoint_;
};

}  // namespace

Result<std::shared_ptr<Client>> New(std::shared_ptr<const httpclient::HttpClient> httpClient, std::string endpoint) {
  if (endpoint.empty()) return Fail("invalid empty http endpoint provided");
  if (!httpClient) return Fail("invalid nil http client provided");
  return std::shared_ptr<Client>(std::make_shared<starlingClient>(std::move(httpClient), std::move(endpoint)));
}

std::string FullUrl(std::string_view endpoint, std::string_view path) {
  if (path.starts_with('/')) return fmt::format("https://{}{}", endpoint, path);
  return fmt::format("https://{}/{}", endpoint, path);
}

// Keeps any text within one path segment: "a/b" gives "a%2Fb" and "v1.2" stays as it is. Text made
// of dots alone is escaped as well, ".." to "%2E%2E", so that it is not written as a step to the
// parent.
std::string PathSegmentEscape(std::string_view s) {
  const bool dotsOnly = !s.empty() && s.find_first_not_of('.') == std::string_view::npos;
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (unreserved(c) && !(dotsOnly && c == '.')) {
      out += static_cast<char>(c);
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

// Differs from PathSegmentEscape in two ways: a space becomes "+" instead of "%20", and dots are
// always left alone. "a b:c" gives "a+b%3Ac".
std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

std::string DeploymentPath(std::string_view groupId, std::string_view deploymentId) {
  return fmt::format("/ferngate/groups/{}/deployments/{}", PathSegmentEscape(groupId), PathSegmentEscape(deploymentId));
}

std::string ArtifactsPath(std::string_view groupId, std::string_view deploymentId) {
  return DeploymentPath(groupId, deploymentId) + "/artifacts";
}

// The whole ZRN ends up as a single segment, since its colons and slash are escaped: "x:thing/y"
// becomes "x%3Athing%2Fy".
std::string StatusPath(std::string_view groupId, std::string_view deploymentId, std::string_view coreZrn) {
  // The core's ZRN is query-escaped as the service expects; a ZRN of dots alone is no ZRN, but
  // it must not become a dot segment either.
  std::string core = QueryEscape(coreZrn);
  // QueryEscape would let ".." through unchanged, so this case is done again with the escape that
  // covers dots.
  if (!coreZrn.empty() && coreZrn.find_first_not_of('.') == std::string_view::npos) core = PathSegmentEscape(coreZrn);
  return fmt::format("{}/cores/{}/status", DeploymentPath(groupId, deploymentId), core);
}

std::string EncodeStatusPayload(const UpdateDeploymentStatusPayload& payload) {
  auto text = commons::ToJson(kStatusPayload, payload);
  // Two text members cannot fail to write.
  return text ? *text : std::string();
}

}  // namespace fg::deploymentagent::agent::starlingclient
