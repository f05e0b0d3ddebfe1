#pragma once
// The stand-in instance metadata service, on a plain HTTP server of its own on loopback (the
// service sits on the machine's own link, without TLS): GET of "/latest/meta-data/<path>",
// "/latest/user-data" and "/latest/dynamic/<path>" answered with the content a test puts (404
// for paths without content), and session tokens from PUT "/latest/api/token", whose
// "x-zanth-kompute-metadata-token-ttl-seconds" header says how long a token lives (1 to 21600
// s; anything else is 400); the reply carries the token and the same header.
//
// Token modes: Optional (reads with or without a token; a token that is unknown or has expired
// is 401), Required (a read without a valid token is 401) and Unsupported (the token PUT is 404,
// as an older service answers, and reads go without). Every request is recorded as received;
// scripted replies answer the next requests before the service. Tokens expire on the service's
// own clock, which a test moves on with Advance instead of waiting.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fakes/https_server.h"
#include "fakes/scripted_replies.h"

namespace fg::fakes {

struct MetadataRequest {
  std::string method;
  std::string path;
  std::string token;  // the token header, empty when none
  std::string ttl;    // the TTL header, empty when none
};

class FakeInstanceMetadata {
 public:
  enum class TokenMode { Optional, Required, Unsupported };

  explicit FakeInstanceMetadata(TokenMode mode = TokenMode::Optional);
  ~FakeInstanceMetadata();

  // "http://127.0.0.1:<port>/latest", the endpoint as the endpoint resolver gives it.
  std::string Endpoint() const;
  uint16_t Port() const { return server_->Port(); }

  // The content of a path below "/latest" ("meta-data/instance-id", "user-data", ...).
  void Put(const std::string& path, std::string content);
  // The role list and one role's credentials document (under "meta-data/permia/...").
  void PutRole(const std::string& role, std::string credentialsJson);
  void SetTokenMode(TokenMode mode);
  // Moves the service's clock on: tokens expire by it.
  void Advance(std::chrono::seconds by);

  ScriptedReplies& Replies() { return replies_; }
  std::vector<MetadataRequest> Received() const;
  // Token PUTs received so far.
  std::size_t TokenRequests() const;

 private:
  HttpsReply answer(const HttpsRequest& r);

  mutable std::mutex mu_;
  TokenMode mode_;
  std::chrono::seconds now_{0};
  std::map<std::string, std::string> content_;
  std::map<std::string, std::chrono::seconds> tokens_;  // token -> end of life on the clock above
  std::vector<MetadataRequest> received_;
  uint64_t nextToken_ = 1;
  ScriptedReplies replies_;
  std::unique_ptr<FakeHttpsServer> server_;  // last: stopped first
};

}  // namespace fg::fakes
