#include "commons/uuid.h"

#include <string.h>

#include <array>
#include <cstring>
#include <optional>
#include <span>

#include "commons/fork_generation.h"
#include "commons/random.h"

namespace fg::commons {

namespace {

// Random bytes are fetched from the kernel a block at a time, so an id on a hot path costs a
// copy rather than a system call. Each thread has its own small block; bytes handed out are
// wiped from it, and a forked child drops what its parent held, which would otherwise give both
// the same ids.
constexpr std::size_t kRandomBlock = 256;

struct RandomBlock {
  std::array<uint8_t, kRandomBlock> bytes{};
  std::size_t used = kRandomBlock;
  uint64_t generation = 0;
};

void randomBytes(uint8_t* out, std::size_t len) {
  thread_local RandomBlock block;
  const std::optional<uint64_t> generation = commons::ForkGeneration();
  if (!generation || len > kRandomBlock) {
    KernelRandom(std::span<uint8_t>(out, len));
    return;
  }
  if (block.generation != *generation) {
    explicit_bzero(block.bytes.data(), block.bytes.size());
    block.used = kRandomBlock;
    block.generation = *generation;
  }
  if (kRandomBlock - block.used < len) {
    KernelRandom(block.bytes);
    block.used = 0;
  }
  std::memcpy(out, block.bytes.data() + block.used, len);
  explicit_bzero(block.bytes.data() + block.used, len);
  block.used += len;
}

std::string format(const uint8_t* b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += kHex[b[i] >> 4];
    s += kHex[b[i] & 0xf];
  }
  return s;
}

}  // namespace

std::string UUID() {
  std::array<uint8_t, 16> b;
  randomBytes(b.data(), b.size());
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // the RFC 4122 variant
  return format(b.data());
}

Result<std::string> BytesToUUID(std::span<const uint8_t> bytes) {
  if (bytes.size() != 16) return Fail("Given slice is not valid UUID sequence");
  return format(bytes.data());
}

Result<std::array<uint8_t, 16>> UUIDToBytes(std::string_view text) {
  std::array<uint8_t, 16> out{};
  size_t n = 0;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  int high = -1;
  for (char c : text) {
    if (c == '-') continue;
    const int d = digit(c);
    if (d < 0 || n == out.size()) return Fail("invalid UUID text");
    if (high < 0) {
      high = d;
    } else {
      out[n++] = static_cast<uint8_t>(high << 4 | d);
      high = -1;
    }
  }
  if (n != out.size() || high >= 0) return Fail("invalid UUID text");
  return out;
}

}  // namespace fg::commons
