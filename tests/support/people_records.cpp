/*
 * Builds and reads A_PEOPLE records as raw bytes at fixed offsets: the name at 0, the age at 20
 * and the note at 22, which must agree with the widths 20, 2 and 10 given in fields().
 */
#include "tests/support/people_records.h"

#include <cstring>

#include "engine/layout.h"

namespace testing_support::people {

std::vector<tools::FieldSpec> fields() {
  using namespace engine::field_type;
  return {{"Name", kChar, 20, true, 0},
          {"Age", kUnsignedShort, 2, true, 1},
          {"Note", kChar, 10, false, 0}};
}

Bytes person(const std::string& name, std::uint16_t age, const std::string& note) {
  Bytes d(kDataLength, 0);
  // The name may be at most 20 bytes long; a shorter one keeps zeros behind it, since the buffer
  // starts zeroed.
  std::memcpy(d.data(), name.data(), name.size());
  engine::put16(d.data() + 20, age);
  std::memcpy(d.data() + 22, note.data(), note.size());
  return d;
}

Bytes name_value(const std::string& name) {
  Bytes v(20, 0);
  std::memcpy(v.data(), name.data(), name.size());
  return v;
}

Bytes age_value(std::uint16_t age) {
  Bytes v(2);
  engine::put16(v.data(), age);
  return v;
}

std::string text_at(const unsigned char* p, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(p),
                     strnlen(reinterpret_cast<const char*>(p), n));
}

std::string note_of(const Bytes& d) { return text_at(d.data() + 22, 10); }

}  // namespace testing_support::people
