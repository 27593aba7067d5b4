/*
 * Turns one stored record image into a single line of text: record name and number, then the
 * fields as NAME=value, then the record numbers that link it into its sets. The snapshot supplies
 * names, offsets and descriptors, while the image supplies the values. No image size is passed, so
 * the caller must provide a buffer that covers the set blocks and all the fields.
 */
#include "tools/dump_format.h"

#include "engine/check_report.h"

#include <bit>
#include <cstdio>

namespace tools::dump {
namespace {

// Backslashes stay as they are, for the DOS paths that the texts hold; a
// quote gets one before it, and a byte that is no printable character is
// given in hex.
std::string quoted(const unsigned char* text, unsigned length) {
  std::string out = "\"";
  // Stops at the first NUL or at the field's full length, so text that fills its field needs no
  // terminator. The bytes 41 22 0A 00 come out as "A\"\x0A".
  for (unsigned i = 0; i < length && text[i] != 0; ++i) {
    const unsigned char c = text[i];
    if (c == '"') {
      out += "\\\"";
    } else if (c < 0x20 || c >= 0x7f) {
      out += check::format("\\x%02X", c);
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

std::string hex(const unsigned char* bytes, unsigned length) {
  std::string out = "x'";
  for (unsigned i = 0; i < length; ++i) out += check::format("%02X", bytes[i]);
  return out + "'";
}

}  // namespace

std::string format_value(const engine::FieldDesc& f, const unsigned char* v) {
  using engine::get16;
  using engine::get32;
  const unsigned n = f.length;
  const bool character = engine::is_character_code(f.type);
  // Only character fields longer than one byte are text; a single one is printed as a number
  // below, so the byte FF gives -1 for kChar and 255 for kUnsignedChar.
  if (character && n > 1) return quoted(v, n);
  // A field shorter than its type needs fails this test and falls through to the hex form, which
  // keeps the reads inside the field.
  auto width = [&](unsigned w) { return n >= w; };
  switch (f.type) {
    case engine::field_type::kChar:
      if (n == 1) return check::format("%d", int(static_cast<signed char>(v[0])));
      break;
    case engine::field_type::kUnsignedChar:
      if (n == 1) return check::format("%u", unsigned{v[0]});
      break;
    case engine::field_type::kShort:
    case engine::field_type::kInt:
      if (width(2)) return check::format("%d", int(static_cast<std::int16_t>(get16(v))));
      break;
    case engine::field_type::kUnsignedShort:
    case engine::field_type::kUnsignedInt:
      if (width(2)) return check::format("%u", unsigned{get16(v)});
      break;
    case engine::field_type::kLong:
      // Narrowing to 32 bits first keeps the sign where long is 64 bits wide.
      if (width(4)) return check::format("%ld", long(static_cast<std::int32_t>(get32(v))));
      break;
    case engine::field_type::kUnsignedLong:
      if (width(4)) return check::format("%lu", static_cast<unsigned long>(get32(v)));
      break;
    case engine::field_type::kFloat:
      if (width(4)) return check::format("%g", double(std::bit_cast<float>(get32(v))));
      break;
    case engine::field_type::kDouble:
      if (width(8)) {
        // The low half is stored first; 17 significant digits are enough to read the same double
        // back.
        const std::uint64_t raw = get32(v) | (std::uint64_t{get32(v + 4)} << 32);
        return check::format("%.17g", std::bit_cast<double>(raw));
      }
      break;
    default:
      break;
  }
  return hex(v, n);
}

std::string format_record(const check::Snapshot& s, int t, RecordNumber n,
                          const unsigned char* image) {
  std::string line = s.record_name(t) + check::format(" #%u", n);
  const unsigned char* value = image + s.data_offset(t);
  for (int i = 0; i < s.field_count(t); ++i) {
    const int f = s.first_field(t) + i;
    const engine::FieldDesc& fd = s.fields[std::size_t(f)];
    line += ' ';
    line += s.field_name(f);
    line += '=';
    line += format_value(fd, value);
    // Fields lie back to back, so the step is the declared length, however the value was printed.
    value += fd.length;
  }
  const engine::RecordDesc& rd = s.records[std::size_t(t)];
  for (int k = 0; k < rd.member_ref_count; ++k) {
    const engine::MemberRef* ref = s.member_ref(t, k);
    if (ref == nullptr) break;
    const unsigned char* ob = image + engine::slot::owner_block_offset(unsigned(k));
    line += check::format(" first[%s]=#%u last=#%u", s.record_name(ref->record_type).c_str(),
                          engine::owner_block::first(ob), engine::owner_block::last(ob));
  }
  std::size_t idx = rd.first_owner_ref;
  // The owner references form a chain through next; the count ends the walk even if the chain
  // loops, and the index test stops it at a link outside the table.
  for (int j = 0; j < rd.owner_ref_count && idx < s.owner_refs.size(); ++j) {
    const unsigned char* mb =
        image + engine::slot::member_block_offset(rd.member_ref_count, unsigned(j));
    line += check::format(" owner[%s]=#%u prev=#%u next=#%u",
                          s.record_name(s.owner_refs[idx].record_type).c_str(),
                          engine::member_block::owner(mb), engine::member_block::prev(mb),
                          engine::member_block::next(mb));
    idx = s.owner_refs[idx].next;
  }
  return line;
}

}  // namespace tools::dump
