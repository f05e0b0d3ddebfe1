/*
 * Keeps versioned JSON documents in memory, as text by thing name, and answers HTTP requests on
 * them. A request is recorded, offered to the scripted replies, and only then served from the
 * documents. POST and Update share one routine for merging and versioning, and both call the
 * accepted hook after releasing the mutex. Each change also rewrites the backing file, if one is
 * set.
 */
#include "fakes/cloud_shadow.h"

#include <cstdio>
#include <ctime>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "support/files.h"

namespace fg::fakes {
namespace {

using nlohmann::json;

HttpsReply rejected(int code, const std::string& message) {
  return {code, json{{"code", code}, {"message", message}}.dump()};
}

int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

// "/things/<thing>/shadow", the thing name being one path segment; empty for another path.
std::string thingOf(const HttpsRequest& r) {
  // For "/things/lamp/shadow?x=1" the query goes first, then the 8 characters of the prefix,
  // leaving "lamp/shadow", and the suffix check yields "lamp". The target must start with the
  // prefix, which registration by prefix provides.
  std::string path = r.target.substr(0, r.target.find('?'));
  std::string rest = path.substr(std::string(kCloudShadowPrefix).size());
  const std::string suffix = "/shadow";
  // The strict comparison refuses an empty name, as in "/things//shadow". A name with a slash
  // inside passes here and is turned away in serve.
  if (rest.size() > suffix.size() && rest.ends_with(suffix)) return rest.substr(0, rest.size() - suffix.size());
  return {};
}

}  // namespace

FakeCloudShadow::FakeCloudShadow(FakeHttpsServer& server) {
  server.HandlePrefix(kCloudShadowPrefix, [this](const HttpsRequest& r) { return answer(r); });
}

// Parsing comes before the lock and the store, so invalid JSON throws and leaves the old document
// in place. The accepted hook is not called.
void FakeCloudShadow::Put(const std::string& thing, const std::string& stateJson, int64_t version) {
  json doc{{"state", json::parse(stateJson)}, {"version", version}, {"timestamp", now()}};
  std::lock_guard lock(mu_);
  docs_[thing] = doc.dump();
  save();
}

// Loads into a local map first, so a bad file throws without touching the service. On success the
// loaded documents replace those in memory, and the file is next written at the following change.
void FakeCloudShadow::KeepIn(const std::string& file) {
  std::map<std::string, std::string> docs;
  if (auto text = testing::ReadFileIfPresent(file)) {
    json kept = json::parse(*text, nullptr, false);
    if (!kept.is_object()) throw std::runtime_error(file + " holds no JSON object of shadow documents");
    for (const auto& [thing, doc] : kept.items()) {
      // Updates and deletes read the version as an integer, so a document without one is refused
      // at load.
      if (!doc.is_object() || !doc.contains("version") || !doc["version"].is_number_integer()) {
        throw std::runtime_error(file + ": the shadow document of \"" + thing + "\" has no version");
      }
      docs[thing] = doc.dump();
    }
  }
  std::lock_guard lock(mu_);
  docs_ = std::move(docs);
  file_ = file;
}

void FakeCloudShadow::save() {
  if (file_.empty()) return;
  json all = json::object();
  // The stored texts are parsed again so that the file holds nested objects, not quoted strings,
  // which is the form KeepIn reads back.
  for (const auto& [thing, doc] : docs_) all[thing] = json::parse(doc);
  try {
    testing::RenameOver(file_, all.dump());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "stand-in shadow service: cannot keep the shadows in %s: %s\n", file_.c_str(), e.what());
  }
}

std::optional<std::string> FakeCloudShadow::Document(const std::string& thing) const {
  std::lock_guard lock(mu_);
  auto it = docs_.find(thing);
  if (it == docs_.end()) return std::nullopt;
  return it->second;
}

std::vector<ShadowCall> FakeCloudShadow::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// Calls are recorded before the scripted replies, so requests those answer are counted too. The
// lock is confined to this block because serve locks the same non-recursive mutex.
HttpsReply FakeCloudShadow::answer(const HttpsRequest& r) {
  {
    std::lock_guard lock(mu_);
    calls_.push_back({r.method, thingOf(r), r.clientCn, r.body.size()});
  }
  return replies_.Answer(r, [this](const HttpsRequest& req) { return serve(req); });
}

HttpsReply FakeCloudShadow::serve(const HttpsRequest& r) {
  const std::string thing = thingOf(r);
  if (thing.empty() || thing.find('/') != std::string::npos) return rejected(404, "No such path");
  std::unique_lock lock(mu_);
  auto it = docs_.find(thing);
  if (r.method == "GET") {
    if (it == docs_.end()) return rejected(404, "No shadow exists with name: '" + thing + "'");
    return {200, it->second};
  }
  if (r.method == "DELETE") {
    if (it == docs_.end()) return rejected(404, "No shadow exists with name: '" + thing + "'");
    // The version is read before the erase, which invalidates the iterator. A later POST starts
    // again at version 1.
    const int64_t version = json::parse(it->second)["version"].get<int64_t>();
    docs_.erase(it);
    save();
    return {200, json{{"version", version}, {"timestamp", now()}}.dump()};
  }
  if (r.method != "POST") return rejected(405, "Method not allowed");
  HttpsReply reply = applyUpdate(thing, r.body);
  // The hook is copied under the lock and called without it, so it may call back into this service
  // without deadlock, and SetOnAccepted may replace it meanwhile.
  auto hook = onAccepted_;
  lock.unlock();
  if (reply.status == 200 && hook) hook(thing, reply.body);
  return reply;
}

HttpsReply FakeCloudShadow::applyUpdate(const std::string& thing, const std::string& body) {
  json req = json::parse(body, nullptr, false);
  if (!req.is_object() || !req.contains("state") || !req["state"].is_object()) {
    return rejected(400, "Missing required node: state");
  }
  auto it = docs_.find(thing);
  json doc = it == docs_.end() ? json{{"state", json::object()}, {"version", 0}} : json::parse(it->second);
  const int64_t current = doc["version"].get<int64_t>();
  // With version 3 stored, a request naming 3 is accepted and makes 4, while 2 or a non-integer
  // conflicts. A missing shadow counts as 0, and a request without a version skips the check.
  if (req.contains("version") && (!req["version"].is_number_integer() || req["version"].get<int64_t>() != current)) {
    return rejected(409, "Version conflict");
  }
  // Merging {"b":null,"c":3} into {"a":1,"b":2} leaves {"a":1,"c":3}; arrays are replaced whole.
  doc["state"].merge_patch(req["state"]);
  doc["version"] = current + 1;
  doc["timestamp"] = now();
  docs_[thing] = doc.dump();
  save();
  // The reply echoes the request's state, nulls included, not the merged document.
  json accepted{{"state", req["state"]}, {"version", current + 1}, {"timestamp", doc["timestamp"]}};
  if (req.contains("clientToken")) accepted["clientToken"] = req["clientToken"];
  return {200, accepted.dump()};
}

// Goes straight to applyUpdate, so it neither appears in Calls nor uses up a scripted reply.
HttpsReply FakeCloudShadow::Update(const std::string& thing, const std::string& requestJson) {
  std::unique_lock lock(mu_);
  HttpsReply reply = applyUpdate(thing, requestJson);
  auto hook = onAccepted_;
  lock.unlock();
  if (reply.status == 200 && hook) hook(thing, reply.body);
  return reply;
}

void FakeCloudShadow::SetOnAccepted(std::function<void(const std::string&, const std::string&)> hook) {
  std::lock_guard lock(mu_);
  onAccepted_ = std::move(hook);
}

}  // namespace fg::fakes
