/*
 * Answers shadow requests that arrive as work items, with the topic in the client context and the
 * document in the payload. Handle takes the topic out, and handleRequest parses it and picks the
 * operation by its last part. The outcome goes two ways: it is published through the router
 * function on the matching topic, and it is returned to the invoker. A failed operation becomes a
 * reject document on the same two ways. A failed publish of a result or reject is only logged,
 * because the returned document still carries the answer.
 */
#include "components/shadowservice/handler.h"


#include "components/shadowservice/logger.h"
#include "group/system/system_lumos.h"
#include "ipcwire/client_context.h"
#include "components/shadowservice/errors.h"
#include "components/shadowservice/operations.h"

namespace fg::components::shadowservice {

namespace {

using shadowservice::Logger;

// For thing "lamp" and op "get/accepted" this gives "$zanth/things/lamp/shadow/get/accepted".
std::string topicOf(std::string_view thing, std::string_view op) {
  return "$zanth/things/" + std::string(thing) + "/shadow/" + std::string(op);
}

// The update topics come from the finished operation itself, unlike those of get and the rejects,
// which topicOf builds. A type without a case is logged and leaves the topic empty.
LumoExtension buildUpdateExtByTopic(const std::string& source, ShadowTopicType type, const shadowservice::ShadowUpdateOp& op) {
  LumoExtension ext{source, op.ThingName(), {}};
  switch (type) {
    case ShadowTopicType::Delta: ext.topic = op.DeltaTopic(); break;
    case ShadowTopicType::Accepted: ext.topic = op.AcceptedTopic(); break;
    case ShadowTopicType::Documents: ext.topic = op.DocumentsTopic(); break;
    default: Logger().Error("Unknown shaodw topic error: {}", static_cast<int>(type));
  }
  return ext;
}

}  // namespace

// The router learns the target topic and thing from this context alone, since the payload holds
// just the document. An encoding failure is logged here, so callers need only pass it on.
Result<std::string> LumoExtension::buildClientContext() const {
  ipcwire::ClientContextBuilder b;
  b.WithTargetDevice(thingName).WithSource(source).WithSubject(topic);
  auto encoded = b.Build().Encode();
  if (!encoded) {
    Logger().Error("JSON marshal error: unable to marshal JSON for lumo context. {}", encoded.error().Message());
    return Fail(encoded.error());
  }
  return encoded;
}

// BadRequestError is a rejectable kind, so handleRequest turns this into a 400 reject on
// "delete/rejected" that carries this text.
Result<std::string> NoOpDeletionHandler::handleDelete(std::string_view, std::string_view) {
  return Fail(shadowservice::BadRequestError(
      "Current Ferngate version does not support shadow deletion yet. Please tune in to our updates."));
}

// A null deletion handler is replaced here, which lets handleRequest call deletion_ without a
// check.
LocalUmbrel::LocalUmbrel(std::string name, std::string routerLumoZrn, componentruntime::Client& client,
                         std::shared_ptr<BookKeeper> store, std::shared_ptr<UmbrelDeletionHandler> deletion)
    : Name(std::move(name)),
      RouterLumoZrn(std::move(routerLumoZrn)),
      client_(client),
      store_(std::move(store)),
      deletion_(deletion ? std::move(deletion) : std::make_shared<NoOpDeletionHandler>()) {}

Result<std::string> LocalUmbrel::Handle(std::string_view input, const componentruntime::Context& ctx) {
  Logger().Info("Get work item: {}", ctx.ZanthRequestId());
  // Without a subject there is neither a thing nor a topic to publish a reject on, so the work
  // item itself fails.
  const std::string_view subject = ctx.ClientContext().Get(ipcwire::kSubjectKey);
  if (subject.empty()) {
    logging::LogLimited(Logger(), logs_.noSubject, logging::LogLevel::Error, "unable to fetch subject from input");
    return Fail("unable to fetch subject from input");
  }
  // The context is built anew for each work item: the request id is its own, while the store is
  // shared by all of them.
  return handleRequest(OperationContext{store_, std::string(ctx.ZanthRequestId()), operationLogs_}, subject, input,
                       ctx.Invoker());
}

// An operation that fails still yields a value here: the reject document from handleReject. A
// plain error is left for a topic that does not parse, an unsupported operation, or a reject whose
// client context cannot be encoded.
Result<std::string> LocalUmbrel::handleRequest(const OperationContext& op, std::string_view topic,
                                               std::string_view payload, std::string_view invoker) {
  auto parsed = shadowservice::ParseTopic(topic);
  if (!parsed) return Fail(parsed.error());
  const std::string& thing = parsed->thingName;
  const std::string& word = parsed->operation;
  if (word == "get") {
    auto doc = handleGet(op, thing, payload);
    if (!doc) return handleReject(thing, topicOf(thing, "get/rejected"), doc.error(), payload);
    return doc;
  }
  if (word == "delete") {
    auto done = deletion_->handleDelete(thing, payload);
    if (!done) return handleReject(thing, topicOf(thing, "delete/rejected"), done.error(), payload);
    return done;
  }
  // The internal form carries every leaf's version: it is the shadow sync's to read, not a
  // topic any device or function may ask on.
  if (word == "fg_get" && invoker == group::system::kShadowSyncZrn) {
    auto doc = shadowservice::GetInternalDoc(op, thing, payload);
    if (!doc) return handleReject(thing, topicOf(thing, "get/rejected"), doc.error(), payload);
    return doc;
  }
  if (word == "update") {
    auto accepted = handleUpdate(op, thing, payload);
    if (!accepted) return handleReject(thing, topicOf(thing, "update/rejected"), accepted.error(), payload);
    return accepted;
  }
  const std::string text = "Unknown shaodw topic error: unsupported topic: " + shadowservice::ShownName(topic);
  logging::LogLimited(Logger(), logs_.unknownTopic, logging::LogLevel::Error, text);
  return Fail(text);
}

// Only a failed read becomes an error, and so a reject. The document is returned even when
// publishing it fails.
Result<std::string> LocalUmbrel::handleGet(const OperationContext& op, const std::string& thing,
                                           std::string_view payload) {
  auto doc = shadowservice::GetDoc(op, thing, payload);
  if (!doc) return Fail(doc.error());
  const std::string topic = topicOf(thing, "get/accepted");
  if (!publish({Name, thing, topic}, *doc)) {
    logging::LogLimitedText(Logger(), logs_.publishGet, logging::LogLevel::Error,
                            "Shadow publish error: unable to publish on topic {} through {}",
                            shadowservice::ShownName(topic), RouterLumoZrn);
  }
  return doc;
}

// The new state is handled by UpdateDoc first; its operation then supplies the accepted, documents
// and delta texts. The accepted text is also the return value.
Result<std::string> LocalUmbrel::handleUpdate(const OperationContext& ctx, const std::string& thing,
                                              std::string_view payload) {
  auto op = shadowservice::UpdateDoc(ctx, thing, payload);
  if (!op) return Fail(op.error());
  // The accepted and documents texts are both made before the first publish, so if either cannot
  // be written, nothing has yet been announced as accepted.
  auto accepted = op->AcceptedDoc().Marshal();
  if (!accepted) return Fail(accepted.error());
  auto documents = op->DocumentsDoc().Marshal();
  if (!documents) return Fail(documents.error());

  if (auto st = publish(buildUpdateExtByTopic(Name, ShadowTopicType::Accepted, *op), *accepted); !st) {
    logging::LogLimitedText(Logger(), logs_.publishAccepted, logging::LogLevel::Error,
                            "Shadow publish error: unable to publish on update/accetped for {} through {}. {}",
                            shadowservice::ShownName(thing),
                            RouterLumoZrn, st.error().Message());
  }
  if (auto st = publish(buildUpdateExtByTopic(Name, ShadowTopicType::Documents, *op), *documents); !st) {
    logging::LogLimitedText(Logger(), logs_.publishDocuments, logging::LogLevel::Error,
                            "Shadow publish error: unable to publish on update/documents for {} through {}. {}",
                            shadowservice::ShownName(thing),
                            RouterLumoZrn, st.error().Message());
  }
  // A delta goes out only when there is one: an update that leaves desired and reported in
  // agreement publishes just the accepted and documents messages.
  if (!op->DeltaDoc().IsDocEmpty()) {
    auto delta = op->DeltaDoc().Marshal();
    if (!delta) return Fail(delta.error());
    if (auto st = publish(buildUpdateExtByTopic(Name, ShadowTopicType::Delta, *op), *delta); !st) {
      logging::LogLimitedText(Logger(), logs_.publishDelta, logging::LogLevel::Error,
                              "Shadow publish error: unable to publish on update/delta for {} through {}. {}",
                            shadowservice::ShownName(thing),
                              RouterLumoZrn, st.error().Message());
    }
  }
  return accepted;
}

// Returns the reject document as a success value, so the invoker must look at the bytes, as
// ParseRejectDoc does, to tell a reject from a result.
Result<std::string> LocalUmbrel::handleReject(const std::string& thing, const std::string& rejectTopic,
                                              const Error& err, std::string_view payload) {
  // The token is read from the request's own payload, which lets the requester match the reject to
  // what it sent.
  std::string doc = shadowservice::Reject(err, shadowservice::RequestClientToken(payload));
  auto context = LumoExtension{Name, thing, rejectTopic}.buildClientContext();
  if (!context) return Fail(context.error());
  if (auto st = invokeRouter(std::move(*context), doc); !st) {
    logging::LogLimitedText(Logger(), logs_.publishReject, logging::LogLevel::Error,
                            "Shadow publish error: unable to publish on topic {} through {}. {}",
                            shadowservice::ShownName(rejectTopic),
                            RouterLumoZrn, st.error().Message());
  }
  return doc;
}

Status LocalUmbrel::publish(const LumoExtension& ext, std::string_view payload) {
  auto context = ext.buildClientContext();
  if (!context) return Fail(context.error());
  return invokeRouter(std::move(*context), payload);
}

// The function invoked is the router, never the topic's subscribers directly; the client context
// tells it where the payload belongs. Ok means the invocation returned no error, and its output is
// dropped.
Status LocalUmbrel::invokeRouter(std::string clientContext, std::string_view payload) {
  componentruntime::InvokeInput in;
  in.ClientContext = std::move(clientContext);
  in.FunctionName = RouterLumoZrn;
  in.InvocationType = std::string(componentruntime::kInvocationEvent);
  in.Payload = std::string(payload);
  auto out = client_.Invoke(in);
  if (!out) return Fail(out.error());
  return Ok();
}

}  // namespace fg::components::shadowservice
