/*
 * Plays the deployment service from maps that a test fills and keeps a log of what clients sent.
 * The constructor hangs answer() on the HTTPS server; answer() logs the call, then lets the
 * scripted replies go first and falls back to serve(), which picks the operation by the number and
 * names of the path's segments. Handlers run on the server's connection threads while the test
 * adds data or reads the logs, so one mutex guards the maps and both logs, and the getters return
 * copies.
 */
#include "fakes/deployment_service.h"

#include <nlohmann/json.hpp>

namespace fg::fakes {
namespace {

using nlohmann::json;

// Built as a json object so that quotes in a message, say from an id in the path, come out
// escaped.
HttpsReply refused(int code, const std::string& message) { return {code, json{{"message", message}}.dump()}; }

// Gives -1 for a character that is no hex digit, which decode() uses to leave a broken escape as
// it is.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-escapes decoded; "+" stays, as in a path.
std::string decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the string: "%2F" is decoded, while "%2" at the end or "%zz" is
    // copied unchanged.
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      // "%3A" gives 3 * 16 + 10 = 58, the character ":".
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The path's segments, decoded.
std::vector<std::string> segmentsOf(const HttpsRequest& r) {
  const std::string path = r.target.substr(0, r.target.find('?'));
  std::vector<std::string> out;
  size_t start = 1;
  // With "<=" a trailing slash yields an empty last segment: "/a/" gives "a" and "", so it does
  // not pass for "/a".
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    // Decoded after the split, so an escaped slash ("%2F") inside an id does not cut it in two.
    out.push_back(decode(path.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

}  // namespace

FakeDeploymentService::FakeDeploymentService(FakeHttpsServer& server) {
  server.HandlePrefix(kDeploymentServicePrefix, [this](const HttpsRequest& r) { return answer(r); });
}

void FakeDeploymentService::AddDeployment(const std::string& groupId, const std::string& deploymentId,
                                          const std::string& groupDefinitionUrl) {
  std::lock_guard lock(mu_);
  deployments_[{groupId, deploymentId}] = groupDefinitionUrl;
}

void FakeDeploymentService::AddArtifact(const std::string& artifactId, const std::string& entryJson) {
  std::lock_guard lock(mu_);
  artifacts_[artifactId] = entryJson;
}

std::vector<DeploymentCall> FakeDeploymentService::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<StatusReport> FakeDeploymentService::Reports() const {
  std::lock_guard lock(mu_);
  return reports_;
}

HttpsReply FakeDeploymentService::answer(const HttpsRequest& r) {
  {
    // The lock ends with this block because serve() takes the same mutex, which is not recursive.
    std::lock_guard lock(mu_);
    calls_.push_back({r.method, r.target, segmentsOf(r), HeaderValue(r, "Content-Type"),
                      HeaderValue(r, "x-zth-ferngate-agent"), r.body, r.clientCn});
  }
  return replies_.Answer(r, [this](const HttpsRequest& req) { return serve(req); });
}

HttpsReply FakeDeploymentService::serve(const HttpsRequest& r) {
  // "ferngate", "groups", <g>, "deployments", <d>[, "artifacts" | "cores", <core>, "status"]
  const std::vector<std::string> seg = segmentsOf(r);
  // At least five segments are needed before seg[3] and seg[4] may be read.
  if (seg.size() < 5 || seg[3] != "deployments") return refused(404, "No such path");
  const std::string& group = seg[2];
  const std::string& deployment = seg[4];
  std::lock_guard lock(mu_);
  if (seg.size() == 5) {
    if (r.method != "GET") return refused(405, "Method not allowed");
    auto it = deployments_.find({group, deployment});
    if (it == deployments_.end()) return refused(404, "Deployment " + deployment + " of group " + group + " not found");
    return {200, json{{"groupDefinitionUrl", it->second}}.dump()};
  }
  if (seg.size() == 6 && seg[5] == "artifacts") {
    if (r.method != "POST") return refused(405, "Method not allowed");
    // With exceptions off, text that is no JSON gives a discarded value; that is no object, so it
    // ends in the 400 below.
    json req = json::parse(r.body, nullptr, false);
    if (!req.is_object() || !req.contains("artifactIds") || !req["artifactIds"].is_array()) {
      return refused(400, "Missing required node: artifactIds");
    }
    json list = json::array();
    for (const auto& id : req["artifactIds"]) {
      if (!id.is_string()) return refused(400, "artifactIds holds no text");
      auto it = artifacts_.find(id.get<std::string>());
      // Parsed so that the entry nests as JSON instead of as a quoted string. Unknown ids are left
      // out, and an id asked for twice is listed twice.
      if (it != artifacts_.end()) list.push_back(json::parse(it->second));
    }
    return {200, json{{"Artifacts", list}}.dump()};
  }
  if (seg.size() == 8 && seg[5] == "cores" && seg[7] == "status") {
    if (r.method != "PUT") return refused(405, "Method not allowed");
    // An exact comparison: "application/json; charset=utf-8" is refused as well.
    if (HeaderValue(r, "Content-Type") != "application/json") return refused(400, "Unsupported content type");
    json req = json::parse(r.body, nullptr, false);
    if (!req.is_object() || !req.contains("DeploymentStatus") || !req["DeploymentStatus"].is_string() ||
        !req.contains("DeploymentStatusMessage") || !req["DeploymentStatusMessage"].is_string()) {
      return refused(400, "Invalid status report");
    }
    reports_.push_back({group, deployment, seg[6], req["DeploymentStatus"].get<std::string>(),
                        req["DeploymentStatusMessage"].get<std::string>()});
    return {200, "{}"};
  }
  return refused(404, "No such path");
}

}  // namespace fg::fakes
