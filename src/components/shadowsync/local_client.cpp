/*
 * Turns shadow reads and writes into invocations of the local shadow function. Both public calls
 * build a topic-like subject and go through callIPCShadow, which puts the subject in an encoded
 * client context and sends the body as the payload. Each reply is then checked for a reject
 * document, since a refusal arrives as an ordinary payload, not as a failed call.
 */
#include "ipcwire/client_context.h"
#include "components/shadowservice/errors.h"
#include "components/shadowsync/clients.h"
#include "components/shadowsync/logger.h"

namespace fg::components::shadowsync {

Result<std::string> buildClientContext(const SyncManagerConfig& config, std::string_view subject) {
  auto encoded = ipcwire::ClientContextBuilder().WithSource(config.FunctionZrn).WithSubject(subject).Build().Encode();
  if (!encoded) {
    return Fail(fmt::format("unable to marshal JSON object for client context. {}", encoded.error().Message()));
  }
  return encoded;
}

Result<std::string> LocalShadowClient::callIPCShadow(std::string_view subject, std::string_view payload) {
  auto& log = Logger();
  auto ctx = buildClientContext(config_, subject);
  if (!ctx) {
    log.Error("Local shadow client error: unable to build client context to make local shadow call: {}",
              ctx.error().Message());
    return Fail(ctx.error());
  }
  componentruntime::InvokeInput input{.ClientContext = *ctx,
                          .FunctionName = config_.ShadowFunctionZrn,
                          .InvocationType = {},
                          .Payload = std::string(payload)};
  // The payload's size only: the document may hold user data.
  log.Debug("Invoking ipc shadow with ctx {} fName {} and payload of {} bytes", input.ClientContext,
            input.FunctionName, payload.size());
  auto out = c_.Invoke(input);
  if (!out) return Fail(out.error());
  // An invocation can go through and still carry an error raised by the called function, so a
  // result from Invoke alone does not prove success.
  if (!out->FunctionError.empty()) {
    return Fail(fmt::format("invocation to {} returned function error {}", input.FunctionName, out->FunctionError));
  }
  log.Debug("Got resp from ipc for {}", subject);
  return std::move(out->Payload);
}

Result<std::optional<std::string>> LocalShadowClient::GetShadow(std::string_view thingName) {
  // For a thing named lamp the subject is $zanth/things/lamp/shadow/fg_get; a read sends an empty
  // payload.
  auto reply = callIPCShadow(fmt::format("$zanth/things/{}/shadow/fg_get", thingName), {});
  if (!reply) return Fail(reply.error());
  if (auto err = components::shadowservice::ParseRejectDoc(*reply)) {
    // A missing shadow is a normal answer: the empty optional lets the caller tell it apart from a
    // failed read.
    if (err->Is(components::shadowservice::kNotFoundError)) return std::optional<std::string>();
    return Fail(*err);
  }
  return std::optional<std::string>(std::move(*reply));
}

Result<std::string> LocalShadowClient::UpdateShadow(std::string_view thingName, std::string_view body) {
  auto reply = callIPCShadow(fmt::format("$zanth/things/{}/shadow/update", thingName), body);
  if (!reply) return Fail(reply.error());
  // A 409 reject already reads as VersionConflictError.
  if (auto err = components::shadowservice::ParseRejectDoc(*reply)) return Fail(*err);
  return reply;
}

}  // namespace fg::components::shadowsync
