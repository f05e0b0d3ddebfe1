#include "logupload/sender/sender.h"

#include <fmt/format.h>

#include <exception>

#include "cloudsdk/errors/errors.h"
#include "cloudsdk/logs/client.h"
#include "commons/task_group.h"
#include "logging/logging.h"

namespace fg::logupload::sender {
namespace {

namespace logs = cloudsdk::logs;
namespace sdkerr = cloudsdk::errors;

logging::Logger& logger() { return logging::GetLogger("nearlog"); }

// Failures that say nothing about the batch, only that the service cannot take it now: the
// batch waits for the service as it is. The service names throttling with the exception suffix
// too; a throttled batch is never dropped for that alone.
bool ServiceAway(const Error& err) {
  // No answer at all (the connection, the credentials' own exchange): nothing is known about
  // the batch.
  if (!sdkerr::IsSdkError(err)) return true;
  const std::string code = sdkerr::Code(err);
  if (code == "Throttling" || code == "ThrottlingException" || code == "ServiceUnavailable" ||
      code == "ServiceUnavailableException" || code == "RequestError" || code == "RequestTimeout" ||
      code == "ResponseTimeout" || code == "RequestTimeoutException" || code == "RequestCanceled") {
    return true;
  }
  const int status = sdkerr::StatusCode(err);
  return status == 429 || status >= 500;
}

// "already exists" is what creating wants to end in.
Status Created(const std::optional<Error>& err) {
  if (!err || sdkerr::Code(*err) == "ResourceAlreadyExistsException") return Ok();
  return Fail(*err);
}

Error NoStream(const std::string& message) {
  return sdkerr::New("NoNextSequenceTokenException", message, Error(message));
}

// The error's text followed by each reason of its chain the text does not already hold: an error
// made with its own text and a cause (a failed credential fetch around the transport's failure)
// would otherwise hide why the send failed.
std::string withReasons(const Error& err) {
  std::string text = err.Message();
  for (const Error* c = err.Cause(); c != nullptr; c = c->Cause()) {
    if (!c->Message().empty() && text.find(c->Message()) == std::string::npos) text += ": " + c->Message();
  }
  return text;
}

Handled handle(logs::SkylogsAPI& client, Attempt& a, const std::optional<std::string>& token, std::stop_token stop) {
  logs::PutLogEventsInput& batch = *a.Request;
  if (token) {
    batch.SequenceToken = *token;
  } else {
    batch.SequenceToken.reset();
  }
  auto out = client.PutLogEventsWithContext(stop, batch);
  if (!out.Err) {
    a.CompleteWithErr(std::nullopt);
    return {.token = out.Output ? out.Output->NextSequenceToken : std::nullopt, .accepted = true};
  }
  const Error& err = *out.Err;
  if (ServiceAway(err)) return {.keep = true, .retryCause = err, .token = token};
  const std::string fill = fmt::format("logGroupName: {}, logStreamName:{}, requestId: {}, error: {}, retry count: {}",
                                       batch.LogGroupName.value_or(""), batch.LogStreamName.value_or(""),
                                       IdsText(a.RequestIds), withReasons(err), a.Count);
  const std::string code = sdkerr::Code(err);
  if (code == "ResourceNotFoundException") {
    // The next send goes to the new stream, which has no token yet.
    Status made = AutovivifySkylog(client, batch, stop);
    return {.retry = true, .retryCause = err, .err = made ? std::nullopt : std::optional<Error>(made.error())};
  }
  if (code == "DataAlreadyAcceptedException") {
    a.CompleteWithErr(std::nullopt);
    auto t = GetSequenceToken(client, batch, stop);
    if (!t) return {.err = t.error(), .accepted = true};
    return {.token = *t, .accepted = true};
  }
  if (code == "InvalidSequenceTokenException") {
    auto t = GetSequenceToken(client, batch, stop);
    if (!t) return {.retry = true, .retryCause = err, .err = t.error()};
    return {.retry = true, .retryCause = err, .token = *t};
  }
  a.CompleteWithErr(err);
  const auto orig = sdkerr::As(err) ? sdkerr::As(err)->OrigErr() : std::nullopt;
  return {.err = sdkerr::New(code, "unable to deal with the exception from ZANTH Skylog, " + fill, orig)};
}

}  // namespace

Handled HandleAttempt(logs::SkylogsAPI& client, Attempt& a, const std::optional<std::string>& token,
                      std::stop_token stop) {
  try {
    return handle(client, a, token, stop);
  } catch (...) {
    const std::string what = commons::DescribeCurrentException();
    const std::string stack = commons::CurrentStackTrace();
    logger().Errorf("nearlog panicked while processing attempt", logging::String("panic", what),
                    logging::String("stack", stack));
    // The batch cannot be trusted to send again; its requests still hear how it ended.
    a.CompleteWithErr(Error("nearlog panicked while processing attempt: " + what));
    return {};
  }
}

Result<std::optional<std::string>> GetSequenceToken(logs::SkylogsAPI& client, const logs::PutLogEventsInput& batch,
                                                    std::stop_token stop) {
  const std::string group = batch.LogGroupName.value_or("");
  const std::string stream = batch.LogStreamName.value_or("");
  logs::DescribeLogStreamsInput in;
  in.SetLogGroupName(group).SetLogStreamNamePrefix(stream).SetLimit(2).SetOrderBy("LogStreamName");
  auto out = client.DescribeLogStreamsWithContext(stop, in);
  if (out.Err) return Fail(*out.Err);
  const auto& list = out.Output && out.Output->LogStreams ? *out.Output->LogStreams
                                                           : std::vector<std::optional<logs::LogStream>>{};
  // The name is a prefix to the service: "core1" also finds "core12". Only the stream of
  // exactly this name has the token this batch needs; in name order it comes first.
  for (const auto& s : list) {
    if (!s) {
      std::string names;
      for (const auto& e : list) names += e ? " " + e->LogStreamName.value_or("") : std::string(" <nil>");
      return Fail(NoStream(fmt::format("received nil log stream from ZANTH Skylog, logGroupName: {}, "
                                              "logStreamName: {}, logStreams: [{}]",
                                              group, stream, names.empty() ? names : names.substr(1))));
    }
    if (s->LogStreamName && *s->LogStreamName == stream) return s->UploadSequenceToken;
  }
  return Fail(NoStream(
      fmt::format("unable to find any log stream, logGroupName: {}, logStreamName: {}", group, stream)));
}

Status AutovivifySkylog(logs::SkylogsAPI& client, const logs::PutLogEventsInput& batch, std::stop_token stop) {
  logs::CreateLogGroupInput g;
  g.SetLogGroupName(batch.LogGroupName.value_or(""));
  if (Status s = Created(client.CreateLogGroupWithContext(stop, g).Err); !s) return s;
  logs::CreateLogStreamInput st;
  st.SetLogGroupName(batch.LogGroupName.value_or("")).SetLogStreamName(batch.LogStreamName.value_or(""));
  return Created(client.CreateLogStreamWithContext(stop, st).Err);
}

}  // namespace fg::logupload::sender
