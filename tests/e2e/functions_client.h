#pragma once
// The local functions API as a function process speaks it: the worker's token in the
// "Authorization" header, the function's own ZRN in the paths, invocations and publishes as
// POSTs. Used by the probe functions, and by tests and benchmarks that borrow a running
// function's token to act as that function.
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "commons/base64.h"
#include "support/http_exchange.h"

namespace fg::e2e {

using fg::testing::HttpConnection;
using fg::testing::HttpReply;

inline constexpr const char* kRouterZrn = "zrn:zanth:lumo:::function:FGRouter";
inline constexpr const char* kFunctionsPath = "/2016-11-01/functions/";

// The client context of a publish: base64 of {"custom":{"source":...,"subject":...}}. The
// texts used here are ZRNs and topics, which need no JSON escaping.
inline std::string PublishContext(const std::string& source, const std::string& subject) {
  return commons::Base64Encode(R"({"custom":{"source":")" + source + R"(","subject":")" + subject + R"("}})");
}

struct Work {
  std::string invocationId;
  std::string clientContext;
  std::string invoker;
  std::string payload;
};

class FunctionClient {
 public:
  // authorization: the value of ZANTH_CONTAINER_AUTHORIZATION_TOKEN ("Basic ...").
  FunctionClient(uint16_t port, std::string authorization, std::string ownZrn)
      : http_(port), auth_(std::move(authorization)), zrn_(std::move(ownZrn)) {}

  const std::string& Zrn() const { return zrn_; }
  HttpConnection& Http() { return http_; }

  HttpReply ReportInitialized(bool success = true) {
    return http_.Do("PUT", kFunctionsPath + zrn_ + "/initialized", {{"Authorization", auth_}},
                    success ? R"({"Success":true})" : R"({"Success":false})");
  }

  // Long-polls for the next work item of this function.
  HttpReply GetWork(std::chrono::milliseconds timeout = std::chrono::minutes(5)) {
    return http_.Do("GET", kFunctionsPath + zrn_ + "/work", {{"Authorization", auth_}}, {}, timeout);
  }
  static Work WorkOf(const HttpReply& r) {
    return Work{r.Header("x-zth-invocationid").value_or(""), r.Header("x-zth-client-context").value_or(""),
                r.Header("x-zth-invoker-zrn").value_or(""), r.body};
  }

  HttpReply PostResult(const std::string& invocationId, const std::string& output) {
    return http_.Do("POST", kFunctionsPath + zrn_ + "/work",
                    {{"Authorization", auth_}, {"X-Zth-InvocationId", invocationId}}, output);
  }

  // Publishes under this function's own ZRN; 202 when routed.
  HttpReply Publish(const std::string& topic, const std::string& payload) {
    return http_.Do("POST", kFunctionsPath + std::string(kRouterZrn),
                    {{"Authorization", auth_},
                     {"X-Zth-Invocation-Type", "Event"},
                     {"X-Zth-Client-Context", PublishContext(zrn_, topic)}},
                    payload);
  }

  // "Event" (202) or "RequestResponse" (200 and an invocation id whose result GetResult fetches).
  HttpReply Invoke(const std::string& target, const std::string& type, const std::string& payload) {
    return http_.Do("POST", kFunctionsPath + target, {{"Authorization", auth_}, {"X-Zth-Invocation-Type", type}},
                    payload);
  }
  // The same with a client context (base64), as a direct request to a system component carries
  // its topic.
  HttpReply Invoke(const std::string& target, const std::string& type, const std::string& payload,
                   const std::string& clientContext) {
    return http_.Do("POST", kFunctionsPath + target,
                    {{"Authorization", auth_}, {"X-Zth-Invocation-Type", type}, {"X-Zth-Client-Context", clientContext}},
                    payload);
  }
  HttpReply GetResult(const std::string& target, const std::string& invocationId,
                      std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    return http_.Do("GET", kFunctionsPath + target, {{"Authorization", auth_}, {"X-Zth-InvocationId", invocationId}},
                    {}, timeout);
  }

 private:
  HttpConnection http_;
  std::string auth_;
  std::string zrn_;
};

}  // namespace fg::e2e
