#pragma once
// One call to a cloud service, made the same way by every cloud client of the core: the URL
// from the service's endpoint and a path (ids escaped as path segments or query components),
// one request over the HTTP client given, the reply collected up to a cap and refused as it
// arrives beyond it, status 200 as the only answer, and a 200 reply decoded as a JSON object
// through a record's field list (commons/json_record.h). Each failure reads as the service's
// own text (CloudTexts); a status is named through the one table of StatusLine.
//
// Nothing here logs or retries; a client decides that from the error it gets.
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>

#include "commons/error.h"
#include "commons/json_record.h"
#include "httpclient/httpclient.h"

namespace fg::httpclient {

// "<transport>://<endpoint>" followed by the path, with a "/" between them unless the path
// starts with one.
std::string CloudUrl(std::string_view transport, std::string_view endpoint, std::string_view path);

// One path segment: letters, digits, "-", "_", "." and "~" kept, every other byte as "%XX"
// (upper-case hex); a segment made of dots alone has its dots escaped too, so that it cannot be
// taken for "." or "..".
std::string PathSegmentEscape(std::string_view s);
// A query component: as a path segment, but a blank is "+" and dots are always kept.
std::string QueryEscape(std::string_view s);

// A body as an error text quotes it: shown as commons::ShowUnquoted shows it (control bytes,
// invalid UTF-8 and invisible characters escaped, quote marks kept), whole when that fits in
// max bytes, else as much as fits, cut between characters, followed by tail, in which "{size}"
// stands for the body's size.
std::string QuoteBody(std::string_view body, std::size_t max, std::string_view tail = "...");

// A failed call, for a client that makes its own error of it (CloudTexts::finish).
struct CloudFailure {
  enum class Kind {
    NoAnswer,    // the transport failed (refused, TLS, time-out, stopped)
    TooLarge,    // the reply was over the cap
    Refused,     // any status but 200
    Unparsable,  // a 200 reply that is no JSON object
    Unreadable,  // a JSON object that the record's fields do not read
    Bad,         // a record that the service's check refuses
  };
  Kind kind;
  const Error* cause = nullptr;  // what failed; null for Refused
  int status = 0;                // the reply's status; 0 when none came
  std::string_view body;         // the reply's body; empty for a secret reply
};

// A service's error texts: fmt patterns, in which
//   {cause}   the text of what failed (the transport's, the cap's, the reader's or the check's)
//   {status}  the status; {statusLine} the status with its reason ("404 Not Found")
//   {body}    the reply's body quoted (QuoteBody with maxQuoted and cutTail); {size} its size
//   {method}, {url}  the request's (the URL as commons::ShownUrl shows it: password masked,
//                    escaped and cut)
// stand for the failure's parts. An error with a cause keeps it as its cause.
struct CloudTexts {
  std::string_view noAnswer = "{cause}";
  std::string_view tooLarge;  // empty: as noAnswer
  std::string_view refused = "{method} {url}: {statusLine}";
  std::string_view unparsable = "{cause}";
  std::string_view unreadable;  // empty: as unparsable
  std::string_view bad = "{cause}";
  std::size_t maxQuoted = 512;
  std::string_view cutTail = "...";
  // When set, turns the error made from the texts into the service's own (a retry verdict, a
  // typed error); called for every failure.
  std::function<Error(Error made, const CloudFailure& failure)> finish;
};

struct CloudCall {
  std::string method = "GET";
  std::string url;  // CloudUrl, or a URL the cloud handed out
  Headers headers;
  std::string body;
  std::stop_token stop;  // a stop request ends the call as NoAnswer
  // A service that answers itself is called without following redirects: a redirect would take
  // the core's certificate elsewhere.
  bool followRedirects = true;
  std::size_t maxReply = kMaxCloudReply;  // see httpclient.h
  // How the cap's error names the reply: "<replyName> exceeds <maxReply> bytes".
  std::string_view replyName = "response body";
  // The reply holds secrets: a 200 reply's body is never quoted nor handed to finish, and
  // every reply's body is wiped once read.
  bool secretReply = false;
};

// The body of the service's 200 reply.
Result<std::string> CallCloud(const HttpClient& client, CloudCall call, const CloudTexts& texts);

// What a service asks of a record read from its reply beyond its fields' types; the error's
// text is the failure's {cause}.
using CloudCheck = std::function<Status(const void* record)>;

// The walkers on records given as void*; use the typed forms below.
Status CallCloudInto(const HttpClient& client, CloudCall call, const CloudTexts& texts,
                     const commons::JsonFieldList& fields, void* out, const CloudCheck& check);
Status DecodeCloudReply(std::string_view body, const CloudTexts& texts, const commons::JsonFieldList& fields,
                        void* out, const CloudCheck& check, bool secret);

namespace cloud_call_internal {
template <class R>
CloudCheck typed(Status (*check)(const R&)) {
  if (!check) return {};
  return [check](const void* record) { return check(*static_cast<const R*>(record)); };
}
}  // namespace cloud_call_internal

// The service's 200 reply read into a fresh record, and checked when check is given.
template <class R>
Result<R> CallCloud(const HttpClient& client, CloudCall call, const CloudTexts& texts,
                    const commons::JsonRecord<R>& record, std::type_identity_t<Status (*)(const R&)> check = nullptr) {
  R out{};
  if (auto st = CallCloudInto(client, std::move(call), texts, record.list, &out, cloud_call_internal::typed(check));
      !st) {
    return Fail(st.error());
  }
  return out;
}

// A reply's body read as the call reads it (for a reply that came another way).
template <class R>
Status DecodeCloudReply(std::string_view body, const CloudTexts& texts, const commons::JsonRecord<R>& record,
                        R& out, std::type_identity_t<Status (*)(const R&)> check = nullptr, bool secret = false) {
  return DecodeCloudReply(body, texts, record.list, &out, cloud_call_internal::typed(check), secret);
}

}  // namespace fg::httpclient
