/*
 * Plays a token service that reads form requests and answers in XML. The server's one handler
 * parses and records a request, then lets a scripted reply or answer respond; answer checks the
 * version, the action and the caller's key, and issue makes new credentials where the action calls
 * for them. Issued keys join the known ones, so a later call can be signed with them. The
 * registered keys, roles and tokens, the records and the counter are shared between the tests and
 * the handler under one mutex.
 */
#include "fakes/token_service.h"

#include <fmt/format.h>

#include <ctime>

namespace fg::fakes {

namespace {

constexpr const char* kNamespace = "https://tokens.stand-in.test/doc/2011-06-15/";
constexpr const char* kVersion = "2011-06-15";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string formDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      // Needs two hex digits after the '%': "%2B" gives 2 * 16 + 11 = 43, which is '+'. A cut-off
      // or malformed escape such as "%4" is kept literally.
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 &&
               hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::map<std::string, std::string> parseForm(std::string_view s) {
  std::map<std::string, std::string> form;
  while (!s.empty()) {
    size_t amp = s.find('&');
    std::string_view pair = s.substr(0, amp);
    size_t eq = pair.find('=');
    // Splitting comes before decoding, so an encoded '&' or '=' stays part of its value. "a=1&b"
    // gives a the value "1" and b an empty one; when a name is repeated, the last value wins.
    form[formDecode(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : formDecode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    s.remove_prefix(amp + 1);
  }
  return form;
}

std::string xmlEscape(std::string_view s) {
  std::string out;
  // Going character by character keeps the '&' of an inserted entity from being escaped again.
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string iso8601(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // UTC, to agree with the literal "Z" in the format; the result has 20 characters, well within
  // the buffer.
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

HttpsReply xmlReply(int status, std::string body, const std::string& requestId) {
  HttpsReply reply{.status = status, .body = std::move(body), .contentType = "text/xml"};
  // The same id stands in the header and in the document, so a client may read either.
  reply.headers.emplace_back("X-Zthn-Requestid", requestId);
  return reply;
}

std::string errorDocument(const std::string& code, const std::string& message, const std::string& requestId) {
  // Code and message are escaped because a message can quote text from the request, such as the
  // action or the role.
  return fmt::format(
      "<ErrorResponse xmlns=\"{}\">\n  <Error>\n    <Type>Sender</Type>\n    <Code>{}</Code>\n"
      "    <Message>{}</Message>\n  </Error>\n  <RequestId>{}</RequestId>\n</ErrorResponse>\n",
      kNamespace, xmlEscape(code), xmlEscape(message), requestId);
}

// The access key named by "Credential=<key>/..." of a version-4 Authorization header.
std::string credentialKey(const std::string& authorization) {
  // "Credential=KEY/scope" gives "KEY". Without the marker or the slash the result is empty, which
  // answer treats as an unsigned call.
  const std::string marker = "Credential=";
  size_t at = authorization.find(marker);
  if (at == std::string::npos) return {};
  at += marker.size();
  size_t slash = authorization.find('/', at);
  if (slash == std::string::npos) return {};
  return authorization.substr(at, slash - at);
}

}  // namespace

HttpsReply TokenServiceFault::Error(const std::string& code, const std::string& message, int status) {
  // A scripted error is built outside any service object, so it has a fixed request id instead of
  // one from the counter.
  return xmlReply(status, errorDocument(code, message, "scripted-fault"), "scripted-fault");
}

FakeTokenService::FakeTokenService(const TestCa& ca) : cert_(ca.Server("tokens", {})) {
  // Created in the body rather than the initializer list, so that the mutex, the replies and the
  // maps the handler uses are constructed before it can run.
  server_ = std::make_unique<FakeHttpsServer>(HttpsServerOptions{
      .caFile = ca.CaFile(), .certFile = cert_.cert, .keyFile = cert_.key, .requireClientCert = false});
  // Every request is recorded as it came, scripted or not.
  server_->Handle("/", [this](const HttpsRequest& r) {
    {
      // Released before replies_.Answer, because answer locks the same non-recursive mutex.
      std::lock_guard lock(mu_);
      received_.push_back(parse(r));
    }
    return replies_.Answer(r, [this](const HttpsRequest& req) { return answer(req); });
  });
}

// Stopping here matters: server_ is declared before the mutex and the maps, so it would be
// destroyed after them, and a late request would reach dead members.
FakeTokenService::~FakeTokenService() { Stop(); }

void FakeTokenService::Stop() { server_->Stop(); }

std::string FakeTokenService::Endpoint() const { return fmt::format("https://127.0.0.1:{}", server_->Port()); }

void FakeTokenService::Know(const std::string& accessKeyId, const std::string& secretAccessKey) {
  std::lock_guard lock(mu_);
  keys_[accessKeyId] = secretAccessKey;
}

void FakeTokenService::Role(const std::string& roleZrn, std::optional<std::pair<std::string, std::string>> mfa) {
  std::lock_guard lock(mu_);
  // The pair is the device's serial number, then its code; an empty optional means the role asks
  // for neither. Registering a role again replaces its earlier setting.
  roles_[roleZrn] = std::move(mfa);
}

void FakeTokenService::WebIdentity(const std::string& roleZrn, const std::string& token) {
  std::lock_guard lock(mu_);
  // Kept apart from roles_: a role registered here can be assumed with its web-identity token, but
  // AssumeRole does not find it.
  webIdentities_[roleZrn] = token;
}

std::string FakeTokenService::SecretOf(const std::string& accessKeyId) const {
  std::lock_guard lock(mu_);
  auto it = keys_.find(accessKeyId);
  return it == keys_.end() ? std::string() : it->second;
}

std::vector<IssuedCredentials> FakeTokenService::Issued() const {
  std::lock_guard lock(mu_);
  return issued_;
}

std::vector<TokenRequest> FakeTokenService::Received() const {
  std::lock_guard lock(mu_);
  return received_;
}

HttpsReply FakeTokenService::issue(const TokenRequest& r, const std::string& action, const std::string& result) {
  // Called with mu_ held.
  long duration = 900;
  if (auto d = r.form.find("DurationSeconds"); d != r.form.end()) {
    try {
      duration = std::stol(d->second);
    } catch (const std::exception&) {
      // Text that is not a number, or is too large for a long, becomes a value that the range
      // check below refuses with a 400.
      duration = -1;
    }
  }
  // The counter moves a second time here, after answer has taken a number. If the first request
  // issues credentials, answer takes 1 and this takes 2: the reply carries "req-2" and the key
  // ends in 00000002.
  const std::string requestId = fmt::format("req-{}", ++counter_);
  if (duration < 900 || duration > 43200) {
    return xmlReply(400, errorDocument("ValidationError", "DurationSeconds must lie between 900 and 43200", requestId),
                    requestId);
  }
  IssuedCredentials c{fmt::format("FGKEYSTANDIN{:08d}", counter_), fmt::format("issued-secret-{}", counter_),
                      fmt::format("issued-token-{}", counter_),
                      std::chrono::system_clock::now() + std::chrono::seconds(duration)};
  // Entering the key in both maps makes it valid for later signed calls, but only together with
  // its session token.
  keys_[c.accessKeyId] = c.secretAccessKey;
  sessionTokens_[c.accessKeyId] = c.sessionToken;
  issued_.push_back(c);
  std::string user;
  // GetSessionToken assumes no role, so its reply has no AssumedRoleUser element.
  if (action != "GetSessionToken") {
    const std::string session = r.form.count("RoleSessionName") ? r.form.at("RoleSessionName") : "";
    user = fmt::format("    <AssumedRoleUser>\n      <AssumedRoleId>FGROLESTANDIN:{0}</AssumedRoleId>\n"
                       "      <Zrn>{1}/{0}</Zrn>\n    </AssumedRoleUser>\n",
                       xmlEscape(session), xmlEscape(r.form.count("RoleZrn") ? r.form.at("RoleZrn") : ""));
  }
  // The action becomes part of the element names unescaped; answer calls this only after matching
  // it against fixed names. The result argument is ready-made XML and goes in as it is.
  std::string body = fmt::format(
      "<{0}Response xmlns=\"{1}\">\n  <{0}Result>\n{2}    <Credentials>\n"
      "      <AccessKeyId>{3}</AccessKeyId>\n      <SecretAccessKey>{4}</SecretAccessKey>\n"
      "      <SessionToken>{5}</SessionToken>\n      <Expiration>{6}</Expiration>\n    </Credentials>\n"
      "{7}  </{0}Result>\n  <ResponseMetadata>\n    <RequestId>{8}</RequestId>\n  </ResponseMetadata>\n"
      "</{0}Response>\n",
      action, kNamespace, user, c.accessKeyId, c.secretAccessKey, c.sessionToken, iso8601(c.expiration), result,
      requestId);
  return xmlReply(200, std::move(body), requestId);
}

TokenRequest FakeTokenService::parse(const HttpsRequest& in) {
  TokenRequest r;
  r.method = in.method;
  // "/?Action=X" splits into the path "/" and the query "Action=X"; without a '?' the whole target
  // is the path.
  const size_t q = in.target.find('?');
  r.path = in.target.substr(0, q);
  r.query = q == std::string::npos ? std::string() : in.target.substr(q + 1);
  r.headers = in.headers;
  r.body = in.body;
  r.form = parseForm(r.method == "GET" ? r.query : r.body);
  r.accessKeyId = credentialKey(HeaderValue(in, "Authorization"));
  return r;
}

HttpsReply FakeTokenService::answer(const HttpsRequest& in) {
  const TokenRequest r = parse(in);
  // Held to the end of the call, as issue changes the shared maps and the counter without locking.
  std::lock_guard lock(mu_);
  const std::string requestId = fmt::format("req-{}", ++counter_);
  auto fail = [&](int status, const std::string& code, const std::string& message) {
    return xmlReply(status, errorDocument(code, message, requestId), requestId);
  };
  const std::string action = r.form.count("Action") ? r.form.at("Action") : "";
  // The version is checked before the action, so a request without one gets InvalidAction even for
  // an action known here.
  if (r.form.count("Version") == 0 || r.form.at("Version") != kVersion) {
    return fail(400, "InvalidAction", fmt::format("Could not find operation {} for version {}", action,
                                                  r.form.count("Version") ? r.form.at("Version") : "NO_VERSION"));
  }

  // Handled ahead of the key checks because the caller has no access key yet: the token registered
  // for the role stands in for a signature.
  if (action == "AssumeRoleWithWebIdentity") {
    const std::string role = r.form.count("RoleZrn") ? r.form.at("RoleZrn") : "";
    auto it = webIdentities_.find(role);
    if (it == webIdentities_.end()) return fail(403, "AccessDenied", "Not authorized to perform AssumeRoleWithWebIdentity");
    if (r.form.count("WebIdentityToken") == 0 || r.form.at("WebIdentityToken") != it->second) {
      return fail(400, "InvalidIdentityToken", "The web identity token that was passed could not be validated");
    }
    return issue(r, action, "    <Provider>stand-in identity provider</Provider>\n");
  }

  // Unknown actions are refused before the key is looked at, so they get InvalidAction whether
  // signed or not.
  if (action != "AssumeRole" && action != "GetSessionToken" && action != "GetCallerIdentity") {
    return fail(400, "InvalidAction", fmt::format("Could not find operation {} for version {}", action, kVersion));
  }
  // Signed calls.
  if (r.accessKeyId.empty()) return fail(400, "MissingAuthenticationToken", "Request is missing Authentication Token");
  if (keys_.count(r.accessKeyId) == 0) {
    return fail(403, "InvalidClientTokenId", "The security token included in the request is invalid.");
  }
  // Only issued keys have an entry here; a key given through Know passes without a session token.
  // A wrong token gets the same error as an unknown key.
  if (auto t = sessionTokens_.find(r.accessKeyId); t != sessionTokens_.end()) {
    if (HeaderValue(in, "X-Zth-Security-Token") != t->second) {
      return fail(403, "InvalidClientTokenId", "The security token included in the request is invalid.");
    }
  }
  if (action == "GetCallerIdentity") {
    std::string body = fmt::format(
        "<GetCallerIdentityResponse xmlns=\"{0}\">\n  <GetCallerIdentityResult>\n"
        "    <Zrn>zrn:zanth:access::150987654321:user/{1}</Zrn>\n    <UserId>{1}</UserId>\n"
        "    <Account>150987654321</Account>\n  </GetCallerIdentityResult>\n"
        "  <ResponseMetadata>\n    <RequestId>{2}</RequestId>\n  </ResponseMetadata>\n</GetCallerIdentityResponse>\n",
        kNamespace, xmlEscape(r.accessKeyId), requestId);
    return xmlReply(200, std::move(body), requestId);
  }
  if (action == "GetSessionToken") return issue(r, action, "");

  const std::string role = r.form.count("RoleZrn") ? r.form.at("RoleZrn") : "";
  auto it = roles_.find(role);
  if (it == roles_.end()) {
    return fail(403, "AccessDenied", fmt::format("User {} is not authorized to perform AssumeRole on {}",
                                                 r.accessKeyId, role));
  }
  // Set only for a role registered with a device. Both form fields must then be present and equal
  // to the registered pair; a missing field fails just like a wrong one.
  if (it->second) {
    auto serial = r.form.find("SerialNumber");
    auto code = r.form.find("TokenCode");
    if (serial == r.form.end() || code == r.form.end() || serial->second != it->second->first ||
        code->second != it->second->second) {
      return fail(403, "AccessDenied", "MultiFactorAuthentication failed with invalid MFA one time pass code.");
    }
  }
  return issue(r, action, "    <PackedPolicySize>6</PackedPolicySize>\n");
}

}  // namespace fg::fakes
