// The journal's two checksums.
#include "engine/journal_format.h"

#include <bit>

namespace engine {

namespace {

// The eight bytes at p as a little-endian number: one load where the
// machine's order is that one.
std::uint64_t get64(const unsigned char* p) {
  std::uint64_t v = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&v, p, sizeof v);
  } else {
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  }
  return v;
}

}  // namespace

// Four lanes over 32-byte stripes, each word mixed in by xor and an odd
// multiplier (so that any change of one word changes its lane), then the
// lanes, the length and the tail folded together.
std::uint32_t journal_record_sum(const unsigned char* p, std::size_t n) {
  constexpr std::uint64_t kOdd = 0x9E3779B97F4A7C15ull;
  std::uint64_t h[4] = {0x243F6A8885A308D3ull, 0x13198A2E03707344ull, 0xA4093822299F31D0ull,
                        0x082EFA98EC4E6C89ull};
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32)
    for (int l = 0; l < 4; ++l) h[l] = (h[l] ^ get64(p + i + 8 * std::size_t(l))) * kOdd;
  for (; i + 8 <= n; i += 8) h[0] = (h[0] ^ get64(p + i)) * kOdd;
  for (; i < n; ++i) h[1] = (h[1] ^ p[i]) * kOdd;
  std::uint64_t x = h[0] ^ std::rotl(h[1], 17) ^ std::rotl(h[2], 31) ^ std::rotl(h[3], 47) ^ n;
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDull;
  x ^= x >> 33;
  return static_cast<std::uint32_t>(x ^ (x >> 32));
}

namespace journal {

std::uint32_t bytewise_sum(const unsigned char* p, std::size_t n) {
  std::uint32_t h = 2166136261u;
  for (std::size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 16777619u;
  }
  return h;
}

}  // namespace journal
}  // namespace engine
