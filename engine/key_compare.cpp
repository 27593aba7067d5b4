// The ordering of field values by type code.
#include "engine/key_compare.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "engine/layout.h"

namespace engine {

namespace {

template <typename T>
std::int16_t order(T a, T b) {
  if (a < b) return -1;
  if (b < a) return 1;
  return 0;  // also when either is not a number
}

// A number of `width` bytes from a value of `length` bytes: a field shorter
// than its type's width (an inconsistent dictionary) is read only as far as
// it reaches, the missing high bytes taken as zero, so that no comparison
// reads past a value.
struct Number {
  unsigned char b[8] = {};
  Number(const unsigned char* v, unsigned width, unsigned length) {
    unsigned n = length < width ? length : width;
    for (unsigned i = 0; i < n; ++i) b[i] = v[i];
  }
};

unsigned char upper(unsigned char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

std::uint64_t load8(const unsigned char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
constexpr std::uint64_t kHigh = 0x8080808080808080ull;
constexpr std::uint64_t kEach = 0x0101010101010101ull;

// Every byte of w from 'a' to 'z' made upper case, as upper() does.
std::uint64_t fold8(std::uint64_t w) {
  const std::uint64_t low = w & kLow7;
  const std::uint64_t from_a = low + kEach * (0x80 - 'a');      // high bit: >= 'a'
  const std::uint64_t past_z = low + kEach * (0x80 - 'z' - 1);  // high bit: > 'z'
  const std::uint64_t lower = from_a & ~past_z & ~w & kHigh;
  return w - (lower >> 2);  // 0x80 >> 2 is 'a' - 'A'
}

// High bit of each byte that is not zero.
std::uint64_t nonzero8(std::uint64_t w) { return (((w & kLow7) + kLow7) | w) & kHigh; }

}  // namespace

std::int16_t key_text_compare(const unsigned char* a, const unsigned char* b, unsigned n) {
  // Eight bytes at a time, upper-cased together: the first byte where they
  // differ or a's is zero is where the byte loop below stops (the lowest
  // byte is the first in memory).
  if constexpr (std::endian::native == std::endian::little) {
    while (n >= 8) {
      const std::uint64_t fa = fold8(load8(a));
      const std::uint64_t fb = fold8(load8(b));
      const std::uint64_t stop = nonzero8(fa ^ fb) | (~nonzero8(fa) & kHigh);
      if (stop != 0) {
        const unsigned at = unsigned(std::countr_zero(stop)) / 8;
        return static_cast<std::int16_t>(int((fa >> (8 * at)) & 0xFF) -
                                         int((fb >> (8 * at)) & 0xFF));
      }
      a += 8;
      b += 8;
      n -= 8;
    }
  }
  unsigned char ca = 0;
  unsigned char cb = 0;
  while (n != 0) {
    --n;
    ca = upper(*a++);
    cb = upper(*b++);
    if (ca == 0 || ca != cb) break;
  }
  return static_cast<std::int16_t>(static_cast<int>(ca) - static_cast<int>(cb));
}

void key_text_form(const unsigned char* v, unsigned n, unsigned char* out) {
  unsigned i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // Eight bytes at a time, upper-cased together, up to the first zero.
    for (; i + 8 <= n; i += 8) {
      std::uint64_t w = fold8(load8(v + i));
      const std::uint64_t zero = ~nonzero8(w) & kHigh;
      if (zero != 0) {
        const unsigned at = unsigned(std::countr_zero(zero)) / 8;
        w = at == 0 ? 0 : w & (~std::uint64_t(0) >> (64 - 8 * at));
        std::memcpy(out + i, &w, sizeof w);
        std::memset(out + i + 8, 0, n - i - 8);
        return;
      }
      std::memcpy(out + i, &w, sizeof w);
    }
  }
  for (; i < n && v[i] != 0; ++i) out[i] = upper(v[i]);
  for (; i < n; ++i) out[i] = 0;
}

std::int16_t key_compare_field(const FieldDesc& f, const unsigned char* va,
                               const unsigned char* vb) {
  if (is_text(f)) return key_text_compare(va, vb, f.length);
  unsigned width = 0;
  switch (f.type) {
    case field_type::kChar:
    case field_type::kUnsignedChar:
      width = 1;
      break;
    case field_type::kShort:
    case field_type::kInt:
    case field_type::kUnsignedShort:
    case field_type::kUnsignedInt:
      width = 2;
      break;
    case field_type::kLong:
    case field_type::kUnsignedLong:
    case field_type::kFloat:
      width = 4;
      break;
    case field_type::kDouble:
      width = 8;
      break;
    default:
      return 0;
  }
  const Number na(va, width, f.length);
  const Number nb(vb, width, f.length);
  const unsigned char* a = na.b;
  const unsigned char* b = nb.b;
  switch (f.type) {
    case field_type::kChar:
      return static_cast<std::int16_t>(static_cast<std::int8_t>(a[0]) -
                                       static_cast<std::int8_t>(b[0]));
    case field_type::kUnsignedChar:
      return order<std::uint8_t>(a[0], b[0]);
    case field_type::kShort:
    case field_type::kInt:
      return order(static_cast<std::int16_t>(get16(a)), static_cast<std::int16_t>(get16(b)));
    case field_type::kUnsignedShort:
    case field_type::kUnsignedInt:
      return order(get16(a), get16(b));
    case field_type::kLong: {
      // High words signed first, then the low words unsigned.
      std::int16_t high =
          order(static_cast<std::int16_t>(get16(a + 2)), static_cast<std::int16_t>(get16(b + 2)));
      return high != 0 ? high : order(get16(a), get16(b));
    }
    case field_type::kUnsignedLong:
      return order(get32(a), get32(b));
    case field_type::kFloat:
      return order(std::bit_cast<float>(get32(a)), std::bit_cast<float>(get32(b)));
    case field_type::kDouble: {
      std::uint64_t ra = get32(a) | (static_cast<std::uint64_t>(get32(a + 4)) << 32);
      std::uint64_t rb = get32(b) | (static_cast<std::uint64_t>(get32(b + 4)) << 32);
      return order(std::bit_cast<double>(ra), std::bit_cast<double>(rb));
    }
    default:
      return 0;
  }
}

}  // namespace engine
