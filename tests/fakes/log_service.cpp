/*
 * Answers a log service's JSON operations from groups and streams kept in memory. Each request is
 * recorded, then offered to the interceptor, then to the scripted replies, and reaches answer()
 * only when neither replies in its place, so a faulted request can appear in Received() without
 * changing groups_. mu_ guards the records, the interceptor, the groups and the stream directory,
 * and is released between those steps. A put needs its group and stream created first, and must
 * carry the token returned by the stream's last put.
 */
#include "fakes/log_service.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace fg::fakes {

namespace {

using Json = nlohmann::json;

HttpsReply Ok(const Json& body) {
  return HttpsReply{.status = 200, .body = body.dump(), .contentType = "application/x-zthn-json-1.1"};
}

// A missing key and a value that is not a string both read as empty, so callers cannot tell them
// from "". A null sequenceToken therefore matches the empty token of a stream without puts.
std::string Text(const Json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The service's limits on one batch, counted as it counts them: each event's message bytes plus
// kEventOverhead.
constexpr std::size_t kEventOverhead = 26;
constexpr std::size_t kMaxBatchBytes = 1048576;
constexpr std::size_t kMaxBatchEvents = 10000;
constexpr std::size_t kMaxEventBytes = 262144;

// Returns the first fault found, or nullopt when the batch may be stored. answer() calls it before
// storing anything, so a refused batch leaves no part behind. The total is judged after the loop,
// so a batch both out of order and too large is refused for its order.
std::optional<HttpsReply> BatchFault(const Json& events) {
  if (events.size() > kMaxBatchEvents)
    return LogFault::Error("InvalidParameterException",
                           fmt::format("{} log events exceed the limit of {} per batch", events.size(), kMaxBatchEvents));
  std::size_t total = 0;
  long long last = 0;
  bool first = true;
  for (const auto& e : events) {
    if (!e.is_object()) return LogFault::Error("InvalidParameterException", "a log event is not an object");
    // An event without a message still costs 26 bytes, and the longest message that passes has
    // 262144 - 26 = 262118 bytes.
    const std::size_t size = Text(e, "message").size() + kEventOverhead;
    if (size > kMaxEventBytes)
      return LogFault::Error("InvalidParameterException",
                             fmt::format("Log event too large: {} bytes exceeds limit of {}", size, kMaxEventBytes));
    total += size;
    auto ts = e.find("timestamp");
    const long long at = ts != e.end() && ts->is_number_integer() ? ts->get<long long>() : 0;
    // The first event has no predecessor, and without the flag a negative timestamp there would be
    // compared with the initial 0. Equal times pass: 5, 5, 7 is accepted and 5, 4 is not. An event
    // without an integer timestamp counts as time 0.
    if (!first && at < last)
      return LogFault::Error("InvalidParameterException",
                             "Log events in a single PutLogEvents request must be in chronological order.");
    first = false;
    last = at;
  }
  // Four events of 262144 counted bytes make exactly 1048576 and pass; a fifth, even with an empty
  // message, adds 26 and fails.
  if (total > kMaxBatchBytes)
    return LogFault::Error("InvalidParameterException",
                           fmt::format("Upload too large: {} bytes exceeds limit of {}", total, kMaxBatchBytes));
  return std::nullopt;
}

// A name as one path element: nothing but [A-Za-z0-9._-], never "." or "..".
std::string PathElement(std::string_view name) {
  std::string out;
  // The cast is needed because isalnum is undefined for negative char values. Replacement goes
  // byte by byte, so a character of two UTF-8 bytes becomes two underscores.
  for (char c : name) out += (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-') ? c : '_';
  // The prefix turns "" into "_" and ".." into "_..", so an element can neither vanish from the
  // path nor climb out of the directory.
  if (out.empty() || out == "." || out == "..") out = "_" + out;
  return out;
}

// Each "/" in the group opens a subdirectory and empty parts are skipped, so group "/app//web"
// with stream "a/b" gives "<dir>/app/web/a-b.log".
std::ofstream streamFile(const std::string& dir, const std::string& group, const std::string& stream) {
  std::filesystem::path path(dir);
  for (size_t start = 0; start <= group.size();) {
    // The clamp makes the last part end at size(), after which start is size() + 1 and the loop
    // stops. With npos left as it is, slash + 1 would wrap to 0 and the loop would start over.
    const size_t slash = std::min(group.find('/', start), group.size());
    if (slash > start) path /= PathElement(std::string_view(group).substr(start, slash - start));
    start = slash + 1;
  }
  std::string name = stream;
  // This comes before PathElement, which would otherwise turn the slashes into "_" instead of "-".
  std::replace(name.begin(), name.end(), '/', '-');
  std::error_code ec;
  // The error_code overload reports failure without throwing. If the directory is missing, the
  // open below fails and the put is still accepted, just not written to a file. Append mode keeps
  // earlier batches, as the file is reopened for each put.
  std::filesystem::create_directories(path, ec);
  return std::ofstream(path / (PathElement(name) + ".log"), std::ios::app | std::ios::binary);
}

}  // namespace

// Messages stored earlier are not written out afterwards. An empty dir turns the writing off.
void FakeLogService::WriteStreamsTo(std::string dir) {
  std::lock_guard lock(mu_);
  streamDir_ = std::move(dir);
}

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
    Interceptor intercept;
    {
      std::lock_guard lock(mu_);
      // The interceptor is copied under the lock and called without it, so it may block, or call
      // Received() or Intercept(), without a deadlock on mu_. A change made while it runs applies
      // to later requests.
      intercept = intercept_;
    }
    if (intercept) {
      // Returning here leaves the scripted replies untouched, so they wait for the next request
      // that the interceptor lets through.
      if (auto reply = intercept(r)) return *reply;
    }
    return replies_.Answer(r, [this](const HttpsRequest& req) { return answer(req); });
  });
}

void FakeLogService::Intercept(Interceptor f) {
  std::lock_guard lock(mu_);
  intercept_ = std::move(f);
}

std::vector<LogRequest> FakeLogService::Received() const {
  std::lock_guard lock(mu_);
  return received_;
}

// An unknown group or stream gives an empty list, the same as a stream without puts.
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
  // With exceptions turned off, malformed JSON gives a discarded value, which is not an object, so
  // it gets the same reply as an array or a bare number.
  Json in = Json::parse(r.body, nullptr, false);
  if (!in.is_object()) return LogFault::Error("SerializationException", "the body is not a JSON object");
  const std::string group = Text(in, "logGroupName");
  const std::string stream = Text(in, "logStreamName");

  // Held to the end of the operation, so that checking a token and storing its batch are one step
  // for concurrent puts.
  std::lock_guard lock(mu_);
  if (op == "CreateLogGroup") {
    if (groups_.contains(group)) return LogFault::Error("ResourceAlreadyExistsException", "The specified log group already exists");
    groups_[group];
    return Ok(Json::object());
  }
  // g may be end() here; the three operations that dereference it are checked just below.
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
    // Pages of "limit" streams (50 by default) in name order; the token names the stream the next
    // page starts at.
    const std::string from = Text(in, "nextToken");
    const auto limit = in.contains("limit") && in["limit"].is_number_integer() ? in["limit"].get<long>() : 50L;
    if (limit < 1 || limit > 50) return LogFault::Error("InvalidParameterException", "limit must be within 1 and 50");
    Json list = Json::array();
    Json out = Json::object();
    // lower_bound lets a token that names no existing stream start at the next name in order. With
    // streams a, b, c and a limit of 2, the first page lists a and b with token c, and the next
    // starts at c.
    for (auto it = from.empty() ? g->second.begin() : g->second.lower_bound(from); it != g->second.end(); ++it) {
      const auto& [name, s] = *it;
      if (!name.starts_with(prefix)) continue;
      // Tested only once a further matching stream turns up, so a full last page carries no token.
      if (static_cast<long>(list.size()) == limit) {
        out["nextToken"] = name;
        break;
      }
      Json one{{"logStreamName", name}, {"storedBytes", s.storedBytes}};
      if (!s.token.empty()) one["uploadSequenceToken"] = s.token;
      list.push_back(std::move(one));
    }
    out["logStreams"] = list;
    return Ok(out);
  }
  if (op == "PutLogEvents") {
    auto s = g->second.find(stream);
    if (s == g->second.end()) return LogFault::Error("ResourceNotFoundException", "The specified log stream does not exist.");
    auto events = in.find("logEvents");
    if (events == in.end() || !events->is_array() || events->empty())
      return LogFault::Error("InvalidParameterException", "logEvents is empty");
    if (auto bad = BatchFault(*events)) return *bad;
    const std::string given = Text(in, "sequenceToken");
    // The batch just accepted, sent again with the token it was sent with: already taken.
    if (given != s->second.token && s->second.puts > 0 && given == s->second.previousToken &&
        events->dump() == s->second.lastBatch) {
      HttpsReply again = LogFault::Error("DataAlreadyAcceptedException",
                                         fmt::format("The given batch of log events has already been accepted. The "
                                                     "next batch can be sent with sequenceToken: {}",
                                                     s->second.token));
      Json body = Json::parse(again.body);
      body["expectedSequenceToken"] = s->second.token;
      again.body = body.dump();
      return again;
    }
    // A stream without puts expects an empty token; its refusal says "null" and leaves
    // expectedSequenceToken out.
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
    std::ofstream file;
    // With no directory set the file is never opened and writes to it go nowhere.
    if (!streamDir_.empty()) file = streamFile(streamDir_, group, stream);
    for (const auto& e : *events) {
      const std::string m = Text(e, "message");
      s->second.storedBytes += static_cast<long>(m.size());
      s->second.messages.push_back(m);
      // Messages are written back to back, so the only line breaks in the file are those in the
      // messages themselves.
      if (file) file << m;
    }
    // The old token must be saved before it is replaced below, as recognising a repeated batch
    // depends on it.
    s->second.previousToken = s->second.token;
    s->second.lastBatch = events->dump();
    // Numbered per stream: the n-th put on any stream is answered with the same token.
    s->second.token = fmt::format("{:056}", ++s->second.puts);
    return Ok(Json{{"nextSequenceToken", s->second.token}});
  }
  return LogFault::Error("UnknownOperationException", "unknown operation " + op);
}

}  // namespace fg::fakes
