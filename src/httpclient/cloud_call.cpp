/*
 * Makes one HTTP request to a cloud service and turns the reply into a body, a filled record or an
 * error worded by the service's texts. Control runs from CallCloud or CallCloudInto through send,
 * and for records on to DecodeCloudReply. Failures at each stage become a CloudFailure, which
 * makeError renders through a pattern and passes to the finish hook. CloudFailure only borrows its
 * cause and body, so both must outlive the makeError call.
 */
#include "httpclient/cloud_call.h"

#include <openssl/crypto.h>

#include <cctype>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "commons/json.h"
#include "commons/quote.h"
#include "commons/url.h"

namespace fg::httpclient {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

void appendEscaped(std::string& out, unsigned char c) {
  out += '%';
  // The high half of the byte comes first: '/' is 0x2F, so it gives kHex[2] and kHex[15], "%2F".
  // The unsigned type keeps both indexes within 0 to 15.
  out += kHex[c >> 4];
  out += kHex[c & 0x0f];
}

void wipe(std::string& s) {
  // OPENSSL_cleanse is used because a plain memset on a string about to be destroyed may be
  // optimized away.
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

// The pattern with the failure's parts put in; the patterns are the clients' own constants, so
// a faulty one is a programming error that still leaves a readable text.
std::string render(std::string_view pattern, const CloudFailure& f, std::size_t size, std::string_view method,
                   std::string_view url, const CloudTexts& texts) {
  std::string quoted;
  if (pattern.find("{body}") != std::string_view::npos) quoted = QuoteBody(f.body, texts.maxQuoted, texts.cutTail);
  try {
    return fmt::format(fmt::runtime(pattern), fmt::arg("cause", f.cause ? f.cause->Message() : std::string()),
                       fmt::arg("status", f.status), fmt::arg("statusLine", StatusLine(f.status)),
                       fmt::arg("body", quoted), fmt::arg("size", size), fmt::arg("method", method),
                       fmt::arg("url", commons::ShownUrl(url)));
  } catch (const fmt::format_error&) {
    return std::string(pattern);
  }
}

Error makeError(std::string_view pattern, const CloudFailure& f, std::size_t size, std::string_view method,
                std::string_view url, const CloudTexts& texts) {
  // A pattern of exactly "{cause}" yields the cause itself, so the error is not wrapped around a
  // copy of its own text. Other patterns make a new error that keeps the cause, if there is one.
  Error made = pattern == "{cause}" && f.cause
                   ? *f.cause
                   : f.cause ? Error::WithCause(render(pattern, f, size, method, url, texts), *f.cause)
                             : Error(render(pattern, f, size, method, url, texts));
  return texts.finish ? texts.finish(std::move(made), f) : made;
}

Result<std::string> send(const HttpClient& client, CloudCall call, const CloudTexts& texts) {
  Request req;
  // Method and URL are copied, not moved, because the error texts below still need them after the
  // request is gone.
  req.method = call.method;
  req.url = call.url;
  req.headers = std::move(call.headers);
  req.body = std::move(call.body);
  req.stop = call.stop;
  req.followRedirects = call.followRedirects;
  auto resp = DoLimited(client, std::move(req), call.maxReply, call.replyName);
  if (!resp) {
    const bool large = resp.error().Is(kBodyTooLarge);
    const CloudFailure f{large ? CloudFailure::Kind::TooLarge : CloudFailure::Kind::NoAnswer, &resp.error()};
    // An empty tooLarge pattern falls back to noAnswer, but the failure's kind stays TooLarge, so
    // finish can still tell the two apart.
    return Fail(makeError(large && !texts.tooLarge.empty() ? texts.tooLarge : texts.noAnswer, f, 0, call.method,
                          call.url, texts));
  }
  // Other success codes such as 204 are refused too.
  if (resp->status != 200) {
    const CloudFailure f{CloudFailure::Kind::Refused, nullptr, resp->status, resp->body};
    // The error must be made before the wipe, since f.body is a view into resp->body.
    Error e = makeError(texts.refused, f, resp->body.size(), call.method, call.url, texts);
    if (call.secretReply) wipe(resp->body);
    return Fail(std::move(e));
  }
  return std::move(resp->body);
}

}  // namespace

std::string CloudUrl(std::string_view transport, std::string_view endpoint, std::string_view path) {
  if (path.starts_with('/')) return fmt::format("{}://{}{}", transport, endpoint, path);
  return fmt::format("{}://{}/{}", transport, endpoint, path);
}

std::string PathSegmentEscape(std::string_view s) {
  // ".." becomes "%2E%2E", while "v1.2" keeps its dot; an empty segment stays empty.
  const bool dotsOnly = !s.empty() && s.find_first_not_of('.') == std::string_view::npos;
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (unreserved(c) && !(dotsOnly && c == '.')) {
      out += static_cast<char>(c);
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      // A literal plus sign goes to the branch below and becomes "%2B", so it stays distinct from
      // a blank.
      out += '+';
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

std::string QuoteBody(std::string_view body, std::size_t max, std::string_view tail) {
  bool whole = false;
  std::string out = commons::ShowUnquoted(body, max, whole);
  if (whole) return out;
  // A tail without the placeholder is appended as it stands, so other braces in it are never
  // parsed as a format.
  if (tail.find("{size}") == std::string_view::npos) return out.append(tail);
  try {
    return out.append(fmt::format(fmt::runtime(tail), fmt::arg("size", body.size())));
  } catch (const fmt::format_error&) {
    return out.append(tail);
  }
}

Result<std::string> CallCloud(const HttpClient& client, CloudCall call, const CloudTexts& texts) {
  return send(client, std::move(call), texts);
}

Status CallCloudInto(const HttpClient& client, CloudCall call, const CloudTexts& texts,
                     const commons::JsonFieldList& fields, void* out, const CloudCheck& check) {
  // Read before the call is moved into send.
  const bool secret = call.secretReply;
  auto body = send(client, std::move(call), texts);
  if (!body) return Fail(body.error());
  Status st = DecodeCloudReply(*body, texts, fields, out, check, secret);
  if (secret) wipe(*body);
  return st;
}

Status DecodeCloudReply(std::string_view body, const CloudTexts& texts, const commons::JsonFieldList& fields,
                        void* out, const CloudCheck& check, bool secret) {
  // Covers the first two branches; later ones change it. The chain stops at the first failure, so
  // the check only sees a record whose fields were read.
  auto kind = CloudFailure::Kind::Unparsable;
  std::optional<Error> cause;
  auto doc = commons::json::Parse(body);
  if (!doc) {
    cause = doc.error();
  } else if (!doc->IsObject()) {
    cause = fields.notObject.empty()
                ? Error("the reply is not a JSON object")
                : Error(fmt::format(fmt::runtime(fields.notObject), fmt::arg("type", doc->TypeName()),
                                    fmt::arg("path", doc->Path())));
  } else if (auto st = commons::ReadJsonRecord(*doc, fields, out); !st) {
    kind = CloudFailure::Kind::Unreadable;
    cause = st.error();
  } else if (check) {
    if (auto checked = check(out); !checked) {
      kind = CloudFailure::Kind::Bad;
      cause = checked.error();
    }
  }
  if (!cause) return Ok();
  // The status is fixed because only a 200 reply is decoded. A secret body is left out here, yet
  // its size is still passed on below.
  const CloudFailure f{kind, &*cause, 200, secret ? std::string_view() : body};
  const std::string_view pattern = kind == CloudFailure::Kind::Bad ? texts.bad
                                   : kind == CloudFailure::Kind::Unreadable && !texts.unreadable.empty()
                                       ? texts.unreadable
                                       : texts.unparsable;
  return Fail(makeError(pattern, f, body.size(), {}, {}, texts));
}

}  // namespace fg::httpclient
