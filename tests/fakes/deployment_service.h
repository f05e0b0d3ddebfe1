#pragma once
// The stand-in cloud's deployment service, under "/ferngate/groups/" (mutual TLS as every
// service of the HTTPS server):
//   GET  .../groups/<g>/deployments/<d>          200 {"groupDefinitionUrl": <url>} for a
//        deployment the test added; 404 {"message": ...} for others.
//   POST .../groups/<g>/deployments/<d>/artifacts {"artifactIds": [...]}: 200 {"Artifacts":
//        [<each known artifact's JSON>]}; 400 for a body that is no such request.
//   PUT  .../groups/<g>/deployments/<d>/cores/<core>/status {"DeploymentStatus": ...,
//        "DeploymentStatusMessage": ...}: recorded, 200 {}; 400 for a body without both texts
//        or another content type than "application/json".
//   other 404 (unknown path) or 405.
// Every request is recorded with its path segments decoded. Scripted replies (scripted_replies.h:
// a status with a body, a dropped connection, a slow answer) answer one request each, in order,
// before the service itself; a scripted reply is recorded too.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/https_server.h"
#include "fakes/scripted_replies.h"

namespace fg::fakes {

inline constexpr const char* kDeploymentServicePrefix = "/ferngate/groups/";

struct DeploymentCall {
  std::string method;
  std::string target;       // as sent
  std::vector<std::string> segments;  // the path's segments, percent-escapes decoded
  std::string contentType;
  std::string agentHeader;  // "x-zth-ferngate-agent"
  std::string body;
  std::string clientCn;
};

struct StatusReport {
  std::string groupId;
  std::string deploymentId;
  std::string coreZrn;  // decoded from the path
  std::string status;
  std::string message;
};

class FakeDeploymentService {
 public:
  // Adds itself to the server under kDeploymentServicePrefix; must outlive the server's serving.
  explicit FakeDeploymentService(FakeHttpsServer& server);

  void AddDeployment(const std::string& groupId, const std::string& deploymentId, const std::string& groupDefinitionUrl);
  // The artifact's entry of an "Artifacts" answer, as JSON text.
  void AddArtifact(const std::string& artifactId, const std::string& entryJson);
  ScriptedReplies& Replies() { return replies_; }

  std::vector<DeploymentCall> Calls() const;
  // The status reports the service took (answered 200), in order.
  std::vector<StatusReport> Reports() const;

 private:
  HttpsReply answer(const HttpsRequest& r);
  HttpsReply serve(const HttpsRequest& r);

  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> deployments_;
  std::map<std::string, std::string> artifacts_;
  ScriptedReplies replies_;
  std::vector<DeploymentCall> calls_;
  std::vector<StatusReport> reports_;
};

}  // namespace fg::fakes
