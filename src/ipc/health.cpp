#include "ipc/health.h"

#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "commons/base64.h"
#include "commons/json.h"
#include "commons/json_writer.h"
#include "commons/timefmt.h"
#include "logging/logging.h"

namespace fg::ipc {

namespace {

constexpr std::string_view kHealthWorkersTarget = "/2016-11-01/health/workers";

logging::Logger& runtimeLog() { return logging::GetLogger("runtime"); }

// Lays compact JSON out with one indent per level, a line break after every element and a
// blank after every colon; empty objects and lists stay "{}" and "[]".
std::string indentJson(std::string_view compact, std::string_view indent) {
  std::string out;
  out.reserve(compact.size() * 2);
  int depth = 0;
  bool inString = false, escaped = false, openPending = false;
  auto newline = [&] {
    out.push_back('\n');
    for (int i = 0; i < depth; ++i) out.append(indent);
  };
  for (char c : compact) {
    if (inString) {
      out.push_back(c);
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (openPending && c != '}' && c != ']') {
      openPending = false;
      newline();
    }
    switch (c) {
      case '"':
        inString = true;
        out.push_back(c);
        break;
      case '{':
      case '[':
        out.push_back(c);
        openPending = true;
        ++depth;
        break;
      case '}':
      case ']':
        --depth;
        if (openPending) {
          openPending = false;
        } else {
          newline();
        }
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline();
        break;
      case ':':
        out.append(": ");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

void writeWorker(commons::JsonWriter& w, const WorkerInfo& info) {
  w.BeginObject()
      .Member("FuncZrn", info.FuncZrn)
      .Member("WorkerId", info.WorkerId)
      .Member("ProcessId", info.ProcessId)
      .Member("WorkerState", info.WorkerState)
      .EndObject();
}

// A list with members as a JSON list; without members as null when emptyIsNull.
template <class T, class F>
void writeList(commons::JsonWriter& w, const std::vector<T>& items, bool emptyIsNull, F&& writeOne) {
  if (items.empty() && emptyIsNull) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& item : items) writeOne(w, item);
  w.EndArray();
}

void writeWorkers(commons::JsonWriter& w, const std::vector<WorkerInfo>& workers, bool emptyIsNull) {
  writeList(w, workers, emptyIsNull, writeWorker);
}

void writeStrings(commons::JsonWriter& w, const std::vector<std::string>& items, bool emptyIsNull) {
  writeList(w, items, emptyIsNull, [](commons::JsonWriter& w, const std::string& s) { w.String(s); });
}

void writeWorkItem(commons::JsonWriter& w, const WorkItem& item) {
  w.BeginObject()
      .Member("SourceId", item.SourceId)
      .Member("TargetId", item.TargetId)
      .Member("FuncZrn", item.FuncZrn)
      .Member("Invoker", item.Invoker)
      .Member("Input", commons::Base64Encode(item.Input))
      .Member("InvocationId", item.InvocationId)
      .Member("InvocationType", item.InvocationType)
      .Member("ClientContext", item.ClientContext);
  w.Key("FunctionConfig");
  if (item.FunctionConfig) {
    w.BeginObject()
        .Member("FunctionZrn", item.FunctionConfig->FunctionZrn)
        .Member("Priority", static_cast<int64_t>(item.FunctionConfig->Priority))
        .Member("Pinned", item.FunctionConfig->Pinned)
        .Member("Timeout", item.FunctionConfig->Timeout)
        .EndObject();
  } else {
    w.Null();
  }
  w.Member("CreatedTime", commons::FormatRfc3339Nano(item.CreatedTime));
  // A timer has nothing to show but that it runs: an empty object while a worker holds the item.
  w.Key("Timer");
  if (item.Timer) {
    w.BeginObject().EndObject();
  } else {
    w.Null();
  }
  w.EndObject();
}

// Writes the finished document, or the 500 reply when it could not be made.
void toJson(commons::JsonWriter& w, std::string_view what, std::string_view listingName, HttpResponse& response) {
  auto doc = w.Finish();
  if (!doc) {
    runtimeLog().Errorf(fmt::format("Failed to marshal JSON response for {} requests: {}", what, listingName),
                        logging::NamedErrorString("errorString", doc.error()));
    WritePlainText(response, 500, fmt::format("Failed to marshall {} : {}", listingName, doc.error().Message()));
    return;
  }
  response.Status = 200;
  response.Body = indentJson(*doc, "\t");
}

Result<FilterRequest> decodeFilterRequest(std::string_view body) {
  auto doc = commons::json::Parse(body);
  if (!doc) return Fail(doc.error());
  if (!doc->IsNullOrAbsent() && !doc->IsObject()) {
    return Failf("cannot read a JSON {} as a worker filter", doc->TypeName());
  }
  FilterRequest req;
  auto items = doc->Get("FuncZrns").Items();
  if (!items) return Fail(items.error());
  for (const auto& item : *items) {
    auto zrn = item.As<std::string>();
    if (!zrn) return Fail(zrn.error());
    req.FuncZrns.push_back(std::move(*zrn));
  }
  return req;
}

}  // namespace

// --- HealthHandler --------------------------------------------------------------------------

HealthHandler::HealthHandler(std::shared_ptr<WorkerListing> workerManager) : workerManager_(std::move(workerManager)) {}

bool HealthHandler::checkTarget(const HttpRequest& request, HttpResponse& response) {
  if (request.Target == kHealthWorkersTarget) return true;
  if (auto dropped = unsupportedLog_.Admit()) {
    runtimeLog().Errorf("Unsupported URI for health requests.", logging::String("uri", request.Target),
                        logging::Uint("suppressed", *dropped));
  }
  response.Status = 400;
  return false;
}

std::optional<HttpAdmission> HealthHandler::Admit(HttpRequest& request, HttpResponse& response) {
  if (request.Target != kHealthWorkersTarget) {
    runtimeLog().Debugf("Serving health requests.");
    checkTarget(request, response);
    return std::nullopt;
  }
  return HttpHandler::Admit(request, response);
}

void HealthHandler::ServeHTTP(HttpRequest& request, HttpResponse& response) {
  auto& log = runtimeLog();
  log.Debugf("Serving health requests.");
  if (!checkTarget(request, response)) return;
  if (request.Method == "GET") {
    listAllWorkers(response);
  } else if (request.Method == "POST") {
    if (request.BodyError) {
      log.Debugf("HealthHandler error", logging::NamedErrorString("errorString", request.BodyError));
      WritePlainText(response, 400, "Error reading request");
      return;
    }
    listFilteredWorkers(request.Body, response);
  }
}

void HealthHandler::listAllWorkers(HttpResponse& response) {
  commons::JsonWriter w;
  writeWorkers(w, workerManager_->ListWorkers(), false);
  toJson(w, "health", "workers", response);
}

void HealthHandler::listFilteredWorkers(const std::string& body, HttpResponse& response) {
  auto& log = runtimeLog();
  auto req = decodeFilterRequest(body);
  if (!req || req->FuncZrns.empty()) {
    log.Debugf("Invalid health request error",
               logging::NamedErrorString("errorString", req ? nullptr : &req.error()));
    WritePlainText(response, 400, "Invalid request");
    return;
  }
  auto workers = workerManager_->ListWorkers();
  if (workers.size() < req->FuncZrns.size()) {
    log.Debugf("Health request exceeds max number of workers", logging::NamedErrorString("errorString", nullptr));
    WritePlainText(response, 400, "Request exceeds max number of workers");
    return;
  }

  std::unordered_map<std::string_view, bool> found;
  for (const auto& zrn : req->FuncZrns) found.emplace(zrn, false);
  FilterResponse answer;
  for (auto& worker : workers) {
    auto it = found.find(worker.FuncZrn);
    if (it == found.end()) continue;
    it->second = true;
    answer.Workers.push_back(std::move(worker));
  }
  // Request order, each once, so the answer does not depend on hashing.
  std::unordered_set<std::string_view> listed;
  for (const auto& zrn : req->FuncZrns) {
    if (!found[zrn] && listed.insert(zrn).second) answer.InvalidZrns.push_back(zrn);
  }

  commons::JsonWriter w;
  w.BeginObject().Key("Workers");
  writeWorkers(w, answer.Workers, true);
  w.Key("InvalidZrns");
  writeStrings(w, answer.InvalidZrns, true);
  w.EndObject();
  toJson(w, "health", "filter response", response);
}

// --- DiagnosticHandler ----------------------------------------------------------------------

DiagnosticHandler::DiagnosticHandler(std::shared_ptr<WorkerListing> workerManager,
                                     std::shared_ptr<WorkManager> workManager)
    : workerManager_(std::move(workerManager)), workManager_(std::move(workManager)) {}

void DiagnosticHandler::ServeHTTP(HttpRequest& request, HttpResponse& response) {
  auto& log = runtimeLog();
  log.Debugf("Serving diagnostic requests.");
  constexpr std::string_view prefix = "/2016-11-01/diagnostic/";
  const std::string_view listing =
      std::string_view(request.Target).starts_with(prefix) ? std::string_view(request.Target).substr(prefix.size())
                                                           : std::string_view();
  if (listing != "works" && listing != "workers" && listing != "freeworkers" && listing != "freelru") {
    log.Errorf("Unsupported URI for diagnostic requests.", logging::String("uri", request.Target));
    response.Status = 400;
    return;
  }
  if (request.Method != "GET") return;

  commons::JsonWriter w;
  if (listing == "works") {
    writeList(w, workManager_->ListWorks(), false, writeWorkItem);
  } else if (listing == "workers") {
    writeWorkers(w, workerManager_->ListWorkers(), false);
  } else if (listing == "freeworkers") {
    writeWorkers(w, workerManager_->ListZrnToFreeWorkers(), false);
  } else {
    writeStrings(w, workerManager_->ListFreeLRU(), false);
  }
  toJson(w, "diagnostic", listing, response);
}

}  // namespace fg::ipc
