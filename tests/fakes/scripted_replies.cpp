/*
 * Lets a test queue replies that stand in for, or alter, a service's own answers. Every kind of
 * reply is reduced to one function that receives the request and the service's handler, so the
 * queue need not tell them apart. Each request takes one reply from the front, and an empty queue
 * passes it to the service.
 */
#include "fakes/scripted_replies.h"

#include <optional>
#include <utility>

namespace fg::fakes {

ScriptedReply::ScriptedReply(HttpsReply reply)
    : change_([reply = std::move(reply)](const HttpsRequest&, const HttpsHandler&) { return reply; }) {}

ScriptedReply::ScriptedReply(Change change) : change_(std::move(change)) {}

ScriptedReply ScriptedReply::Own() {
  return ScriptedReply(Change([](const HttpsRequest& r, const HttpsHandler& own) { return own(r); }));
}

// Nothing waits here: the service answers at once, and only the reply's delay field is set.
ScriptedReply ScriptedReply::OwnAfter(std::chrono::milliseconds delay) {
  return OwnBent([delay](HttpsReply& reply) { reply.delay = delay; });
}

ScriptedReply ScriptedReply::OwnBent(std::function<void(HttpsReply&)> bend) {
  return ScriptedReply(Change([bend = std::move(bend)](const HttpsRequest& r, const HttpsHandler& own) {
    HttpsReply reply = own(r);
    bend(reply);
    return reply;
  }));
}

HttpsReply ScriptedReply::Answer(const HttpsRequest& r, const HttpsHandler& own) const { return change_(r, own); }

void ScriptedReplies::Push(HttpsReply reply) { Push(ScriptedReply(std::move(reply))); }

void ScriptedReplies::Push(ScriptedReply reply) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(reply));
}

void ScriptedReplies::Clear() {
  std::lock_guard lock(mu_);
  queue_.clear();
}

HttpsReply ScriptedReplies::Answer(const HttpsRequest& r, const HttpsHandler& own) {
  std::optional<ScriptedReply> next;
  {
    // Taking the reply under the lock gives concurrent requests different ones; running it after
    // release lets it push further replies without a deadlock.
    std::lock_guard lock(mu_);
    if (!queue_.empty()) {
      next.emplace(std::move(queue_.front()));
      queue_.pop_front();
    }
  }
  return next ? next->Answer(r, own) : own(r);
}

}  // namespace fg::fakes
