#include "ipc/http_server_internal.h"

#include "asio/beast.h"

#include <algorithm>
#include <exception>
#include <limits>

#include <fmt/format.h>

#include "httproutes/shown.h"
#include "ipc/authorization.h"
#include "ipc/logger.h"

namespace fg::ipc {

using namespace httpserver;

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using httproutes::WriteBodyTooLarge;

}  // namespace

namespace httpserver {

// Reads one request straight into the HttpRequest its handler gets: the request line, each field
// as it arrives and the body, which grows as its bytes arrive (an announced length is not taken
// at once: a header alone must not claim the memory). No table of the fields is kept beside it.
class Parser final : public http::basic_parser<true> {
 public:
  HttpRequest request;
  unsigned version = 11;
  bool head = false;
  // The first "Expect" field asks for "100-continue".
  bool expectContinue = false;
  // The "Transfer-Encoding" fields: whether there is any, how many codings are "chunked", and
  // whether one is another coding.
  bool transferEncoding = false;
  int chunkedCodings = 0;
  bool unknownCoding = false;

 private:
  void on_request_impl(http::verb method, beast::string_view methodText, beast::string_view target, int v,
                       beast::error_code& ec) override {
    request.Method.assign(methodText.data(), methodText.size());
    request.Target = std::string(target.data(), target.size());
    // Room for the usual fields and the two identity fields a route's authorisation adds.
    request.Headers.Reserve(12);
    version = static_cast<unsigned>(v);
    head = method == http::verb::head;
    ec = {};
  }

  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override { ec = {}; }

  void on_field_impl(http::field name, beast::string_view nameText, beast::string_view value,
                     beast::error_code& ec) override {
    if (name == http::field::transfer_encoding) {
      transferEncoding = true;
      for (auto coding : http::token_list{value}) {
        if (beast::iequals(coding, "chunked")) {
          ++chunkedCodings;
        } else {
          unknownCoding = true;
        }
      }
    } else if (name == http::field::expect && !expectSeen_) {
      expectSeen_ = true;
      expectContinue = beast::iequals(value, "100-continue");
    }
    request.Headers.Add(std::string_view(nameText.data(), nameText.size()), std::string(value.data(), value.size()));
    ec = {};
  }

  void on_header_impl(beast::error_code& ec) override { ec = {}; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code& ec) override { ec = {}; }

  std::size_t on_body_impl(beast::string_view body, beast::error_code& ec) override {
    request.Body.append(body.data(), body.size());
    ec = {};
    return body.size();
  }

  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code& ec) override { ec = {}; }

  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) override {
    return on_body_impl(body, ec);
  }

  void on_finish_impl(beast::error_code& ec) override { ec = {}; }

  bool expectSeen_ = false;
};

void ParserDelete::operator()(Parser* p) const { delete p; }

std::string_view reasonPhrase(int status) {
  const auto r = http::obsolete_reason(static_cast<http::status>(status));
  if (r.empty() || r.front() == '<') return "Unknown";
  return {r.data(), r.size()};
}

}  // namespace httpserver

namespace {

// The transfer codings of a request, checked against what this server takes: "chunked" alone,
// as the last and only coding. Nothing when the request is acceptable; otherwise the status
// of its answer.
std::optional<int> checkTransferCoding(const Parser& parser) {
  if (!parser.transferEncoding) return std::nullopt;
  // A body whose length cannot be told (the last coding is not chunked, chunked applied twice,
  // or a transfer coding in HTTP/1.0) ends the connection with 400; a coding this server does
  // not implement is 501.
  if (parser.version < 11 || !parser.chunked() || parser.chunkedCodings != 1) return 400;
  if (parser.unknownCoding) return 501;
  return std::nullopt;
}

}  // namespace

void HttpServer::State::readSome(Conn& c) {
  const uint64_t id = c.id;
  const uint64_t servedBefore = servedHereCount;
  std::size_t budget = kReadBudget;
  while (budget > 0 && !c.peerEof) {
    if (c.phase == Phase::Body && c.direct && c.inPos == c.in.size()) {
      if (!readBodyDirect(c, budget)) return;
      advance(c);
      return;
    }
    const auto r = commons::TryRead(c.fd.Get(), std::span<char>(scratch.data(), std::min(scratch.size(), budget)));
    if (!r) {
      // Reset or failed: there is nobody to answer.
      closeConn(c);
      return;
    }
    if (!*r) return;  // nothing more for now
    if (**r == 0) {
      c.peerEof = true;
      break;
    }
    const std::size_t n = **r;
    if (c.inPos == c.in.size()) {
      c.in.clear();
      c.inPos = 0;
    }
    c.in.append(scratch.data(), n);
    budget -= n;
    if (c.progress) renewDeadline(c);
    // Parsed as it comes, so that a waiting connection holds no more than a header.
    advance(c);
    if (!conns.contains(id) || (c.phase != Phase::Waiting && c.phase != Phase::Body)) return;
    // One request served on the loop per connection and turn: a caller that answers each reply
    // at once with its next request does not keep the others waiting.
    if (c.deferred || servedHereCount != servedBefore) return;
  }
  if (c.peerEof) advance(c);
}

bool HttpServer::State::readBodyDirect(Conn& c, std::size_t& budget) {
  auto& body = c.parser->request.Body;
  while (budget > 0 && c.bodyLeft > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(c.bodyLeft, budget));
    const std::size_t old = body.size();
    Result<std::optional<std::size_t>> r;
    body.resize_and_overwrite(old + want, [&](char* p, std::size_t) {
      r = commons::TryRead(c.fd.Get(), std::span<char>(p + old, want));
      return old + (r && *r ? **r : 0);
    });
    if (!r) {
      closeConn(c);  // reset or failed: there is nobody to answer
      return false;
    }
    if (!*r) return true;  // nothing more for now
    if (**r == 0) {
      c.peerEof = true;
      return true;
    }
    c.bodyLeft -= static_cast<uint64_t>(**r);
    budget -= **r;
    if (c.progress) renewDeadline(c);
  }
  return true;
}

void HttpServer::State::advance(Conn& c) {
  const uint64_t id = c.id;
  for (;;) {
    const std::size_t avail = c.in.size() - c.inPos;
    if (c.phase == Phase::Waiting) {
      if (avail == 0) {
        if (c.peerEof) closeConn(c);  // the peer is done, and so is the connection
        return;
      }
      if (!c.headerStarted) {
        c.headerStarted = true;
        // A kept-alive connection's next request has the header time from its first byte.
        if (c.served) setDeadline(c, SteadyClock::now() + options.headerTimeout);
      }
      if (!c.parser) {
        c.parser = ParserPtr(new Parser());
        c.parser->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(options.headerLimit, UINT32_MAX)));
        // No limit until admission has named the route's; a lengthy header alone is not refused
        // before its route is known.
        c.parser->body_limit(std::numeric_limits<std::uint64_t>::max());
        c.parser->eager(false);
      }
      beast::error_code ec;
      const std::size_t used = c.parser->put(net::buffer(c.in.data() + c.inPos, avail), ec);
      c.inPos += used;
      if (ec == http::error::need_more) {
        if (c.peerEof) closeConn(c);  // a header that will never end
        return;
      }
      if (ec == http::error::header_limit) {
        refuse(c, statusReply(431));
        return;
      }
      if (ec) {
        refuse(c, statusReply(400));
        return;
      }
      if (!c.parser->is_header_done()) return;
      onHeader(c);
      if (!conns.contains(id)) return;
      continue;
    }
    if (c.phase != Phase::Body) return;
    if (c.direct) {
      if (c.bodyLeft > 0 && avail > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(c.bodyLeft, avail));
        c.parser->request.Body.append(c.in.data() + c.inPos, n);
        c.inPos += n;
        c.bodyLeft -= n;
      }
      if (c.bodyLeft == 0) {
        dispatch(c, std::nullopt);
      } else if (c.peerEof) {
        dispatch(c, Error("unexpected EOF"));
      }
      return;
    }
    if (c.parser->is_done()) {
      dispatch(c, std::nullopt);
      return;
    }
    if (avail > 0) {
      beast::error_code ec;
      const std::size_t used = c.parser->put(net::buffer(c.in.data() + c.inPos, avail), ec);
      c.inPos += used;
      if (ec == http::error::body_limit) {
        tooLarge.fetch_add(1);
        HttpResponse res;
        WriteBodyTooLarge(res);
        reply(c, std::move(res), After::Linger);
        return;
      }
      if (ec && ec != http::error::need_more) {
        reply(c, statusReply(400), After::Linger);
        return;
      }
      const uint64_t got = c.parser->request.Body.size();
      if (got > c.held) {
        if (!holdBody(c, got - c.held)) {
          refused.fetch_add(1);
          logRefused("too many request body bytes being read");
          reply(c, statusReply(503), After::Linger);
          return;
        }
        // A chunked body's time grows with what has come of it.
        if (c.until) c.until = bodyDue(c, got);
      }
      if (used > 0 || c.parser->is_done()) continue;
    }
    if (c.peerEof) {
      dispatch(c, Error("unexpected EOF"));
      return;
    }
    return;
  }
}

void HttpServer::State::onHeader(Conn& c) {
  Parser& parser = *c.parser;
  c.version = parser.version;
  c.keepAlive = parser.keep_alive();
  c.head = parser.head;
  c.bodyFailed = false;
  c.direct = false;
  c.bodyLeft = 0;
  if (auto status = checkTransferCoding(parser)) {
    refuse(c, statusReply(*status));
    return;
  }

  // The request moves on; its body, still to come, is read into the parser's.
  HttpRequest request = std::move(parser.request);
  parser.request.Body.clear();
  request.PeerAddress = c.peer.address;
  request.PeerPort = c.peer.port;
  request.LocalAddress = c.local.address;
  request.LocalPort = c.local.port;

  HttpResponse response;
  std::optional<HttpAdmission> admitted;
  try {
    admitted = handler->Admit(request, response);
  } catch (const std::exception& e) {
    if (auto dropped = failedLog.Admit())
      logger().Errorf("HTTP handler failed.", String("uri", request.Target.Shown()),
                      String("errorString", e.what()), Uint("suppressed", *dropped));
    refuse(c, statusReply(500));
    return;
  }
  if (!admitted) {
    refuse(c, std::move(response));
    return;
  }
  const uint64_t limit = std::min(admitted->BodyLimit, options.bodyLimit);
  if (auto length = c.parser->content_length(); length && *length > limit) {
    tooLarge.fetch_add(1);
    HttpResponse res;
    WriteBodyTooLarge(res);
    refuse(c, std::move(res));
    return;
  }
  c.parser->body_limit(limit);
  const Room room = admitted->Authorized ? Room::Authorized : Room::Open;
  if (!takeRoom(room)) {
    refused.fetch_add(1);
    logRefused("too many requests being served");
    refuse(c, statusReply(503));
    return;
  }
  c.room = room;
  // The client id is the authoriser's, written over whatever the caller sent.
  c.caller = room == Room::Authorized ? request.Headers.Get(kClientIdHeader) : std::string();
  c.request = std::move(request);
  c.admission = std::move(*admitted);
  // A body of announced length takes its room now, leaving the oldest waiting body's claim
  // alone; without room, one of which nothing has been read may wait for it.
  if (auto length = c.parser->content_length(); length && !holdBody(c, *length, oldestWaiting())) {
    if (mayAwaitRoom(c)) {
      c.wants = *length;
      awaitRoom(c);
      return;
    }
    refuseForBodyRoom(c, "too many request body bytes being read");
    return;
  }
  startBody(c);
}

void HttpServer::State::startBody(Conn& c) {
  Parser& parser = *c.parser;
  setPool(c, Pool::None);
  // A request that waited for room is read again (one that did not is still watched so).
  setEvents(c, kReadWatch);
  // An admitted body of announced length gets that length at once (growing it piece by piece
  // would copy it again and again; pages are only taken as the bytes arrive) and is read
  // straight into place.
  c.direct = false;
  if (auto length = parser.content_length(); length && *length > 0) {
    parser.request.Body.reserve(*length);
    c.direct = true;
    c.bodyLeft = *length;
  }
  c.phase = Phase::Body;
  c.bodyStart = SteadyClock::now();
  if (c.room == Room::Authorized) {
    // Each byte renews the stall time, up to the time its whole length has.
    const auto due = bodyDue(c, c.bodyLeft);
    setDeadline(c, std::min(c.bodyStart + options.bodyStallTimeout, due), options.bodyStallTimeout, due);
  } else {
    // A caller that proved nothing has a fixed time for its whole body.
    setDeadline(c, SteadyClock::now() + options.headerTimeout);
  }
  if (!parser.is_done() && c.version >= 11 && parser.expectContinue) {
    c.outHead = "HTTP/1.1 100 Continue\r\n\r\n";
    c.outPos = 0;
    std::optional<Error> failure;
    const auto r = writeOut(c, failure);
    if (r == WriteResult::Failed) {
      closeConn(c);
      return;
    }
    if (r == WriteResult::Blocked) {
      setEvents(c, EPOLLIN | EPOLLRDHUP | EPOLLOUT);
    } else {
      c.outHead.clear();
      c.outPos = 0;
    }
  }
}

// Runs at the end of the loop's turns in which body room was freed or the waiting changed. The
// waiting requests are looked at oldest first; each is judged as though the oldest still
// waiting held its claim, so room goes to a younger one only where it leaves the oldest's need
// whole. Each admitted one starts reading at once, from what its buffer already holds.
void HttpServer::State::admitWaiting() {
  while (roomFreed && !roomWaiting.empty()) {
    roomFreed = false;
    const std::vector<uint64_t> ids(roomWaiting.begin(), roomWaiting.end());
    for (uint64_t id : ids) {
      auto it = conns.find(id);
      if (it == conns.end() || !it->second->awaiting) continue;
      Conn& c = *it->second;
      try {
        if (!holdBody(c, c.wants, oldestWaiting())) continue;
        leaveRoomWait(c);
        startBody(c);
        if (conns.contains(id) && c.phase == Phase::Body) advance(c);
      } catch (const std::exception& e) {
        failedOn(id, e);
      }
    }
  }
  roomFreed = false;
}

void HttpServer::State::dispatch(Conn& c, std::optional<Error> bodyError) {
  if (bodyError) {
    c.request.BodyError = std::move(bodyError);
    c.bodyFailed = true;
  } else {
    c.request.Body = std::move(c.parser->request.Body);
    if (c.request.Body.size() >= kTrimThreshold) c.large = true;
  }
  c.parser.reset();
  c.direct = false;
  c.bodyLeft = 0;
  if (c.inPos == c.in.size()) {
    std::string().swap(c.in);
    c.inPos = 0;
  }
  setDeadline(c, std::nullopt);
  if (c.admission.ServeAsync) {
    serveAsync(c);
    return;
  }
  // A large body is copied on its way to where it is kept; that is left to a thread too.
  c.servedHere = !c.admission.MayBlock && c.request.Body.size() < kTrimThreshold;
  if (c.servedHere) {
    serveHere(c);
    return;
  }
  c.phase = Phase::Serving;
  c.closed = std::stop_source();
  c.request.CloseSignal = c.closed.get_token();
  watchClose(c);

  auto job = std::make_shared<Job>();
  job->id = c.id;
  job->request = std::move(c.request);
  job->serve = std::move(c.admission.Serve);
  c.request = HttpRequest{};
  c.admission = HttpAdmission{};
  bool started = false;
  try {
    started = options.startTask([this, job] { runJob(*job); });
  } catch (const std::exception&) {
    started = false;
  }
  if (!started) {
    refused.fetch_add(1);
    logRefused("no thread to serve it");
    reply(c, statusReply(503), After::Close);
  }
}

void HttpServer::State::refuse(Conn& c, HttpResponse res) {
  // The rest of the request is never read: the connection ends after the answer.
  const bool unread = c.parser == nullptr || !c.parser->is_header_done() || !c.parser->is_done() ||
                      c.inPos < c.in.size();
  reply(c, std::move(res), unread ? After::Linger : After::Close);
}


}  // namespace fg::ipc
