/*
 * Answers each request with cached cloud credentials or a cached error, and asks the token
 * exchange again once the cache time has passed. Handle leads through Respond to GetCredentials,
 * which fetches if needed and then reads the outcome from the members the fetch has set. A set
 * CredentialError takes precedence over Credentials, and CacheExpiry bounds how long either is
 * served.
 */
#include "components/credentialsproxy/handler.h"

#include <utility>

#include "commons/json_writer.h"
#include "commons/quote.h"
#include "commons/timefmt.h"
#include "ipcclient/client.h"

namespace fg::components::credentialsproxy {
namespace {

using cloudclients::tokenexchange::CredbrokerCommunicationError;
using cloudclients::tokenexchange::CredbrokerResponse;

// The literals carry no quotes around the values, so AppendJsonString has to write them as well as
// escape the text.
std::string replyJson(const CredbrokerResponse& r) {
  std::string out = R"({"Credentials":{"AccessKeyId":)";
  commons::AppendJsonString(out, r.Credentials.AccessKeyId);
  out += R"(,"SecretAccessKey":)";
  commons::AppendJsonString(out, r.Credentials.SecretAccessKey);
  out += R"(,"SessionToken":)";
  commons::AppendJsonString(out, r.Credentials.SessionToken);
  out += R"(,"Expiration":)";
  commons::AppendJsonString(out, r.Credentials.Expiration);
  out += "}}";
  return out;
}

// A refusal's error text shows the body escaped and cut; the credentials endpoint hands the
// body to the function as the exchange sent it, so the function error posted carries that.
Error forTheEndpoint(const Error& err) {
  // Without an HTTP status there is no refusal body to pass on, so the error goes back unchanged.
  auto comm = CredbrokerCommunicationError::From(err);
  if (!comm || !comm->StatusCode()) return err;
  return Error::WithCause(err.Message(), err).Tagged(ipcclient::kHandlerErrorMessage, comm->RawError());
}

}  // namespace

logging::Logger& Logger() {
  return logging::GetLogger(logging::GetLoggerNameFromFunctionZrnEnvVar(kDefaultLoggerName));
}

// Statuses not listed take the longest time: a 503 is held for 300 s, a 500 for 60 s.
std::chrono::seconds ErrorCacheDuration(int status) {
  switch (status) {
    case 400:
    case 403:
    case 404:
      return std::chrono::seconds(120);
    case 500:
      return std::chrono::seconds(60);
    default:
      return std::chrono::seconds(300);
  }
}

// The clock is held as a plain pointer, so one passed in must outlive the proxy.
CredbrokerProxy::CredbrokerProxy(std::shared_ptr<cloudclients::tokenexchange::CredswapClientI> client, commons::Clock* clock)
    : CredbrokerClient(std::move(client)), clock_(clock ? clock : &commons::RealClock()) {}

Result<std::string> CredbrokerProxy::Handle(std::string_view, const componentruntime::Context&) { return Respond(); }

Result<std::string> CredbrokerProxy::Respond() {
  auto creds = GetCredentials();
  if (!creds) {
    // The log line gets the plain message; the raw body travels only in the tag added below.
    logging::LogLimitedText(Logger(), failedLog_, logging::LogLevel::Warn, "Credbroker Encountered runtime error: {}",
                            creds.error().Message());
    return Fail(forTheEndpoint(creds.error()));
  }
  return replyJson(*creds);
}

Result<CredbrokerResponse> CredbrokerProxy::GetCredentials() {
  if (AreCredentialsExpired()) getCredentialsFromCloud();
  // Checked before Credentials, because a failed fetch leaves older credentials in place and an
  // unusable Expiration leaves the new ones there.
  if (CredentialError) return Fail(*CredentialError);
  if (!Credentials) return Fail("no Credbroker credentials");  // not reached: a fetch sets one of the two
  return *Credentials;
}

bool CredbrokerProxy::AreCredentialsExpired() const {
  // The comparison is strict, so an outcome is still served at the very instant of CacheExpiry.
  return CacheExpiry == commons::WallTime{} || clock_->WallNow() > CacheExpiry;
}

void CredbrokerProxy::getCredentialsFromCloud() {
  auto& log = Logger();
  log.Info("Permia credentials not found in cache or already expired. Fetching new ones from Credbroker");
  // No deadline of its own: the HTTP client's time-out bounds the exchange.
  auto resp = CredbrokerClient->AssumeRoleWithCertificate({});
  if (!resp) {
    CredentialError = resp.error();
    // The error is kept even when its expiry is just the current time; the next request at a later
    // time then fetches again.
    CacheExpiry = getExpiryPolicyForErr(resp.error());
    return;
  }
  Credentials = std::move(*resp);
  // Clears the previous fetch's error, which would otherwise hide the new credentials; the checks
  // below may set another.
  CredentialError.reset();
  const std::string& expiration = Credentials->Credentials.Expiration;
  auto expires = commons::ParseRfc3339(expiration);
  if (!expires) {
    CredentialError = Error::Format("Unable to parse Expiration time from Credbroker Response: {} : {}",
                                    commons::CutText(expiration, commons::kMaxShownTimeText, "expiration"),
                                    expires.error().Message());
    // CacheExpiry keeps its old value here and in the next check. AreCredentialsExpired found it
    // zero or past before this fetch, so the following request fetches again.
    return;
  }
  const commons::WallTime now = clock_->WallNow();
  if (*expires < now) {
    CredentialError =
        Error::Format("Unable to cache an expired credentials which expired at {}", commons::FormatRfc3339(*expires));
    return;
  }
  // Credentials expiring at 12:00 are cached until 11:55. If they arrive at 11:57, that time has
  // already passed: this request still gets them, since no error is set, but the next one fetches
  // anew.
  CacheExpiry = *expires - kExpiryMargin;
  if (CacheExpiry < now) {
    logging::LogLimitedText(log, shortLivedLog_, logging::LogLevel::Warn,
                            "Can't cache credentials because new credentials {} will expire in less than {} minutes",
                            commons::FormatRfc3339(CacheExpiry), kExpiryMargin.count());
  } else {
    log.Info("Received Permia credentials that will be cached until {}", commons::FormatRfc3339(CacheExpiry));
  }
}

commons::WallTime CredbrokerProxy::getExpiryPolicyForErr(const Error& err) const {
  const commons::WallTime now = clock_->WallNow();
  auto comm = CredbrokerCommunicationError::From(err);
  // A failure without a status, such as no answer, gets no holding time. A 403 at 10:00:00 is held
  // until 10:02:00.
  if (!comm || !comm->StatusCode()) return now;
  return now + ErrorCacheDuration(*comm->StatusCode());
}

Result<std::shared_ptr<CredbrokerProxy>> NewCredbrokerProxy(std::shared_ptr<const httpclient::TlsConfig> tls,
                                                            std::string endpoint, std::chrono::seconds timeout,
                                                            CredbrokerProxyDeps deps) {
  if (!tls) return Fail("Cannot create Credbroker Proxy with nil tlsConfig");
  auto http = httpclient::GenerateHttpClient(std::move(tls), timeout);
  // An empty factory selects the real client; either way a null result is refused below, since the
  // proxy calls its client without checking it.
  auto client = deps.newCredswapClient ? deps.newCredswapClient(std::move(endpoint), std::move(http))
                                       : cloudclients::tokenexchange::NewCredswapClient(std::move(endpoint), std::move(http));
  if (!client) return Fail("failed to create Credbroker client");
  return std::make_shared<CredbrokerProxy>(std::move(client), deps.clock);
}

}  // namespace fg::components::credentialsproxy
