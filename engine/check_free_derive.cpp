#include "engine/check_free_derive.h"

#include "engine/check_report.h"

namespace engine::check {
namespace {

// A freed slot was disconnected from every set before it was freed, so its
// set blocks are all zero, and its data_offset is the record type's.
bool looks_freed(const unsigned char* image, unsigned data_offset) {
  if (slot::data_offset(image) != data_offset) return false;
  for (unsigned i = kSlotPrefix; i < data_offset; ++i)
    if (image[i] != 0) return false;
  return true;
}

}  // namespace

FreeSlots derive_free_slots(const Snapshot& s, int t) {
  FreeSlots out;
  const FileBytes& f = s.data_files[std::size_t(t)];
  if (f.absent()) return out;
  const DataView v(f, s.slot_length(t));
  if (!v.header_ok() || v.slot_length() == 0) {
    out.outcome = FreeSlots::Outcome::kUndecided;
    out.why = "its header cannot be read";
    return out;
  }
  const DataFileHeader& h = v.header();
  const RecordNumber slots = v.usable();

  // The chain as it stands: sound when it stays within the slots, comes
  // round to no slot twice, passes no slot that shows a record's set links,
  // and every slot off it has free_link 0.
  const unsigned data_offset = s.data_offset(t);
  std::vector<bool> on_chain(std::size_t(slots) + 1, false);
  bool sound = true;
  for (RecordNumber n = h.free_record; n != 0; n = slot::free_link(v.slot(n))) {
    if (n > slots || on_chain[n] || !looks_freed(v.slot(n), data_offset)) {
      sound = false;
      break;
    }
    on_chain[n] = true;
  }
  for (RecordNumber n = 1; sound && n <= slots; ++n)
    if (!on_chain[n] && slot::free_link(v.slot(n)) != 0) sound = false;
  if (sound) return out;

  out.outcome = FreeSlots::Outcome::kUndecided;
  if (h.next_record == 0 ||
      v.size() != data_file_size_for(std::uint64_t(h.next_record - 1) * v.slot_length())) {
    out.why = format("next_record %u does not fit the file's %llu bytes", h.next_record,
                     static_cast<unsigned long long>(v.size()));
    return out;
  }
  std::vector<bool> freed(std::size_t(slots) + 1, false);
  for (RecordNumber n = 1; n <= slots; ++n) {
    const RecordNumber link = slot::free_link(v.slot(n));
    if (link == 0) continue;
    if (link > slots) {
      out.why = format("the free_link of slot #%u names #%u, beyond the slots", n, link);
      return out;
    }
    freed[n] = true;
    freed[link] = true;
  }
  // free_record is one pointer against many links: it counts when it names
  // a slot that may be freed, and is overruled when it names a record.
  if (h.free_record != 0 && h.free_record <= slots &&
      looks_freed(v.slot(h.free_record), data_offset))
    freed[h.free_record] = true;
  bool first_freed = false;
  for (RecordNumber n = 1; n <= slots; ++n) {
    if (!freed[n]) continue;
    if (!looks_freed(v.slot(n), data_offset)) {
      out.why = format("slot #%u is on a free_link but holds a record's set links or offset", n);
      return out;
    }
    if (slot::free_link(v.slot(n)) == 0) first_freed = true;
    out.freed.push_back(n);
  }
  out.outcome = FreeSlots::Outcome::kDerived;
  out.first_freed_unknown = !first_freed && (!out.freed.empty() || h.free_record != 0);
  return out;
}

}  // namespace engine::check
