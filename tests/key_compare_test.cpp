// The ordering of field values: every type code, signed and unsigned
// widths, reals with NaN and signed zero, case-blind NUL-ended text.
#include <gtest/gtest.h>

#include <bit>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "app/key_scan.h"
#include "engine/engine_state.h"
#include "engine/key_compare.h"
#include "engine/layout.h"
#include "tests/support/engine_fixture.h"

namespace {

using engine::FieldDesc;

FieldDesc field(std::uint8_t type, std::uint16_t length) {
  FieldDesc f{};
  f.type = type;
  f.length = length;
  return f;
}

int sign(int v) { return (v > 0) - (v < 0); }

std::vector<unsigned char> le(std::uint64_t v, int width) {
  std::vector<unsigned char> b(static_cast<std::size_t>(width));
  for (int i = 0; i < width; ++i) b[std::size_t(i)] = static_cast<unsigned char>(v >> (8 * i));
  return b;
}
std::vector<unsigned char> f32(float v) { return le(std::bit_cast<std::uint32_t>(v), 4); }
std::vector<unsigned char> f64(double v) { return le(std::bit_cast<std::uint64_t>(v), 8); }
std::vector<unsigned char> text(const std::string& s, std::size_t n) {
  std::vector<unsigned char> b(n, 0);
  std::memcpy(b.data(), s.data(), std::min(s.size(), n));
  return b;
}

struct Case {
  const char* what;
  std::uint8_t type;
  std::uint16_t length;
  std::vector<unsigned char> a, b;
  int expected;  // sign of key_compare_field (f, a, b)
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class KeyCompareTable : public ::testing::TestWithParam<Case> {};

TEST_P(KeyCompareTable, OrdersByTypeCode) {
  const Case& c = GetParam();
  const FieldDesc f = field(c.type, c.length);
  EXPECT_EQ(sign(engine::key_compare_field(f, c.a.data(), c.b.data())), c.expected) << c.what;
  // The order is antisymmetric.
  EXPECT_EQ(sign(engine::key_compare_field(f, c.b.data(), c.a.data())), -c.expected)
      << c.what << " (swapped)";
}

const float kNaNf = std::numeric_limits<float>::quiet_NaN();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    AllTypes, KeyCompareTable,
    ::testing::Values(
        Case{"signed 8-bit 0x80 before 0x7F", 0x01, 1, {0x80}, {0x7F}, -1},
        Case{"signed 8-bit, length 0", 0x01, 0, {0xFF}, {0x01}, 0},
        Case{"unsigned 8-bit 0x80 after 0x7F", 0x81, 1, {0x80}, {0x7F}, 1},
        Case{"signed 16 -30000 before 30000", 0x02, 2, le(std::uint16_t(-30000), 2), le(30000, 2),
             -1},
        Case{"signed 16 (code 4)", 0x04, 2, le(0xFFFF, 2), le(0, 2), -1},
        Case{"unsigned 16 0xFFFF after 1", 0x82, 2, le(0xFFFF, 2), le(1, 2), 1},
        Case{"unsigned 16 (code 0x84)", 0x84, 2, le(0x8000, 2), le(0x7FFF, 2), 1},
        Case{"signed 32 -1 before 0", 0x08, 4, le(0xFFFFFFFF, 4), le(0, 4), -1},
        Case{"signed 32 low word unsigned", 0x08, 4, le(0x0000FFFF, 4), le(0x00000001, 4), 1},
        Case{"signed 32 high word first", 0x08, 4, le(0x00010000, 4), le(0x0000FFFF, 4), 1},
        Case{"signed 32 equal", 0x08, 4, le(123456, 4), le(123456, 4), 0},
        Case{"unsigned 32 all ones last", 0x88, 4, le(0xFFFFFFFF, 4), le(0xFFFFFFFE, 4), 1},
        Case{"single 1.5 before 2.5", 0x10, 4, f32(1.5f), f32(2.5f), -1},
        Case{"single -0.0 equals +0.0", 0x10, 4, f32(-0.0f), f32(0.0f), 0},
        Case{"single NaN equals a number", 0x10, 4, f32(kNaNf), f32(1.0f), 0},
        Case{"single NaN equals NaN", 0x10, 4, f32(kNaNf), f32(kNaNf), 0},
        Case{"double -1e300 before 1e-300", 0x20, 8, f64(-1e300), f64(1e-300), -1},
        Case{"double -0.0 equals +0.0", 0x20, 8, f64(-0.0), f64(0.0), 0},
        Case{"double NaN equals a number", 0x20, 8, f64(kNaN), f64(-5.0), 0},
        Case{"text adams before Baker", 0x01, 30, text("adams", 30), text("Baker", 30), -1},
        Case{"text baker equals BAKER", 0x01, 30, text("baker", 30), text("BAKER", 30), 0},
        Case{"text (code 0x81) case-blind", 0x81, 30, text("sMiTh", 30), text("SmItH", 30), 0},
        Case{"text ends at NUL", 0x01, 8, text(std::string("AB\0X", 4), 8),
             text(std::string("AB\0Y", 4), 8), 0},
        Case{"shorter text first", 0x01, 8, text("AB", 8), text("ABC", 8), -1},
        Case{"full length without NUL, equal", 0x01, 4, text("WXYZ", 4), text("wxyz", 4), 0},
        Case{"full length without NUL, last byte", 0x01, 4, text("WXYA", 4), text("WXYB", 4), -1},
        Case{"bytes from 0x80 after letters", 0x01, 4, text("\x80", 4), text("z", 4), 1},
        Case{"a folds to A, below _ (0x5F)", 0x01, 4, text("_", 4), text("a", 4), 1},
        Case{"unknown code 0x00 equal", 0x00, 4, le(1, 4), le(2, 4), 0},
        Case{"unknown code 0x40 equal", 0x40, 4, le(7, 4), le(0, 4), 0},
        Case{"unknown code 0x03 equal", 0x03, 2, le(7, 2), le(0, 2), 0}));

TEST(KeyTextCompare, DifferenceOfFirstUpperCasedPair) {
  const unsigned char a[] = "abc";
  const unsigned char b[] = "ABD";
  EXPECT_EQ(engine::key_text_compare(a, b, 3), 'C' - 'D');
  const unsigned char hi[] = {0xFF, 0};
  const unsigned char nul[] = {0x00, 0};
  EXPECT_EQ(engine::key_text_compare(hi, nul, 2), 255);
  EXPECT_EQ(engine::key_text_compare(nul, hi, 2), -255);
  // Only n bytes are compared.
  EXPECT_EQ(engine::key_text_compare(a, b, 2), 0);
  EXPECT_EQ(engine::key_text_compare(a, b, 0), 0);
}

// The comparison as a plain loop over the bytes, one pair at a time.
int text_compare_bytewise(const unsigned char* a, const unsigned char* b, unsigned n) {
  auto up = [](unsigned char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : int(c); };
  int ca = 0, cb = 0;
  while (n-- != 0) {
    ca = up(*a++);
    cb = up(*b++);
    if (ca == 0 || ca != cb) break;
  }
  return ca - cb;
}

TEST(KeyTextCompare, AgreesWithTheBytewiseLoopOnLongValues) {
  // Values of every key length up to 40 bytes from a small alphabet (both
  // cases, NUL, high bytes), mostly alike so that long equal runs, a NUL
  // inside them and a difference only of case at any offset all occur,
  // with the values starting at odd addresses; their forms compare alike.
  // The letters' neighbours in the table ('@', '[', '`', '{') and bytes
  // above 0x80 whose low seven bits are a letter must not fold.
  const unsigned char alphabet[] = {'a', 'A', 'z', 'Z', 0,    0xE9, ' ',  '@',
                                    '[', '`', '{', 'q', 0xE1, 0xFA, 0x7F, 0xC1};
  std::uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7FFF;
  };
  unsigned char buffer_a[48], buffer_b[48];
  for (int round = 0; round < 20000; ++round) {
    const unsigned n = next() % 41;
    unsigned char* a = buffer_a + 1 + next() % 3;
    unsigned char* b = buffer_b + 1 + next() % 3;
    for (unsigned i = 0; i < n; ++i) a[i] = b[i] = alphabet[next() % 2 == 0 ? 0 : next() % 16];
    const int changes = int(next() % 3);
    for (int c = 0; c < changes && n > 0; ++c) b[next() % n] = alphabet[next() % 16];
    if (next() % 2 == 0)  // letters of other case
      for (unsigned i = 0; i < n; ++i)
        if (std::isalpha(b[i]) && next() % 2 == 0) b[i] = static_cast<unsigned char>(b[i] ^ 0x20);
    ASSERT_EQ(engine::key_text_compare(a, b, n), text_compare_bytewise(a, b, n))
        << "round " << round << " length " << n;
    ASSERT_EQ(engine::key_text_compare(b, a, n), text_compare_bytewise(b, a, n))
        << "round " << round << " length " << n;
    // The program's scans order their key values by the same comparison.
    ASSERT_EQ(app::KeyScan::text_order(a, b, int(n)), text_compare_bytewise(a, b, n))
        << "round " << round << " length " << n;
    // The values' forms order the same way under memcmp.
    unsigned char form_a[48], form_b[48];
    engine::key_text_form(a, n, form_a);
    engine::key_text_form(b, n, form_b);
    ASSERT_EQ(sign(n == 0 ? 0 : std::memcmp(form_a, form_b, n)),
              sign(text_compare_bytewise(a, b, n)))
        << "round " << round << " length " << n;
  }
}

TEST(KeyCompareWidth, NumericFieldShorterThanItsTypeReadsOnlyItsBytes) {
  // A dictionary whose 4-byte real sits in a 2-byte field: only the field's
  // two bytes take part (the rest counts as zero), nothing beyond is read.
  const FieldDesc f = field(0x88, 2);
  std::vector<unsigned char> a = {0x01, 0x00};
  std::vector<unsigned char> b = {0x02, 0x00};
  EXPECT_LT(engine::key_compare_field(f, a.data(), b.data()), 0);
}

class KeyCompareNamedField : public testing_support::EngineTest {};

// The field named decides, whichever field the catalog's cursor is on.
TEST_F(KeyCompareNamedField, UsesTheFieldDescItIsGivenNotTheCursor) {
  ASSERT_EQ(open_db(tools::DictWriter().record(
                "A_X", {{"Name", 0x01, 8, true, 0}, {"Size", 0x82, 2, true, 1}})),
            DB_OK);
  const auto a = le(0x61, 8);  // "a" as text, 0x61 as a number
  const auto b = le(0x41, 8);  // "A" as text, 0x41 as a number
  const engine::FieldDesc& name = engine::db().fields[0];
  const engine::FieldDesc& size = engine::db().fields[1];
  engine::db().cur_field = 1;
  EXPECT_EQ(engine::key_compare_field(name, a.data(), b.data()), 0);
  engine::db().cur_field = 0;
  EXPECT_GT(engine::key_compare_field(size, a.data(), b.data()), 0);
}

}  // namespace
