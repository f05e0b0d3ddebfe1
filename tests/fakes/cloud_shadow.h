#pragma once
// The stand-in cloud's shadow service, at "/things/<thing>/shadow" (mutual TLS as every service
// of the HTTPS server). It keeps one document per thing:
//   {"state":{...},"version":N,"timestamp":T}
// and implements, and only:
//   GET     200 with the document; 404 {"code":404,"message":...} when the thing has none.
//   POST    an update request {"state":{...}[,"version":N][,"clientToken":K]}: the state is
//           merged in (members set to null are removed), the version goes up by one (a new
//           shadow starts at 1) and the reply is {"state":<the request's state>,"version":N,
//           "timestamp":T[,"clientToken":K]}. A "version" other than the current one (0 for a
//           missing shadow) is 409 {"code":409,"message":"Version conflict"}; a body that is no
//           JSON object with an object "state" is 400.
//   DELETE  removes the document: 200 {"version":N,"timestamp":T}; 404 when there is none.
//   other   405.
// Scripted replies (scripted_replies.h: a status, an oversized body, a dropped connection)
// answer one request each, in order, before the service itself. Every accepted update (POST or
// Update) is also handed to the accepted hook, as the cloud publishes it on
// "$zanth/things/<thing>/shadow/update/accepted" (StandInCloud does that on its broker once it
// runs). Kept in a file (KeepIn), the documents outlive the service, as the cloud's do.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/https_server.h"
#include "fakes/scripted_replies.h"

namespace fg::fakes {

inline constexpr const char* kCloudShadowPrefix = "/things/";

struct ShadowCall {
  std::string method;
  std::string thing;
  std::string clientCn;
  std::size_t bodySize = 0;
};

class FakeCloudShadow {
 public:
  // Adds itself to the server under kCloudShadowPrefix; must outlive the server's serving.
  explicit FakeCloudShadow(FakeHttpsServer& server);

  // Sets the thing's document to {"state":<stateJson>,"version":version,...}.
  void Put(const std::string& thing, const std::string& stateJson, int64_t version = 1);
  // The stored document, none when the thing has no shadow.
  std::optional<std::string> Document(const std::string& thing) const;
  // An update as the cloud's own console makes it: the POST's answer, without a request.
  HttpsReply Update(const std::string& thing, const std::string& requestJson);
  // Called outside the service's lock with the thing and the accepted document.
  void SetOnAccepted(std::function<void(const std::string& thing, const std::string& accepted)> hook);
  // Keeps the documents in a file from now on: loads those it holds (none when it is missing)
  // and writes them all to it after every change, through a file renamed over it, so that a
  // service killed at any time leaves a whole one. Throws std::runtime_error when the file
  // holds no JSON object of documents. A write that fails is said on standard error.
  void KeepIn(const std::string& file);
  // Replies for the next requests (of any thing) instead of the service's.
  ScriptedReplies& Replies() { return replies_; }
  std::vector<ShadowCall> Calls() const;

 private:
  HttpsReply answer(const HttpsRequest& r);
  HttpsReply serve(const HttpsRequest& r);
  HttpsReply applyUpdate(const std::string& thing, const std::string& body);  // under mu_
  void save();                                                               // under mu_

  mutable std::mutex mu_;
  std::map<std::string, std::string> docs_;  // thing -> document text
  std::string file_;                         // where they are kept; empty: nowhere
  ScriptedReplies replies_;
  std::vector<ShadowCall> calls_;
  std::function<void(const std::string&, const std::string&)> onAccepted_;
};

}  // namespace fg::fakes
