#pragma once
// The shadow operations behind the shadow topics "$zanth/things/<thing>/shadow/<operation>":
// the request record and its parsers, get, internal get ("fg_get"), update and delete on the
// store they are given (shadow/store.h), and the replies they give.
//
// Replies (members in byte order, as every shadow object is written):
//   get            "state" (reported, desired, delta: each only when not empty), "metadata",
//                  "version", "clientToken"
//   internal get   "state", "version", "isDeleted", "metadata", "fgFlv", "clientToken"
//   update         accepted: "state" (the request's state as sent, nulls included), "metadata"
//                  (its leaf timestamps), "version" (the new one), "clientToken"
//                  documents: "previous" (external form before, null for a new shadow),
//                  "current" (external form after), "clientToken"
//                  delta (only when not empty): "state" (desired members that differ from
//                  reported), "metadata" (their timestamps), "version", "clientToken"
//   delete         "version" (before the deletion), "clientToken"
// "clientToken" is written only when the request carried one. A failure is answered with the
// reject document of its error (shadow/errors.h).
//
// Request errors (BadRequestError): "Invalid JSON" (not a JSON object; for an update a missing
// "state", one that is not an object or null, or one with members besides "reported" and
// "desired", each of which must be an object or null); "Invalid client token" (not a string,
// empty, or longer than 64 bytes); "Invalid version" (not a number, negative, not finite, or
// above 4294967295; a fraction is dropped); too deep a nesting (shadow/node.h). The operations
// refuse a body longer than kMaxRequestSize before anything else, unread, as a document too
// large is refused (PayloadTooLargeError).
//
// Store errors: a missing document is NotFoundError; a database failure is DiskFullError (503)
// or InternalServerError (500) and leaves the stored row as it was. An update starts afresh
// only from a missing document (or from one marked deleted, which it purges first); any other
// read failure, a stored document that no longer parses included, rejects the update with 500
// or 503 and leaves the row untouched.
//
// Nothing here logs a document or a request body.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commons/error.h"
#include "components/shadowservice/document.h"
#include "components/shadowservice/node.h"
#include "group/system/system_lumos.h"
#include "logging/repeat_limiter.h"

namespace fg::components::shadowservice {

class BookKeeper;

// The lines of refusals a caller can repeat at will, each limited (logging/repeat_limiter.h).
struct OperationLogs {
  logging::RepeatLimiter getUnparsable, internalUnparsable, updateUnparsable, missingForUpdate, updateVersion,
      updateFailed, deleteVersion, replyFailed;
};

// What an operation works on: the document store (none: the operation fails with
// InternalServerError) and the id of the request it serves, shown in the timing lines of its
// reads and writes.
struct OperationContext {
  std::shared_ptr<BookKeeper> store;
  std::string requestId;
  // The service keeps one for all its requests; a context made without one has its own.
  std::shared_ptr<OperationLogs> logs = std::make_shared<OperationLogs>();
};

// One reply: a body (an object node, or none), the document metadata that gives its "version"
// (none: no "version"), and the client token (empty: none).
struct Response {
  NodePtr rn;
  std::optional<DocMetadata> metadata;
  std::string clientToken;

  // The body's members plus "version" (metadata present and occVersion not 0) and
  // "clientToken" (not empty); {} plus those without a body. A body that is not an object
  // cannot be written.
  Result<std::string> Marshal() const;
  // Marshal's text, or the empty text when it fails.
  std::string String() const;
  // The body is none or empty: such a delta reply is not sent.
  bool IsDocEmpty() const;
};

struct ShadowRequest {
  uint32_t version = 0;     // the document version the client expects
  std::string clientToken;  // 1 to 64 bytes; empty: none
  NodePtr state;            // the "state" tree (a null leaf for "state": null); none for get and delete
  bool hasVersion = false;
  bool toClearStateNode = false;  // "state" was null: clear reported and desired

  bool IsEmpty() const { return isEmpty(state); }
  uint32_t Version() const { return version; }
  void SetVersion(uint32_t v) { version = v; }
  // A reply with an empty body node and this request's client token.
  shadowservice::Response Response() const;
  // A fresh document whose reported and desired trees are the state's members of those
  // names (each none when absent or when the state is not an object).
  Result<ShadowJSONDoc> BuildShadowDoc() const;
  // {"state": <value tree>, "version": v} ("version" only when not 0); no client token.
  Result<std::string> Marshal() const;
};

// The longest request body the operations read: 16 times the document bound, the most a
// device or a function can publish (a routed payload holds at most 131072 bytes). White space,
// null deletions, escapes, long number forms and repeated names can make a body any size larger
// than the document it leaves, so the bound sits far above the document's, where no published
// request reaches it; a body beyond it (only a direct invocation sends one) is not parsed.
inline constexpr size_t kMaxRequestSize = group::system::kShadowServiceInputBound;
static_assert(kMaxRequestSize == 16 * kMaxDocumentSize);

// Parsers of request bytes into req. ParseShadowRequest reads no "state"; ParseShadowRequestWithState requires it and
// stamps each leaf below it with the shadow clock's second.
Status ParseShadowRequest(std::string_view bytes, ShadowRequest& req);
Status ParseShadowRequestWithState(std::string_view bytes, ShadowRequest& req);
// The client token of request bytes as the parsers take it (the one a reject of the request
// carries): empty when the bytes are no JSON object or hold no valid "clientToken", and for
// bytes longer than kMaxRequestSize, which are not read. It is read before anything else, so a
// request refused for a later fault still has it.
std::string RequestClientToken(std::string_view bytes);

// Applies a request to a document's root in place: "state": null replaces it with a fresh empty
// state, otherwise each side of the request's state is merged into the document's. requestId
// goes into the timing line.
Status UpdateDocWithRequest(rootNode& root, const ShadowRequest& req, std::string_view requestId = {});

// A topic split by "^\$zanth/things/([a-zA-Z0-9:_-]+)/shadow/([a-z_]+)$"; anything else gives
// the plain error "Unparsable topic: <topic>".
struct ParsedTopic {
  std::string thingName;
  std::string operation;
};
Result<ParsedTopic> ParseTopic(std::string_view topic);

// One executed update and its three replies with their topics.
class ShadowUpdateOp {
 public:
  ShadowUpdateOp(std::string thing, ShadowJSONDoc doc, ShadowRequest req);

  const std::string& ThingName() const { return name; }
  const ShadowJSONDoc& ShadowDoc() const { return shadowDoc; }
  const ShadowRequest& Request() const { return request; }
  const shadowservice::Response& DeltaDoc() const { return deltaDoc; }
  const std::string& DeltaTopic() const { return deltaTopic; }
  const shadowservice::Response& DocumentsDoc() const { return documentsDoc; }
  const std::string& DocumentsTopic() const { return documentsTopic; }
  const shadowservice::Response& AcceptedDoc() const { return acceptedDoc; }
  const std::string& AcceptedTopic() const { return acceptedTopic; }

 private:
  friend Result<ShadowUpdateOp> UpdateDoc(const OperationContext&, std::string_view, std::string_view);
  Status execUpdate(const OperationContext& ctx);

  std::string name;
  ShadowJSONDoc shadowDoc;
  ShadowRequest request;
  shadowservice::Response deltaDoc;
  std::string deltaTopic;
  shadowservice::Response documentsDoc;
  std::string documentsTopic;
  shadowservice::Response acceptedDoc;
  std::string acceptedTopic;
};

// The operations (bytes are the request payload; get, internal get and delete take empty bytes
// as {}; bytes longer than kMaxRequestSize give PayloadTooLargeError), on ctx's store.
Result<std::string> GetDoc(const OperationContext& ctx, std::string_view thing, std::string_view bytes);
Result<std::string> GetInternalDoc(const OperationContext& ctx, std::string_view thing, std::string_view bytes);
Result<ShadowUpdateOp> UpdateDoc(const OperationContext& ctx, std::string_view thing, std::string_view bytes);
// Marks the document deleted; the reply holds the version before. The shadow service answers
// delete requests otherwise; this stays for callers that delete for real.
Result<std::string> DeleteDoc(const OperationContext& ctx, std::string_view thing, std::string_view bytes);

}  // namespace fg::components::shadowservice
