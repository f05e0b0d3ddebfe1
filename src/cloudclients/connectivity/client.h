#pragma once
// The connectivity-information client: one HTTPS GET of
// "<transport>://<endpoint>/ferngate/connectivityInfo/thing/<thing>" over the HTTP client it is
// given (mutual TLS with the core's device certificate), answering the list of addresses under
// which the group's devices reach the core.
//
// Failures come back as errors; nothing here logs or retries. Texts:
//   "Cannot create a request to Reachbook: <cause>"        (a thing name that is not one)
//   "Failed to get connectivity info from Reachbook: <cause>"  (no answer came)
//   "Failed to read response body from Reachbook: <cause>" (a body over kMaxResponseBody)
//   "Unparsable Reachbook response: <body>"
//   "Bad Reachbook response: <body>"  (an empty list; an item without Id or HostAddress, or
//                                      with PortNumber 0)
//   "Reachbook responded with status code: <status>, and body: <body>" (any status but 200),
//   which carries a retry verdict: false for 404 (the thing has no connectivity information,
//   asking again will not change that), true for every other status.
// Bodies quoted in error texts are cut at kMaxQuotedBody bytes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "commons/error.h"
#include "httpclient/httpclient.h"

namespace fg::cloudclients::connectivity {

// A connectivity list is a few hundred bytes; anything far larger is not one.
inline constexpr std::size_t kMaxResponseBody = httpclient::kMaxCloudReply;
inline constexpr std::size_t kMaxQuotedBody = 512;

struct ConnectivityInfoItem {
  std::string Id;
  std::string HostAddress;  // an IP address or a host name
  int64_t PortNumber = 0;
  std::string Metadata;
};

// JSON {"ConnectivityInfo":[{"Id":..,"HostAddress":..,"PortNumber":..,"Metadata":..},...]}.
struct ConnectivityInfoMessage {
  std::vector<ConnectivityInfoItem> ConnectivityInfo;
};

struct GetConnectivityInfoRequest {
  std::string ThingName;
  std::stop_token Stop;  // a stop request ends the call as a failure to get an answer
};
struct GetConnectivityInfoResponse {
  ConnectivityInfoMessage ConnectivityInfo;
};

class ReachbookClientI {
 public:
  virtual ~ReachbookClientI() = default;
  virtual Result<GetConnectivityInfoResponse> GetConnectivityInfo(const GetConnectivityInfoRequest& request) = 0;
};

class ReachbookClient final : public ReachbookClientI {
 public:
  // endpoint: "host[:port]" of the device cloud's HTTP endpoint; transport: "https".
  ReachbookClient(std::string endpoint, std::string transport, std::shared_ptr<const httpclient::HttpClient> client)
      : endpoint_(std::move(endpoint)), transport_(std::move(transport)), client_(std::move(client)) {}

  // The thing name goes into the request's path, so it must be a thing name (letters, digits,
  // ":", "_" and "-"): anything else could change which resource is asked for.
  Result<GetConnectivityInfoResponse> GetConnectivityInfo(const GetConnectivityInfoRequest& request) override;

 private:
  std::string endpoint_;
  std::string transport_;
  std::shared_ptr<const httpclient::HttpClient> client_;
};

}  // namespace fg::cloudclients::connectivity
