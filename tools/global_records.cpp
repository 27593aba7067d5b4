/*
 * Copies the live records of two record types out of a snapshot into plain lists. Both readers go
 * through each_record, which finds the type by name, checks its data length and has the engine's
 * check pass examine the data file before it hands any record to the callback that extracts the
 * fields. Every false return comes before the first callback, so the output list is then as the
 * caller passed it and why holds the reason.
 */
#include "tools/global_records.h"

#include "app/control_schema.h"
#include "engine/check_passes.h"
#include "engine/check_report.h"
#include "tools/dump_order.h"
#include "tools/tool_paths.h"

namespace tools {

namespace check = ::engine::check;

namespace {

// The width bounds the scan because a full field holds no NUL: "ABC" in a field of width 3 gives
// all three characters.
std::string text_of(const unsigned char* p, std::size_t width) {
  std::size_t n = 0;
  while (n < width && p[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(p), n);
}

// The live records of type `name`, `length` bytes of data each, in the
// order `keyed` asks (the first key's) or slot order; each given to `take`.
template <typename Take>
bool each_record(const check::Snapshot& s, const char* name, unsigned length, bool keyed,
                 std::string& why, Take take) {
  const int t = record_type_named(s, name);
  // The callbacks index the data by fixed offsets, so a type of another length is turned away
  // before a byte is read.
  if (t < 0 || s.records[std::size_t(t)].data_length != length) {
    why = std::string("no record type ") + name + " of the control database";
    return false;
  }
  check::Report silent(nullptr);
  const check::TypeState data = check::check_data_file(s, t, silent);
  if (!data.usable || s.data_files[std::size_t(t)].headerless()) {
    why =
        shown_file(s.dir, s.data_files[std::size_t(t)].name) + " cannot be read (run vlcdb check)";
    return false;
  }
  const check::DataView view(s.data_files[std::size_t(t)], s.slot_length(t));
  std::vector<RecordNumber> order;
  if (keyed) {
    order = dump::record_order(s, t, data);
  } else {
    for (RecordNumber n = 1; n <= data.slots; ++n)
      if (data.live(n)) order.push_back(n);
  }
  // Skips the bytes that precede the data in the slot, so the callbacks' offsets count from the
  // record's first data byte.
  for (RecordNumber n : order) take(n, view.slot(n) + s.data_offset(t));
  return true;
}

}  // namespace

int record_type_named(const check::Snapshot& s, const char* name) {
  for (int t = 0; t < s.record_count(); ++t)
    if (s.record_name(t) == name) return t;
  return -1;
}

bool read_globals(const check::Snapshot& s, std::vector<GlobalRecord>& out, std::string& why) {
  namespace global = ::schema::global;
  return each_record(
      s, schema::D1_GLOBAL, global::kLength, true, why,
      [&](RecordNumber, const unsigned char* rec) {
        out.push_back(GlobalRecord{
            rec[global::kGlobal], text_of(rec + global::kValue, std::size_t(global::kValueWidth))});
      });
}

bool read_held_records(const check::Snapshot& s, std::vector<HeldRecord>& out, std::string& why) {
  namespace files = ::schema::files;
  return each_record(
      s, schema::B1_FILES, files::kLength, false, why,
      [&](RecordNumber n, const unsigned char* rec) {
        out.push_back(HeldRecord{n, text_of(rec + files::kFile, std::size_t(files::kFileWidth))});
      });
}

}  // namespace tools
