// A connection's bytes into packets, each to its handler.
#include "components/connmanager/deviceserver/session_internal.h"

namespace fg::components::connmanager::deviceserver {

using logging::String;

// Handles at most one event per call. Feed moves the front of `in` past what it consumed, so the
// caller repeats the call with the same view until it gets false.
bool Session::Receive(std::string_view& in) {
  auto ev = framer_.Feed(in);
  if (!ev) {
    // Both branches end in the same close; only the limiter and text differ, so a flood of
    // non-CONNECT openers can't use up the decode lines' share.
    if (ev.error().Is(kNotAConnect)) {
      LogRepeatable(Limit(&LogLimits::notConnect), logging::LogLevel::Error,
                    "MQTT protocol error: the first packet must be CONNECT.", String("address", link_.Peer()),
                    logging::Err(ev.error()));
    } else {
      LogRepeatable(Limit(&LogLimits::decode), logging::LogLevel::Error,
                    "MQTT message decoding error: unable to decode received MQTT message.",
                    String("address", link_.Peer()), logging::Err(ev.error()));
    }
    link_.CloseNow();
    return false;
  }
  // An oversized PUBLISH costs only that message: the framer has already passed over its bytes, so
  // the next call starts at a packet boundary.
  if (ev->kind == Framer::Event::Kind::Skipped) {
    link_.NoteDrop(DropKind::TooLarge, clientid_);
    return true;
  }
  // The bytes ran out mid-packet; the framer keeps its progress and resumes with the next read.
  if (ev->kind != Framer::Event::Kind::Packet) return false;
  auto p = fg::mqtt::DecodePacket(ev->first, ev->body);
  if (!p) {
    LogRepeatable(Limit(&LogLimits::decode), logging::LogLevel::Error,
                  "MQTT message decoding error: unable to decode received MQTT message.",
                  String("address", link_.Peer()), logging::Err(p.error()));
    link_.CloseNow();
    return false;
  }
  dispatch(*p);
  return true;
}

// Each std::get relies on TypeOf naming the alternative that p holds; a mismatch would throw
// std::bad_variant_access.
void Session::dispatch(fg::mqtt::Packet& p) {
  using fg::mqtt::PacketType;
  // The framer lets nothing but a CONNECT through before one was accepted.
  switch (fg::mqtt::TypeOf(p)) {
    case PacketType::Connect: return onConnect(std::get<fg::mqtt::Connect>(p));
    case PacketType::Publish: return onPublish(std::get<fg::mqtt::Publish>(p));
    case PacketType::Subscribe: return onSubscribe(std::get<fg::mqtt::Subscribe>(p));
    case PacketType::Unsubscribe: return onUnsubscribe(std::get<fg::mqtt::Unsubscribe>(p));
    case PacketType::Pingreq: return onPingreq();
    case PacketType::Disconnect: return onDisconnect();
    default:
      // Checked first because the message is formatted before the limiter can hold the line back.
      if (Log().Enabled(logging::LogLevel::Error))
        LogRepeatable(Limit(&LogLimits::unknownType), logging::LogLevel::Error,
                      fmt::format("Reader: unknown message type: {}", fg::mqtt::PacketName(p)));
      return link_.CloseNow();
  }
}

}  // namespace fg::components::connmanager::deviceserver
