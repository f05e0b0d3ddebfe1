#pragma once
// The stand-in cloud's log service: JSON-RPC over HTTPS on POST "/", the operation named by the
// "X-Zth-Target" header ("Logs_20140328.<Operation>"). It keeps log groups, their streams and
// the events put, and answers CreateLogGroup, CreateLogStream, DescribeLogStreams (in pages of
// "limit" streams, the token naming the next page's first stream) and
// PutLogEvents as the service does: typed errors as status 400 with {"__type","message"}
// (ResourceAlreadyExistsException, ResourceNotFoundException, InvalidSequenceTokenException with
// "expectedSequenceToken", DataAlreadyAcceptedException with it when the batch just accepted comes
// again with its now stale token), a new sequence token after each put, and the service's batch
// limits (1 MiB counting 26 bytes per event beside its message, 10,000 events, chronological
// order, 256 KiB per event) answered with InvalidParameterException. Other operations get
// UnknownOperationException. Faults are scripted replies (scripted_replies.h), pushed on
// Replies(): LogFault's typed errors beside the common ones (a status, a delay, a dropped
// connection, a body cut short). Every request that reaches the service, scripted or not, is
// recorded as it came (Received), so a test can check each signature.
#include <map>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fakes/https_server.h"
#include "fakes/scripted_replies.h"

namespace fg::fakes {

inline constexpr const char* kLogTargetPrefix = "Logs_20140328.";

// A request as the log service received it.
struct LogRequest {
  std::string method;
  std::string path;
  std::string query;  // after "?", empty when none
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct LogFault {
  // A typed error reply: status (400 by default) with {"__type":code,"message":message}.
  static HttpsReply Error(const std::string& code, const std::string& message, int status = 400);
  // Throttled: ThrottlingException, which the client retries.
  static HttpsReply Throttled();
  // The caller's session token has expired: the client fetches new credentials and retries.
  static HttpsReply ExpiredToken();
};

class FakeLogService {
 public:
  // Adds itself to the server at "/"; must outlive the server's serving.
  explicit FakeLogService(FakeHttpsServer& server);

  ScriptedReplies& Replies() { return replies_; }
  // A standing fault, asked before the scripted replies for every request until it is cleared
  // (null): a reply in place of the service's (a hang, a refusal, a dropped connection), or
  // nothing to let the request through. Lets a test take the service away, or one log group's
  // part of it, for as long as it likes.
  using Interceptor = std::function<std::optional<HttpsReply>(const HttpsRequest& r)>;
  void Intercept(Interceptor f);
  // Every request received, in order.
  std::vector<LogRequest> Received() const;
  // The messages put on a stream, in order.
  std::vector<std::string> Messages(const std::string& group, const std::string& stream) const;
  // From now on appends each message accepted to a file of its stream below dir:
  // "<dir>/<group>/<stream>.log", the stream's "/" written as "-" (each name made safe as a path).
  void WriteStreamsTo(std::string dir);

 private:
  struct Stream {
    std::vector<std::string> messages;
    std::string token;  // the next put's expected token; empty before the first put
    std::string previousToken;  // the token the last accepted batch came with
    std::string lastBatch;      // that batch's events as JSON, to know it if it comes again
    long storedBytes = 0;
    unsigned long puts = 0;
  };
  HttpsReply answer(const HttpsRequest& r);

  mutable std::mutex mu_;
  ScriptedReplies replies_;
  Interceptor intercept_;
  std::vector<LogRequest> received_;
  std::map<std::string, std::map<std::string, Stream>> groups_;
  std::string streamDir_;
};

}  // namespace fg::fakes
