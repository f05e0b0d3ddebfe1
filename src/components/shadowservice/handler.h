#pragma once
// The shadow service's work handler. Each work item is a request on a thing's shadow topic
// ("$zanth/things/<thing>/shadow/<word>", the item's "subject"): a publish the daemon's router
// delivered, or a direct request-response invocation by the shadow sync. The handler runs the
// operation on the local documents and publishes the outcome through the router pseudo-function
// (one Event invocation per publication, one attempt each), and returns it as the work result:
//
// | word     | on success                                     | rejects go to                   |
// | "get"    | the document on .../shadow/get/accepted        | .../shadow/get/rejected         |
// | "update" | accepted, documents, then delta (when not      | .../shadow/update/rejected      |
// |          | empty) on .../shadow/update/<that>             |                                 |
// | "delete" | nothing: the handler's deletion handler        | .../shadow/delete/rejected      |
// |          | refuses every deletion                         |                                 |
// | "fg_get" | the internal form, returned only; served only  | .../shadow/get/rejected         |
// |          | to the shadow sync (for any other caller the   |                                 |
// |          | word does not exist)                           |                                 |
//
// A rejected request is a successful work item whose result is the reject document. A missing
// subject, a topic that does not parse and an unknown word are handler errors, published nowhere.
#include <memory>
#include <string>
#include <string_view>

#include "commons/error.h"
#include "componentruntime/client.h"
#include "componentruntime/runtime.h"
#include "components/shadowservice/operations.h"
#include "components/shadowservice/store.h"
#include "logging/repeat_limiter.h"

namespace fg::components::shadowservice {

// The client context of one publication: {"custom":{"deviceId":thingName,"source":source,
// "subject":topic}} in base64, which the router reads as the sender and the topic.
struct LumoExtension {
  std::string source;
  std::string thingName;
  std::string topic;

  Result<std::string> buildClientContext() const;
};

enum class ShadowTopicType : int { Delta = 0, Accepted = 1, Documents = 2 };

class UmbrelDeletionHandler {
 public:
  virtual ~UmbrelDeletionHandler() = default;
  virtual Result<std::string> handleDelete(std::string_view thingName, std::string_view payload) = 0;
};

// Refuses every deletion with BadRequestError "Current Ferngate version does not support shadow
// deletion yet. Please tune in to our updates."
class NoOpDeletionHandler final : public UmbrelDeletionHandler {
 public:
  Result<std::string> handleDelete(std::string_view thingName, std::string_view payload) override;
};

class LocalUmbrel final : public componentruntime::LifeCycleWorkHandler {
 public:
  // name: the service's own ZRN; routerLumoZrn: where publications go; client: how (the
  // component's client in the program); store: the documents; deletion: where delete requests
  // go (none: they are refused as by NoOpDeletionHandler).
  LocalUmbrel(std::string name, std::string routerLumoZrn, componentruntime::Client& client,
              std::shared_ptr<BookKeeper> store, std::shared_ptr<UmbrelDeletionHandler> deletion = nullptr);

  Status After() override { return Ok(); }
  Status Before() override { return Ok(); }
  Result<std::string> Handle(std::string_view input, const componentruntime::Context& ctx) override;
  // The operations read no longer body: a longer one is dropped as it arrives.
  size_t InputBound() const override { return kMaxRequestSize; }

  const std::string Name;
  const std::string RouterLumoZrn;

 private:
  Result<std::string> handleRequest(const OperationContext& op, std::string_view topic, std::string_view payload,
                                    std::string_view invoker);
  Result<std::string> handleGet(const OperationContext& op, const std::string& thing, std::string_view payload);
  Result<std::string> handleUpdate(const OperationContext& op, const std::string& thing, std::string_view payload);
  // The reject carries the client token of the request's payload.
  Result<std::string> handleReject(const std::string& thing, const std::string& rejectTopic, const Error& err,
                                   std::string_view payload);
  // One Event invocation of the router with ext's client context; the failure is returned.
  Status publish(const LumoExtension& ext, std::string_view payload);
  Status invokeRouter(std::string clientContext, std::string_view payload);

  componentruntime::Client& client_;
  const std::shared_ptr<BookKeeper> store_;
  const std::shared_ptr<UmbrelDeletionHandler> deletion_;
  // Any function may send requests at will: the lines of their refusals are limited.
  const std::shared_ptr<OperationLogs> operationLogs_ = std::make_shared<OperationLogs>();
  struct {
    logging::RepeatLimiter noSubject, unknownTopic, publishGet, publishAccepted, publishDocuments, publishDelta,
        publishReject;
  } logs_;
};

}  // namespace fg::components::shadowservice
