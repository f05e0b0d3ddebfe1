/*
 * Answers metadata reads and token requests over plain HTTP from content that a test puts in.
 * Every path goes through the scripted replies and then to answer(), which records the request,
 * issues a token or checks the one sent, and looks the content up by its full path. Tokens are
 * stored with their end on a clock that only Advance moves, and the mutex guards all this state
 * between the server's threads and the test.
 */
#include "fakes/instance_metadata.h"

#include <fmt/format.h>

#include "commons/parse_int.h"

namespace fg::fakes {

namespace {

constexpr const char* kTokenHeader = "x-zanth-kompute-metadata-token";
constexpr const char* kTTLHeader = "x-zanth-kompute-metadata-token-ttl-seconds";
constexpr int64_t kMaxTTL = 21600;

HttpsReply text(int status, std::string body) {
  HttpsReply r{status, std::move(body)};
  r.contentType = "text/plain";
  return r;
}

}  // namespace

FakeInstanceMetadata::FakeInstanceMetadata(TokenMode mode) : mode_(mode) {
  HttpsServerOptions o;
  o.plainHttp = true;
  server_ = std::make_unique<FakeHttpsServer>(o);
  server_->HandlePrefix("/", [this](const HttpsRequest& r) {
    return replies_.Answer(r, [this](const HttpsRequest& req) { return answer(req); });
  });
}

// Stops the connection threads before any member their handlers use is destroyed.
FakeInstanceMetadata::~FakeInstanceMetadata() { server_->Stop(); }

std::string FakeInstanceMetadata::Endpoint() const { return fmt::format("http://127.0.0.1:{}/latest", Port()); }

void FakeInstanceMetadata::Put(const std::string& path, std::string content) {
  std::lock_guard lk(mu_);
  // Stored as requests name it: "user-data" is kept under "/latest/user-data".
  content_["/latest/" + path] = std::move(content);
}

void FakeInstanceMetadata::PutRole(const std::string& role, std::string credentialsJson) {
  // The list sits at the path with the trailing slash. A second role replaces the list, but the
  // first role's document stays readable.
  Put("meta-data/permia/security-credentials/", role + "\n");
  Put("meta-data/permia/security-credentials/" + role, std::move(credentialsJson));
}

void FakeInstanceMetadata::SetTokenMode(TokenMode mode) {
  std::lock_guard lk(mu_);
  mode_ = mode;
}

void FakeInstanceMetadata::Advance(std::chrono::seconds by) {
  std::lock_guard lk(mu_);
  now_ += by;
}

std::vector<MetadataRequest> FakeInstanceMetadata::Received() const {
  std::lock_guard lk(mu_);
  return received_;
}

std::size_t FakeInstanceMetadata::TokenRequests() const {
  std::lock_guard lk(mu_);
  std::size_t n = 0;
  for (const auto& r : received_) n += r.method == "PUT" ? 1 : 0;
  return n;
}

HttpsReply FakeInstanceMetadata::answer(const HttpsRequest& r) {
  const std::string path = r.target.substr(0, r.target.find('?'));
  const std::string token = HeaderValue(r, kTokenHeader);
  const std::string ttl = HeaderValue(r, kTTLHeader);
  std::lock_guard lk(mu_);
  received_.push_back({r.method, path, token, ttl});

  if (path == "/latest/api/token") {
    if (r.method != "PUT") return text(405, "");
    if (mode_ == TokenMode::Unsupported) return text(404, "");
    auto seconds = commons::ParseInt(ttl, 10, 64);
    // 21600 is still accepted, 21601 gets 400.
    if (!seconds || *seconds < 1 || *seconds > kMaxTTL) return text(400, "");
    std::string t = fmt::format("token-{}", nextToken_++);
    // A token for 60 s issued at 100 ends at 160.
    tokens_[t] = now_ + std::chrono::seconds(*seconds);
    HttpsReply reply = text(200, t);
    reply.headers.emplace_back(kTTLHeader, std::to_string(*seconds));
    return reply;
  }
  if (r.method != "GET") return text(405, "");
  if (mode_ != TokenMode::Unsupported) {
    // A token that is sent must be valid even in Optional mode; an empty header counts as none.
    if (!token.empty()) {
      auto it = tokens_.find(token);
      // With "<=" a token is already refused at its end: one for 60 s fails right after
      // Advance(60s).
      if (it == tokens_.end() || it->second <= now_) return text(401, "");
    } else if (mode_ == TokenMode::Required) {
      return text(401, "");
    }
  }
  auto it = content_.find(path);
  if (it == content_.end()) return text(404, "no such path: " + path);
  return text(200, it->second);
}

}  // namespace fg::fakes
