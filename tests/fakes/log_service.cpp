#include "fakes/log_service.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace fg::fakes {

namespace {

using Json = nlohmann::json;

HttpsReply Ok(const Json& body) {
  return HttpsReply{.status = 200, .body = body.dump(), .contentType = "application/x-zthn-json-1.1"};
}

std::string Text(const Json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

HttpsReply LogFault::Error(const std::string& code, const std::string& message, int status) {
  return HttpsReply{.status = status,
                    .body = Json{{"__type", code}, {"message", message}}.dump(),
                    .contentType = "application/x-zthn-json-1.1"};
}

HttpsReply LogFault::Throttled() { return Error("ThrottlingException", "Rate exceeded"); }

HttpsReply LogFault::ExpiredToken() {
  return Error("ExpiredTokenException", "The security token included in the request is expired", 403);
}

FakeLogService::FakeLogService(FakeHttpsServer& server) {
  server.Handle("/", [this](const HttpsRequest& r) {
    {
      std::lock_guard lock(mu_);
      const auto q = r.target.find('?');
      received_.push_back(LogRequest{r.method, r.target.substr(0, q),
                                     q == std::string::npos ? std::string() : r.target.substr(q + 1), r.headers,
                                     r.body});
    }
    return replies_.Answer(r, [this](const HttpsRequest& req) { return answer(req); });
  });
}

std::vector<LogRequest> FakeLogService::Received() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::vector<std::string> FakeLogService::Messages(const std::string& group, const std::string& stream) const {
  std::lock_guard lock(mu_);
  auto g = groups_.find(group);
  if (g == groups_.end()) return {};
  auto s = g->second.find(stream);
  return s == g->second.end() ? std::vector<std::string>{} : s->second.messages;
}

HttpsReply FakeLogService::answer(const HttpsRequest& r) {
  const std::string target = HeaderValue(r, "X-Zth-Target");
  if (r.method != "POST" || !target.starts_with(kLogTargetPrefix))
    return LogFault::Error("UnknownOperationException", "no operation named in the request");
  const std::string op = target.substr(std::string_view(kLogTargetPrefix).size());
  Json in = Json::parse(r.body, nullptr, false);
  if (!in.is_object()) return LogFault::Error("SerializationException", "the body is not a JSON object");
  const std::string group = Text(in, "logGroupName");
  const std::string stream = Text(in, "logStreamName");

  std::lock_guard lock(mu_);
  if (op == "CreateLogGroup") {
    if (groups_.contains(group)) return LogFault::Error("ResourceAlreadyExistsException", "The specified log group already exists");
    groups_[group];
    return Ok(Json::object());
  }
  auto g = groups_.find(group);
  if (op == "CreateLogStream" || op == "DescribeLogStreams" || op == "PutLogEvents") {
    if (g == groups_.end()) return LogFault::Error("ResourceNotFoundException", "The specified log group does not exist.");
  }
  if (op == "CreateLogStream") {
    if (g->second.contains(stream))
      return LogFault::Error("ResourceAlreadyExistsException", "The specified log stream already exists");
    g->second[stream];
    return Ok(Json::object());
  }
  if (op == "DescribeLogStreams") {
    const std::string prefix = Text(in, "logStreamNamePrefix");
    Json list = Json::array();
    for (const auto& [name, s] : g->second) {
      if (!name.starts_with(prefix)) continue;
      Json one{{"logStreamName", name}, {"storedBytes", s.storedBytes}};
      if (!s.token.empty()) one["uploadSequenceToken"] = s.token;
      list.push_back(std::move(one));
    }
    return Ok(Json{{"logStreams", list}});
  }
  if (op == "PutLogEvents") {
    auto s = g->second.find(stream);
    if (s == g->second.end()) return LogFault::Error("ResourceNotFoundException", "The specified log stream does not exist.");
    const std::string given = Text(in, "sequenceToken");
    if (given != s->second.token) {
      HttpsReply bad = LogFault::Error(
          "InvalidSequenceTokenException",
          fmt::format("The given sequenceToken is invalid. The next expected sequenceToken is: {}",
                      s->second.token.empty() ? "null" : s->second.token));
      Json body = Json::parse(bad.body);
      if (!s->second.token.empty()) body["expectedSequenceToken"] = s->second.token;
      bad.body = body.dump();
      return bad;
    }
    auto events = in.find("logEvents");
    if (events == in.end() || !events->is_array() || events->empty())
      return LogFault::Error("InvalidParameterException", "logEvents is empty");
    for (const auto& e : *events) {
      const std::string m = Text(e, "message");
      s->second.storedBytes += static_cast<long>(m.size());
      s->second.messages.push_back(m);
    }
    // Numbered per stream: the n-th put on any stream is answered with the same token.
    s->second.token = fmt::format("{:056}", ++s->second.puts);
    return Ok(Json{{"nextSequenceToken", s->second.token}});
  }
  return LogFault::Error("UnknownOperationException", "unknown operation " + op);
}

}  // namespace fg::fakes
