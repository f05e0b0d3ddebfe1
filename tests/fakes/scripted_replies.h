#pragma once
// Scripted replies of the stand-in cloud's services: what a test makes a service answer to its
// next requests, one scripted reply per request, in order, before the service answers for
// itself again. Every service owns one ScriptedReplies (its Replies()) and takes from it in
// the same way, so a test scripts each service alike:
//   cloud.Shadow().Replies().Push({503, R"({"message":"busy"})"});       // status and body
//   cloud.Deployments().Replies().Push({.status = 200, .body = "{}", .delay = 60s});
//   cloud.Certwell().Replies().Push({.closeWithoutAnswer = true});       // dropped
//   cloud.TokenExchange().Replies().Push(ScriptedReply::OwnAfter(30s));  // slow
//   host.Replies().Push(ArtifactFault::DropMidBody(1000));               // a bent answer
// A reply is either given whole in place of the service's (an HttpsReply: status, body, delay,
// dropped connection, raw faults) or a change of the service's own answer, for faults that
// depend on what the service would have said (a member left out, a range shifted).
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>

#include "fakes/https_server.h"

namespace fg::fakes {

class ScriptedReply {
 public:
  // Answers one request, given the service's own answer (which it may call, change or skip).
  using Change = std::function<HttpsReply(const HttpsRequest& r, const HttpsHandler& own)>;

  // This reply in place of the service's (implicit, so that tables of cases may hold either).
  ScriptedReply(HttpsReply reply);
  explicit ScriptedReply(Change change);
  // The service's own answer, unchanged: lets requests through before a later fault.
  static ScriptedReply Own();
  // The service's own answer, after this long.
  static ScriptedReply OwnAfter(std::chrono::milliseconds delay);
  // The service's own answer, then changed by bend.
  static ScriptedReply OwnBent(std::function<void(HttpsReply&)> bend);

  HttpsReply Answer(const HttpsRequest& r, const HttpsHandler& own) const;

 private:
  Change change_;
};

class ScriptedReplies {
 public:
  void Push(HttpsReply reply);  // for a reply written in braces
  void Push(ScriptedReply reply);
  // Drops the replies not used yet.
  void Clear();
  // Answers one request: with the first scripted reply, which is used up, or with own when none
  // is left. own is called without this object's lock held.
  HttpsReply Answer(const HttpsRequest& r, const HttpsHandler& own);

 private:
  std::mutex mu_;
  std::deque<ScriptedReply> queue_;
};

}  // namespace fg::fakes
