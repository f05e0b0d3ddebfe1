// Random and mutated input, fed in random pieces: the decoder must never crash, never hold more
// than its limit, fail only with its own errors, decode the same way however the bytes are
// split, and every packet it accepts must encode again and decode to itself.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mqtt/decoder.h"
#include "mqtt/packet.h"
#include "mqtt_test_util.h"

namespace fg::mqtt {
namespace {

constexpr uint32_t kLimit = 300;

std::vector<std::string> Seeds() {
  Connect c;
  c.clientId = "fuzz";
  c.will = Will{"w/t", "gone", 1, true};
  c.username = "u";
  c.password = "secret";
  std::vector<Packet> packets = {
      c,
      Connack{true, 0},
      Publish{false, 0, false, "a/b", 0, "payload"},
      Publish{true, 2, true, "x", 513, std::string(200, 'q')},
      Puback{1},
      Pubrec{2},
      Pubrel{3},
      Pubcomp{4},
      Subscribe{5, {{"a/#", 1}, {"+", 2}}},
      Suback{5, {0, 0x80}},
      Unsubscribe{6, {"a/#"}},
      Unsuback{6},
      Pingreq{},
      Pingresp{},
      Disconnect{},
  };
  std::vector<std::string> out;
  for (const auto& p : packets) out.push_back(*Encode(p));
  return out;
}

std::string Mutate(std::mt19937_64& rng, const std::vector<std::string>& seeds) {
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  std::string s;
  switch (pick(4)) {
    case 0: {  // random bytes
      s.resize(pick(64));
      for (auto& ch : s) ch = static_cast<char>(rng());
      return s;
    }
    case 1: {  // a few valid packets back to back
      for (size_t i = 0, n = 1 + pick(3); i < n; ++i) s += seeds[pick(seeds.size())];
      break;
    }
    default:
      s = seeds[pick(seeds.size())];
  }
  for (size_t i = 0, n = 1 + pick(3); i < n && !s.empty(); ++i) {
    switch (pick(5)) {
      case 0: s[pick(s.size())] ^= static_cast<char>(1 << pick(8)); break;  // bit flip
      case 1: s.resize(pick(s.size())); break;                              // truncation
      case 2: s[std::min<size_t>(1, s.size() - 1)] = static_cast<char>(rng()); break;  // length byte
      case 3: s.insert(pick(s.size() + 1), 1, static_cast<char>(rng())); break;        // extra byte
      case 4: s[pick(s.size())] = static_cast<char>(rng()); break;
    }
  }
  return s;
}

// Feeds the bytes in random pieces, checking the bound at every step.
testing::Decoded FeedRandomly(std::mt19937_64& rng, std::string_view bytes, size_t& maxHeld) {
  Decoder d(kLimit);
  testing::Decoded out;
  while (!bytes.empty()) {
    size_t n = 1 + rng() % std::min<size_t>(bytes.size(), 40);
    std::string_view piece = bytes.substr(0, n);
    bytes.remove_prefix(n);
    while (!piece.empty()) {
      auto r = d.Feed(piece);
      maxHeld = std::max(maxHeld, d.Buffered());
      if (!r) {
        out.error = r.error();
        auto again = d.Feed(piece);
        EXPECT_FALSE(again);
        return out;
      }
      if (*r) out.packets.push_back(std::move(**r));
    }
  }
  return out;
}

void FuzzRun(uint64_t seed, int iterations) {
  std::mt19937_64 rng(seed);
  auto seeds = Seeds();
  size_t maxHeld = 0;
  int accepted = 0, refused = 0;
  for (int i = 0; i < iterations; ++i) {
    std::string bytes = Mutate(rng, seeds);
    auto whole = testing::DecodeAll(bytes, 0, kLimit);
    auto split = FeedRandomly(rng, bytes, maxHeld);
    ASSERT_EQ(split.packets, whole.packets) << "seed " << seed << " iteration " << i;
    ASSERT_EQ(ErrorText(split.error), ErrorText(whole.error)) << "seed " << seed << " iteration " << i;
    if (whole.error) {
      ++refused;
      ASSERT_TRUE(whole.error->Is(kMalformedPacket) || whole.error->Is(kPacketTooLarge))
          << "seed " << seed << ": " << whole.error->Message();
    } else {
      ++accepted;
    }
    for (const auto& p : whole.packets) {
      auto again = Encode(p);
      ASSERT_TRUE(again) << "seed " << seed << " iteration " << i << ": " << again.error().Message();
      auto back = testing::DecodeAll(*again);
      ASSERT_FALSE(back.error) << "seed " << seed << ": " << back.error->Message();
      ASSERT_EQ(back.packets.size(), 1u);
      ASSERT_EQ(back.packets[0], p) << "seed " << seed << " iteration " << i;
    }
  }
  EXPECT_LE(maxHeld, kLimit);
  // Both sides of the decoder were reached.
  EXPECT_GT(accepted, iterations / 20);
  EXPECT_GT(refused, iterations / 20);
}

TEST(MqttFuzz, DecoderSurvivesRandomAndMutatedInputWithinItsLimit) {
  FuzzRun(0x6d717474, 20'000);
  uint64_t seed = std::random_device{}();
  SCOPED_TRACE("random seed " + std::to_string(seed));
  FuzzRun(seed, 20'000);
}

}  // namespace
}  // namespace fg::mqtt
