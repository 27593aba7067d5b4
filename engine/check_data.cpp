// `vlcdb check`: the dictionary and the data files.
#include <cstring>

#include "engine/check_passes.h"

namespace engine::check {
namespace {

// Finds inconsistencies in the loaded snapshot and tells them to a Report, changing nothing in the
// snapshot. The dictionary pass checks the order of the record type names and that each set is
// entered on both of its sides. The data file pass takes one record type: it first settles whether
// the header can be relied on, then follows the free chain, then looks at the slots the chain did
// not reach. What it learns goes back as a TypeState, which the key file and set passes are given,
// so it must run before them.
char fold(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

}  // namespace

// Stops at the first NUL, or at the end of the array when there is none, so a damaged name without
// its terminator is still printed within bounds.
std::string stored_name(const char (&stored)[engine::kFileNameSize]) {
  std::string out;
  for (char c : stored) {
    if (c == '\0') break;
    // A byte from 0x80 up is negative where char is signed and above 0x7e where it is not, so it
    // is escaped either way; the cast keeps 0xE9 as \xE9 instead of a sign-extended number.
    if (c < 0x20 || c > 0x7e)
      out += format("\\x%02X", static_cast<unsigned char>(c));
    else
      out += c;
  }
  return out;
}

// Compares without regard to ASCII case. An expected name that fills the whole array has no NUL to
// stop at and leaves by the last line, which refuses a longer one whose start merely matched.
bool header_name_matches(const char (&stored)[engine::kFileNameSize], const std::string& expected) {
  for (std::size_t i = 0; i < std::size_t(engine::kFileNameSize); ++i) {
    const char want = i < expected.size() ? expected[i] : '\0';
    if (fold(stored[i]) != fold(want)) return false;
    if (want == '\0') return true;  // NUL-padded: the rest is not read
  }
  return expected.size() <= std::size_t(engine::kFileNameSize);
}

void check_dictionary(const Snapshot& s, Report& r) {
  const std::string& file = s.dict_name;
  for (int t = 1; t < s.record_count(); ++t) {
    const auto& a = s.records[std::size_t(t - 1)].name;
    const auto& b = s.records[std::size_t(t)].name;
    // Equal names are reported too: find_record_type gives up at the first entry that sorts after
    // the name sought, so the order must be strictly ascending.
    if (std::memcmp(a, b, sizeof a) >= 0)
      r.problem(file, format("record type %d", t),
                format("%s does not sort after %s, so it cannot be found by name",
                       s.record_name(t).c_str(), s.record_name(t - 1).c_str()));
  }
  // Every set needs its entry on both sides.
  for (int o = 0; o < s.record_count(); ++o) {
    for (int k = 0; k < s.records[std::size_t(o)].member_ref_count; ++k) {
      const engine::MemberRef* m = s.member_ref(o, k);
      if (m == nullptr) break;
      if (s.owner_ordinal(m->record_type, o) < 0)
        r.problem(
            file,
            format("set %s/%s", s.record_name(o).c_str(), s.record_name(m->record_type).c_str()),
            format("%s has no OwnerRef for it", s.record_name(m->record_type).c_str()));
    }
  }
  for (int m = 0; m < s.record_count(); ++m) {
    const engine::RecordDesc& d = s.records[std::size_t(m)];
    std::size_t idx = d.first_owner_ref;
    // The count bounds the walk even if the next links form a loop, and the size test keeps idx
    // inside the table.
    for (int j = 0; j < d.owner_ref_count && idx < s.owner_refs.size(); ++j) {
      const int o = s.owner_refs[idx].record_type;
      if (s.member_ordinal(o, m) < 0)
        r.problem(file, format("set %s/%s", s.record_name(o).c_str(), s.record_name(m).c_str()),
                  format("%s has no MemberRef for it", s.record_name(o).c_str()));
      idx = s.owner_refs[idx].next;
    }
  }
}

// Problems that make the slots unreadable end the pass with usable false; a wrong name, a wrong
// size or a broken free chain is reported and the pass goes on.
TypeState check_data_file(const Snapshot& s, int t, Report& r) {
  TypeState st;
  const FileBytes& f = s.data_files[std::size_t(t)];
  if (f.absent()) return st;  // no records yet
  const std::string& file = f.name;
  if (!f.read_ok) {
    r.problem(file, "file", "cannot be read");
    st.usable = false;
    return st;
  }
  const unsigned slot_length = s.slot_length(t);
  const DataView v(f, slot_length);
  if (!v.header_ok()) {
    r.problem(file, "header",
              format("file is %llu bytes, shorter than its 32-byte header",
                     static_cast<unsigned long long>(v.size())));
    st.usable = false;
    return st;
  }
  const engine::DataFileHeader& h = v.header();
  const std::string name = s.file_name(t, engine::FileKind::kData);
  if (!header_name_matches(h.file_name, name))
    r.problem(file, "header",
              format("file_name is \"%s\", expected \"%s\"", stored_name(h.file_name).c_str(),
                     name.c_str()));
  if (h.slot_length != slot_length) {
    r.problem(
        file, "header",
        format("slot_length is %u, the dictionary gives %u", unsigned{h.slot_length}, slot_length));
    st.usable = false;
    return st;
  }
  if (h.next_record == 0) {
    r.problem(file, "header", "next_record is 0");
    st.usable = false;
    return st;
  }
  // Record numbers start at 1, so next_record 4 means 3 slots in use, 150 bytes at a slot length
  // of 50. The zero test above keeps the subtraction from wrapping, and the widening comes before
  // the multiplication.
  const std::uint64_t used = std::uint64_t(h.next_record - 1) * slot_length;
  const std::uint64_t expected = engine::data_file_size_for(used);
  if (v.size() != expected)
    r.problem(file, "header",
              format("file is %llu bytes, next_record %u needs %llu",
                     static_cast<unsigned long long>(v.size()), h.next_record,
                     static_cast<unsigned long long>(expected)));

  st.next_record = h.next_record;
  st.slots = v.usable();
  // One entry more than there are slots, so that a record number is its own index; entry 0 stays
  // unused.
  st.freed.assign(std::size_t(st.slots) + 1, false);

  // The free chain, most recently freed first.
  RecordNumber n = h.free_record;
  const char* from = "free_record";
  while (n != 0) {
    if (n >= h.next_record) {
      r.problem(file, "free list",
                format("%s names slot #%u, beyond next_record %u", from, n, h.next_record));
      break;
    }
    // Must come before freed[n] and v.slot(n) are touched: in a truncated file a number below
    // next_record can still lie past the last slot.
    if (!st.in_file(n)) {
      r.problem(file, "free list",
                format("%s names slot #%u, beyond the end of the file", from, n));
      break;
    }
    if (st.freed[n]) {
      r.problem(file, "free list", format("cycle: slot #%u comes round again", n));
      break;
    }
    // Marked before its link is followed, so a slot 5 that links to itself is caught on the next
    // round, and the walk ends after at most one round per slot.
    st.freed[n] = true;
    from = "a free_link";
    n = engine::slot::free_link(v.slot(n));
  }

  // Whatever the chain did not reach counts as a record. If free_record is 0 while slot 7 still
  // links to 3, slot 7 is reported here for its free_link, and slot 3, whose link is 0, passes as
  // live.
  for (RecordNumber rn = 1; rn <= st.slots; ++rn) {
    if (st.freed[rn]) continue;
    const unsigned char* image = v.slot(rn);
    if (engine::slot::data_offset(image) != s.data_offset(t))
      r.problem(file, format("record #%u", rn),
                format("data_offset is %u, expected %u", unsigned{engine::slot::data_offset(image)},
                       s.data_offset(t)));
    if (engine::slot::free_link(image) != 0)
      r.problem(file, format("record #%u", rn),
                format("free_link #%u in a record that is not on the free list",
                       engine::slot::free_link(image)));
  }
  return st;
}

}  // namespace engine::check
