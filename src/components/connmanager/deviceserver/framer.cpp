// Splits the byte stream of a connection into whole packets, before the codec decodes them.
#include <algorithm>

#include "components/connmanager/deviceserver/session_internal.h"

namespace fg::components::connmanager::deviceserver {

Result<Framer::Event> Framer::Feed(std::string_view& data) {
  while (!data.empty()) {
    switch (stage_) {
      case Stage::First: {
        first_ = static_cast<uint8_t>(data[0]);
        data.remove_prefix(1);
        if (auto st = fg::mqtt::CheckFirstByte(first_); !st) return Fail(st.error());
        // Before a CONNECT is accepted nothing else is read, not even its length.
        if (connectLimit_ && (first_ >> 4) != static_cast<uint8_t>(fg::mqtt::PacketType::Connect))
          return Fail(Error::Format("{} before CONNECT", fg::mqtt::PacketTypeName(first_ >> 4)).Tagged(kNotAConnect));
        length_.Reset();
        stage_ = Stage::Length;
        break;
      }
      case Stage::Length: {
        auto done = length_.Push(static_cast<uint8_t>(data[0]));
        data.remove_prefix(1);
        if (!done) return Fail(done.error());
        if (!*done) break;
        want_ = announced_ = length_.Value();
        if (connectLimit_ && want_ > connectLimit_)
          return Fail(Error::Format("CONNECT of {} bytes is above the limit of {} bytes", want_, connectLimit_)
                          .Tagged(fg::mqtt::kPacketTooLarge));
        if (want_ > kMaxRemainingLength) {
          // A PUBLISH too large is passed over without keeping its bytes; anything else that
          // large is not a packet this server ever takes.
          if ((first_ >> 4) != static_cast<uint8_t>(fg::mqtt::PacketType::Publish))
            return Fail(Error::Format("{} of {} bytes is above the limit of {} bytes",
                                      fg::mqtt::PacketTypeName(first_ >> 4), want_, kMaxRemainingLength)
                            .Tagged(fg::mqtt::kPacketTooLarge));
          stage_ = Stage::Skip;
          break;
        }
        stage_ = Stage::Body;
        body_.clear();
        body_.reserve(std::min<uint32_t>(want_, 4096));
        if (want_ == 0) return finish();
        break;
      }
      case Stage::Body: {
        size_t take = std::min<size_t>(want_ - body_.size(), data.size());
        body_.append(data.data(), take);
        data.remove_prefix(take);
        if (body_.size() == want_) return finish();
        break;
      }
      case Stage::Skip: {
        size_t take = std::min<size_t>(want_, data.size());
        want_ -= static_cast<uint32_t>(take);
        data.remove_prefix(take);
        if (want_ == 0) {
          stage_ = Stage::First;
          Event e;
          e.kind = Event::Kind::Skipped;
          e.first = first_;
          e.skipped = announced_;
          return e;
        }
        break;
      }
    }
  }
  return Event{};
}

Result<Framer::Event> Framer::finish() {
  Event e;
  e.kind = Event::Kind::Packet;
  e.first = first_;
  e.body = std::move(body_);
  body_ = std::string();  // an idle connection keeps no buffer
  stage_ = Stage::First;
  return e;
}

}  // namespace fg::components::connmanager::deviceserver
