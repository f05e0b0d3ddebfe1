/*
 * Serves get, internal get, update and delete for one thing's stored shadow document. All four
 * begin alike: the body is measured against the request bound, parsed into a ShadowRequest, and
 * only then is the document read from the context's store. Get, internal get and delete answer
 * with the bytes of one Response, while update hands document and request to a ShadowUpdateOp,
 * which merges, stores and then builds three replies. Update and delete also compare the request's
 * version, where it has one, with the document's.
 */
#include "components/shadowservice/operations.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "logging/logging.h"
#include "components/shadowservice/errors.h"
#include "components/shadowservice/store.h"

namespace fg::components::shadowservice {

namespace {

logging::Logger& Logger() { return logging::GetLogger(logging::GetLoggerNameFromFunctionZrnEnvVar("")); }

using Clock = std::chrono::steady_clock;

void timing(const OperationContext& ctx, std::string_view step, Clock::time_point start) {
  Logger().Debug("[{}]:[{}]:[{}]:[{}]", ctx.requestId, step, "Duration",
                 std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
}

Result<std::shared_ptr<BookKeeper>> store(const OperationContext& ctx) {
  if (!ctx.store) {
    Logger().Error("Shadow service internal error: no document store installed");
    return Fail(InternalServerError());
  }
  return ctx.store;
}

// The store and the thing's document read from it, with the read's timing line.
struct TimedRead {
  std::shared_ptr<BookKeeper> store;
  Result<ShadowJSONDoc> doc;
};
// Fails itself only when there is no store; a failed read comes back inside the TimedRead, so
// callers check both results. The timing line, in nanoseconds, is written for failed reads too.
Result<TimedRead> readDoc(const OperationContext& ctx, std::string_view thing) {
  auto s = store(ctx);
  if (!s) return Fail(s.error());
  const auto start = Clock::now();
  auto doc = (*s)->GetDoc(thing);
  timing(ctx, "DBRead", start);
  return TimedRead{std::move(*s), std::move(doc)};
}

// A reply's bytes; one that cannot be written is the service's failure.
Result<std::string> replyBytes(const OperationContext& ctx, const Response& reply, std::string_view thing) {
  auto out = reply.Marshal();
  if (!out) {
    logging::LogLimitedText(Logger(), ctx.logs->replyFailed, logging::LogLevel::Warn, "fail to get doc: {}", ShownName(thing));
    return Fail(InternalServerError());
  }
  return out;
}

// An empty payload is no JSON text, so the operations that need no state read it as an object
// without members. Update passes its bytes as they are, since {} has no state and would be refused
// too.
std::string_view orEmptyObject(std::string_view bytes) { return bytes.empty() ? std::string_view("{}") : bytes; }

// A body beyond the request bound is refused before it is parsed: parsing and merging it only to
// find the document too large would cost time in proportion to the body.
Status withinRequestBound(std::string_view bytes) {
  if (bytes.size() > kMaxRequestSize) return Fail(PayloadTooLargeError());
  return Ok();
}

// A read failure other than a missing document: a database failure keeps its 500 or 503, and
// anything else (a stored document that no longer parses, a closed store) is the service's own
// failure, not the client's.
Error readFailure(std::string_view thing, const Error& e) {
  if (e.Is(kDiskFullError) || e.Is(kInternalServerError)) return e;
  Logger().Error("Shadow service internal error: fail to read doc {}. {}", ShownName(thing), e.Message());
  return InternalServerError();
}

NodePtr object(std::initializer_list<std::pair<const std::string, NodePtr>> members) {
  NodePtr n = NewObjectNode();
  *n->childrenNodesMap = ChildNodeMap(members);
  return n;
}

}  // namespace

ShadowUpdateOp::ShadowUpdateOp(std::string thing, ShadowJSONDoc doc, ShadowRequest req)
    : name(std::move(thing)), shadowDoc(std::move(doc)), request(std::move(req)) {
  deltaTopic = fmt::format("$zanth/things/{}/shadow/update/delta", name);
  acceptedTopic = fmt::format("$zanth/things/{}/shadow/update/accepted", name);
  documentsTopic = fmt::format("$zanth/things/{}/shadow/update/documents", name);
}

// Merges, checks, stores, then builds the replies: a request that fails the merge, the size check
// or the write returns before any reply is filled. The replies are built in locals and moved into
// the members at the end, so those stay empty after a failure.
Status ShadowUpdateOp::execUpdate(const OperationContext& ctx) {
  shadowservice::Response delta = request.Response();
  shadowservice::Response documents = request.Response();
  shadowservice::Response accepted = request.Response();

  if (!shadowDoc.root) shadowDoc.root = NewEmptyRoot();
  // Taken before the merge, which changes the root in place. Version 0 stands for a shadow not
  // stored yet, whose "previous" is null.
  NodePtr previous = shadowDoc.Version() != 0 ? shadowDoc.Wrap() : NewNode();
  if (auto st = UpdateDocWithRequest(*shadowDoc.root, request, ctx.requestId); !st) return st;
  // The request bound does not cover this: a small request can still push a large stored document
  // over the limit, so the merged result is measured before it is written.
  if (auto st = shadowDoc.validateSize(); !st) return st;

  auto s = store(ctx);
  if (!s) return Fail(s.error());
  const auto start = Clock::now();
  // PutDoc gets the document itself, not a copy, and gives it its new metadata version. The
  // replies below have to come after it, or they would show the version before the update.
  if (auto st = (*s)->PutDoc(name, shadowDoc); !st) return st;
  timing(ctx, "DBWrite", start);

  documents.rn = object({{"previous", previous}, {"current", shadowDoc.Wrap()}});

  const stateNode* state = shadowDoc.root->stateN.get();
  if (state && state->desiredN.node && state->desiredN.node->HasContent()) {
    // With desired {"a":1,"b":2} and reported {"a":1} the difference is {"b":2}, and only that
    // goes into the delta. When nothing differs, delta keeps the empty body from
    // request.Response(), which IsDocEmpty reports.
    auto d = subtract(state->desiredN.node, state->reportedN.node);
    if (!d) return Fail(d.error());
    if (*d && !isEmpty(*d)) {
      delta.rn = object({{"state", *d}, {"metadata", wrapTimestamp(*d)}});
      delta.metadata = shadowDoc.metadata;
    }
  }

  // The accepted reply repeats what the client sent, not the merged state, so nulls that deleted
  // members are still in it.
  const NodePtr sent = request.state ? request.state : NewNode();
  accepted.rn = object({{"state", sent}, {"metadata", wrapTimestamp(sent)}});
  accepted.metadata = shadowDoc.metadata;

  deltaDoc = std::move(delta);
  documentsDoc = std::move(documents);
  acceptedDoc = std::move(accepted);
  return Ok();
}

Result<std::string> GetDoc(const OperationContext& ctx, std::string_view thing, std::string_view bytes) {
  if (auto st = withinRequestBound(bytes); !st) return Fail(st.error());
  ShadowRequest req;
  if (auto st = ParseShadowRequest(orEmptyObject(bytes), req); !st) {
    logging::LogLimitedText(Logger(), ctx.logs->getUnparsable, logging::LogLevel::Warn,
                            "Failed to parse shadow document for {}", ShownName(thing));
    return Fail(st.error());
  }
  auto read = readDoc(ctx, thing);
  if (!read) return Fail(read.error());
  auto& doc = read->doc;
  if (!doc) return Fail(doc.error());
  // A shadow marked deleted still has its row, so the read succeeds and the mark has to be checked
  // here.
  if (doc->IsDeleted()) return Fail(NotFoundError());
  return replyBytes(ctx, {doc->WrapIncludeDelta(), doc->metadata, req.clientToken}, thing);
}

Result<std::string> GetInternalDoc(const OperationContext& ctx, std::string_view thing, std::string_view bytes) {
  if (auto st = withinRequestBound(bytes); !st) return Fail(st.error());
  ShadowRequest req;
  if (auto st = ParseShadowRequest(orEmptyObject(bytes), req); !st) {
    logging::LogLimitedText(Logger(), ctx.logs->internalUnparsable, logging::LogLevel::Warn,
                            "Failed to parse shadow document.");
    return Fail(st.error());
  }
  auto read = readDoc(ctx, thing);
  if (!read) return Fail(read.error());
  auto& doc = read->doc;
  if (!doc) {
    if (doc.error().Is(kNotFoundError)) return Fail(NotFoundError());
    return Fail(readFailure(thing, doc.error()));
  }
  // There is no IsDeleted check before this: a document marked deleted is still answered, and its
  // "isDeleted" member tells the caller.
  return replyBytes(ctx, {doc->WrapIncludeInternalStates(), doc->metadata, req.clientToken}, thing);
}

Result<ShadowUpdateOp> UpdateDoc(const OperationContext& ctx, std::string_view thing, std::string_view bytes) {
  if (auto st = withinRequestBound(bytes); !st) return Fail(st.error());
  ShadowRequest req;
  if (auto st = ParseShadowRequestWithState(bytes, req); !st) {
    logging::LogLimitedText(Logger(), ctx.logs->updateUnparsable, logging::LogLevel::Warn,
                            "fail to parse update request: {}", ShownName(thing));
    return Fail(st.error());
  }
  auto read = readDoc(ctx, thing);
  if (!read) return Fail(read.error());
  auto& stored = read->doc;

  ShadowJSONDoc doc;
  if (!stored) {
    // Only a missing document starts afresh: overwriting a row that could not be read would
    // lose what it holds.
    if (!stored.error().Is(kNotFoundError)) return Fail(readFailure(thing, stored.error()));
    logging::LogLimitedText(Logger(), ctx.logs->missingForUpdate, logging::LogLevel::Warn,
                            "fail to find doc for update: {}", ShownName(thing));
  } else if (stored->IsDeleted()) {
    // The deleted shadow's row is removed and doc stays the fresh one declared above, so the new
    // shadow takes over neither state nor version. A failed purge rejects the update.
    if (auto st = read->store->PurgeDoc(thing); !st) return Fail(st.error());
  } else {
    doc = std::move(*stored);
  }

  // Without a version the update applies to whatever is stored. With one it must match exactly:
  // version 4 sent for a document at 5 is a conflict.
  if (req.hasVersion && req.version != doc.Version()) {
    logging::LogLimitedText(Logger(), ctx.logs->updateVersion, logging::LogLevel::Warn,
                            "Invalid version. req version: {}; doc verion: {}", req.version, doc.Version());
    return Fail(VersionConflictError());
  }

  ShadowUpdateOp op(std::string(thing), std::move(doc), std::move(req));
  if (auto st = op.execUpdate(ctx); !st) {
    // A full disk comes from the store, which has said so with SQLite's own cause: one line per
    // refused update is enough while the disk stays full.
    if (!st.error().Is(kDiskFullError))
      logging::LogLimitedText(Logger(), ctx.logs->updateFailed, logging::LogLevel::Error,
                              "Shadow service internal error: fail to update doc for {}. {}", ShownName(thing),
                              st.error().Message());
    return Fail(st.error());
  }
  return op;
}

Result<std::string> DeleteDoc(const OperationContext& ctx, std::string_view thing, std::string_view bytes) {
  if (auto st = withinRequestBound(bytes); !st) return Fail(st.error());
  ShadowRequest req;
  if (auto st = ParseShadowRequest(orEmptyObject(bytes), req); !st) return Fail(st.error());
  auto read = readDoc(ctx, thing);
  if (!read) return Fail(read.error());
  auto& doc = read->doc;
  if (!doc) return Fail(doc.error());

  if (req.hasVersion && req.version != doc->Version()) {
    logging::LogLimitedText(Logger(), ctx.logs->deleteVersion, logging::LogLevel::Warn,
                            "Invalid version. Delete request version is {}, but document version is {}",
                            req.version, doc->Version());
    return Fail(VersionConflictError());
  }
  if (auto st = read->store->DeleteDoc(thing); !st) return Fail(NotFoundError());

  // doc was read before the store marked the row, so its metadata still carries the old version.
  // With no body, Marshal has only version and token to write.
  shadowservice::Response reply{nullptr, doc->metadata, req.clientToken};
  return reply.Marshal();
}

}  // namespace fg::components::shadowservice
