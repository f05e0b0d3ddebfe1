/*
 * Answers HTTP health and diagnostic requests with JSON listings of workers and work items. The
 * constant field tables near the top decide which members appear in an answer and under what
 * names. A handler checks the target and method, asks the worker listing or the work manager for
 * its current contents, writes them through a JsonWriter, and hands the result to toJson, which
 * fills in either the 200 body or a 500 text. Between requests the handlers keep just their shared
 * collaborators and a limiter for repeated log lines.
 */
#include "ipc/health.h"

#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "commons/base64.h"
#include "commons/json_record.h"
#include "commons/timefmt.h"
#include "commons/name_table.h"
#include "httproutes/shown.h"
#include "ipc/logger.h"
#include "logging/logging.h"
#include "logging/repeat_limiter.h"

namespace fg::ipc {

using httproutes::HttpAdmission;
using httproutes::HttpHandler;
using httproutes::HttpRequest;
using httproutes::HttpResponse;
using httproutes::WritePlainText;

namespace {

constexpr std::string_view kHealthWorkersTarget = "/2016-11-01/health/workers";

using commons::Field;
using commons::JsonCodec;
using commons::JsonField;
using commons::JsonRecord;
using commons::JsonWriter;
using commons::kJsonNullWhenEmpty;

// Every answer is laid out with one tab per level.
constexpr std::string_view kIndent = "\t";

// The health answers and two of the diagnostic listings share this table, so a field added or
// renamed here changes them all.
constexpr JsonField kWorkerFields[] = {
    Field<&WorkerInfo::FuncZrn>("FuncZrn"),
    Field<&WorkerInfo::WorkerId>("WorkerId"),
    Field<&WorkerInfo::ProcessId>("ProcessId"),
    Field<&WorkerInfo::WorkerState>("WorkerState"),
};
constexpr JsonRecord<WorkerInfo> kWorker{kWorkerFields};

constexpr JsonField kFilterRequestFields[] = {Field<&FilterRequest::FuncZrns>("FuncZrns")};
constexpr JsonRecord<FilterRequest> kFilterRequest{kFilterRequestFields, "cannot read a JSON {type} as a worker filter"};

// A list without entries is written as null rather than as an empty array, so when every requested
// name has a worker, InvalidZrns is null.
constexpr JsonField kFilterResponseFields[] = {
    Field<&FilterResponse::Workers>("Workers", kWorker, kJsonNullWhenEmpty),
    Field<&FilterResponse::InvalidZrns>("InvalidZrns", kJsonNullWhenEmpty),
};
constexpr JsonRecord<FilterResponse> kFilterResponse{kFilterResponseFields};

// What a work item shows of its function's configuration.
constexpr JsonField kItemConfigFields[] = {
    Field<&registry::FunctionConfig::FunctionZrn>("FunctionZrn"),
    Field<&registry::FunctionConfig::Priority>("Priority"),
    Field<&registry::FunctionConfig::Pinned>("Pinned"),
    Field<&registry::FunctionConfig::Timeout>("Timeout"),
};
constexpr JsonRecord<registry::FunctionConfig> kItemConfig{kItemConfigFields};

// Work items are only written: their codecs have no reader.
Status writeBase64(JsonWriter& w, const void* member) {
  // The input may hold arbitrary bytes, which a JSON string cannot carry as they are. The cast
  // from void* is unchecked, so this codec may be paired with std::string members alone.
  w.String(commons::Base64Encode(*static_cast<const std::string*>(member)));
  return Ok();
}

Status writeTime(JsonWriter& w, const void* member) {
  w.String(commons::FormatRfc3339Nano(*static_cast<const commons::WallTime*>(member)));
  return Ok();
}

// A timer has nothing to show but that it runs: an empty object while a worker holds the item.
Status writeTimer(JsonWriter& w, const void* member) {
  if (*static_cast<const std::shared_ptr<commons::Timer>*>(member)) {
    w.BeginObject().EndObject();
  } else {
    w.Null();
  }
  return Ok();
}

// The codecs take an untyped member pointer, so the pairing in kWorkItemFields has to match the
// type that the write function casts to. The compiler cannot catch a mismatch through void*.
constexpr JsonCodec kBase64{nullptr, writeBase64};
constexpr JsonCodec kTimeCodec{nullptr, writeTime};
constexpr JsonCodec kTimerCodec{nullptr, writeTimer};

// FunctionConfig goes through the narrower kItemConfig, so a work item shows four members of the
// configuration and not the whole of it.
constexpr JsonField kWorkItemFields[] = {
    Field<&WorkItem::SourceId>("SourceId"),
    Field<&WorkItem::TargetId>("TargetId"),
    Field<&WorkItem::FuncZrn>("FuncZrn"),
    Field<&WorkItem::Invoker>("Invoker"),
    Field<&WorkItem::Input>("Input", kBase64),
    Field<&WorkItem::InvocationId>("InvocationId"),
    Field<&WorkItem::InvocationType>("InvocationType"),
    Field<&WorkItem::ClientContext>("ClientContext"),
    Field<&WorkItem::FunctionConfig>("FunctionConfig", kItemConfig),
    Field<&WorkItem::CreatedTime>("CreatedTime", kTimeCodec),
    Field<&WorkItem::Timer>("Timer", kTimerCodec),
};
constexpr JsonRecord<WorkItem> kWorkItem{kWorkItemFields};

// Reports no status of its own. A caller learns of a failure when toJson finishes the writer.
void writeStrings(JsonWriter& w, const std::vector<std::string>& items) {
  w.BeginArray();
  for (const auto& s : items) w.String(s);
  w.EndArray();
}

// Writes the finished document, or the 500 reply when it could not be made.
void toJson(JsonWriter& w, const Status& written, std::string_view what, std::string_view listingName,
            HttpResponse& response) {
  // A failed write keeps its own error and the writer is not finished. After a good write, Finish
  // can still fail, and both cases end in the same 500 branch.
  auto doc = written ? w.Finish() : Result<std::string>(Fail(written.error()));
  if (!doc) {
    logger().Errorf(fmt::format("Failed to marshal JSON response for {} requests: {}", what, listingName),
                        logging::NamedErrorString("errorString", doc.error()));
    WritePlainText(response, 500, fmt::format("Failed to marshall {} : {}", listingName, doc.error().Message()));
    return;
  }
  response.Status = 200;
  response.Body = std::move(*doc);
}

Result<FilterRequest> decodeFilterRequest(std::string_view body) { return commons::ParseJson(body, kFilterRequest); }

class HealthHandler final : public HttpHandler {
 public:
  explicit HealthHandler(std::shared_ptr<WorkerListing> workerManager);
  std::optional<HttpAdmission> Admit(HttpRequest& request, HttpResponse& response) override;
  void ServeHTTP(HttpRequest& request, HttpResponse& response) override;

 private:
  // False, with the 400 answer in response, for a target other than the workers listing.
  bool checkTarget(const HttpRequest& request, HttpResponse& response);
  void listAllWorkers(HttpResponse& response);
  void listFilteredWorkers(const std::string& body, HttpResponse& response);

  std::shared_ptr<WorkerListing> workerManager_;
  // Lives as long as the handler, so repeats are counted across requests and not within one.
  logging::RepeatLimiter unsupportedLog_;
};

class DiagnosticHandler final : public HttpHandler {
 public:
  DiagnosticHandler(std::shared_ptr<WorkerListing> workerManager, std::shared_ptr<WorkManager> workManager);
  void ServeHTTP(HttpRequest& request, HttpResponse& response) override;

 private:
  std::shared_ptr<WorkerListing> workerManager_;
  std::shared_ptr<WorkManager> workManager_;
  logging::RepeatLimiter unsupportedLog_;  // a caller may repeat a bad URI at will
};

}  // namespace

// --- HealthHandler --------------------------------------------------------------------------

HealthHandler::HealthHandler(std::shared_ptr<WorkerListing> workerManager) : workerManager_(std::move(workerManager)) {}

bool HealthHandler::checkTarget(const HttpRequest& request, HttpResponse& response) {
  if (request.Target == kHealthWorkersTarget) return true;
  // An empty result means this log line is held back; otherwise it holds the number dropped,
  // logged as "suppressed". The 400 status is set in both cases.
  if (auto dropped = unsupportedLog_.Admit()) {
    logger().Errorf("Unsupported URI for health requests.",
                    logging::String("uri", request.Target.Shown()),
                    logging::Uint("suppressed", *dropped));
  }
  response.Status = 400;
  return false;
}

// Refuses a wrong target before the base class's admission runs. An empty return means the
// response already holds the answer.
std::optional<HttpAdmission> HealthHandler::Admit(HttpRequest& request, HttpResponse& response) {
  if (request.Target != kHealthWorkersTarget) {
    logger().Debugf("Serving health requests.");
    // Called for its effects, the log line and the 400. Its result is known to be false here,
    // because the comparison above has just failed.
    checkTarget(request, response);
    return std::nullopt;
  }
  return HttpHandler::Admit(request, response);
}

void HealthHandler::ServeHTTP(HttpRequest& request, HttpResponse& response) {
  auto& log = logger();
  log.Debugf("Serving health requests.");
  if (!checkTarget(request, response)) return;
  // A method other than GET or POST matches neither branch and leaves the response as it was
  // passed in.
  if (request.Method == "GET") {
    listAllWorkers(response);
  } else if (request.Method == "POST") {
    // Tested before the body is used, so a body that failed to arrive whole is not parsed as a
    // filter.
    if (request.BodyError) {
      log.Debugf("HealthHandler error", logging::NamedErrorString("errorString", request.BodyError));
      WritePlainText(response, 400, "Error reading request");
      return;
    }
    listFilteredWorkers(request.Body, response);
  }
}

void HealthHandler::listAllWorkers(HttpResponse& response) {
  JsonWriter w(kIndent);
  const Status st = commons::WriteJson(w, kWorker, workerManager_->ListWorkers());
  toJson(w, st, "health", "workers", response);
}

void HealthHandler::listFilteredWorkers(const std::string& body, HttpResponse& response) {
  auto& log = logger();
  auto req = decodeFilterRequest(body);
  // An unreadable body and an empty name list get the same answer. The second has no error object,
  // hence the null pointer in the log call.
  if (!req || req->FuncZrns.empty()) {
    log.Debugf("Invalid health request error",
               logging::NamedErrorString("errorString", req ? nullptr : &req.error()));
    WritePlainText(response, 400, "Invalid request");
    return;
  }
  // Taken once, so the size check and the matching below work on the same list.
  auto workers = workerManager_->ListWorkers();
  // Counts names as sent, repeats included: with two workers, three names are refused even if two
  // of them are equal. With no workers, any non-empty list is refused.
  if (workers.size() < req->FuncZrns.size()) {
    log.Debugf("Health request exceeds max number of workers", logging::NamedErrorString("errorString", nullptr));
    WritePlainText(response, 400, "Request exceeds max number of workers");
    return;
  }

  // The names come from the request.
  std::unordered_map<std::string_view, bool, commons::NameHasher> found;
  // The keys are views into the strings of req, which must stay unchanged while found is in use. A
  // repeated name is ignored by emplace.
  for (const auto& zrn : req->FuncZrns) found.emplace(zrn, false);
  FilterResponse answer;
  for (auto& worker : workers) {
    auto it = found.find(worker.FuncZrn);
    if (it == found.end()) continue;
    // Several workers may run the same function; the entry stays in the map, so all of them are
    // returned, in listing order.
    it->second = true;
    // Moving the worker is harmless to the map, whose keys point into the request and not into the
    // worker.
    answer.Workers.push_back(std::move(worker));
  }
  // Request order, each once, so the answer does not depend on hashing.
  std::unordered_set<std::string_view, commons::NameHasher> listed;
  for (const auto& zrn : req->FuncZrns) {
    // For names a, b, a, c where just b has workers, InvalidZrns becomes a, c: b was found, and
    // the second a fails to insert. The index lookup adds nothing, since the loop above entered
    // every name.
    if (!found[zrn] && listed.insert(zrn).second) answer.InvalidZrns.push_back(zrn);
  }

  JsonWriter w(kIndent);
  const Status st = commons::WriteJson(w, kFilterResponse, answer);
  toJson(w, st, "health", "filter response", response);
}

// --- DiagnosticHandler ----------------------------------------------------------------------

DiagnosticHandler::DiagnosticHandler(std::shared_ptr<WorkerListing> workerManager,
                                     std::shared_ptr<WorkManager> workManager)
    : workerManager_(std::move(workerManager)), workManager_(std::move(workManager)) {}

void DiagnosticHandler::ServeHTTP(HttpRequest& request, HttpResponse& response) {
  auto& log = logger();
  log.Debugf("Serving diagnostic requests.");
  constexpr std::string_view prefix = "/2016-11-01/diagnostic/";
  // The text after the prefix names the listing, so "/2016-11-01/diagnostic/works" gives "works".
  // It is a view and not a copy, and toJson still reads it at the end.
  const std::string_view listing =
      request.Target.Parse([&](std::string_view t) { return t.starts_with(prefix) ? t.substr(prefix.size()) : ""; });
  // The last else branch below takes whatever remains as "freelru", so a new listing needs both a
  // name here and a branch there.
  if (listing != "works" && listing != "workers" && listing != "freeworkers" && listing != "freelru") {
    logging::LogLimited(log, unsupportedLog_, logging::LogLevel::Error, "Unsupported URI for diagnostic requests.",
                        logging::String("uri", request.Target.Shown()));
    response.Status = 400;
    return;
  }
  // Comes after the target check, so a bad target gets 400 whatever its method. For a known
  // listing, another method leaves the response untouched.
  if (request.Method != "GET") return;

  JsonWriter w(kIndent);
  // Starts as success because the "freelru" branch writes plain strings and sets no status.
  Status st = Ok();
  if (listing == "works") {
    st = commons::WriteJson(w, kWorkItem, workManager_->ListWorks());
  } else if (listing == "workers") {
    st = commons::WriteJson(w, kWorker, workerManager_->ListWorkers());
  } else if (listing == "freeworkers") {
    st = commons::WriteJson(w, kWorker, workerManager_->ListZrnToFreeWorkers());
  } else {
    writeStrings(w, workerManager_->ListFreeLRU());
  }
  toJson(w, st, "diagnostic", listing, response);
}

std::shared_ptr<HttpHandler> NewHealthHandler(std::shared_ptr<WorkerListing> workerManager) {
  return std::make_shared<HealthHandler>(std::move(workerManager));
}

std::shared_ptr<HttpHandler> NewDiagnosticHandler(std::shared_ptr<WorkerListing> workerManager,
                                                  std::shared_ptr<WorkManager> workManager) {
  return std::make_shared<DiagnosticHandler>(std::move(workerManager), std::move(workManager));
}

}  // namespace fg::ipc
