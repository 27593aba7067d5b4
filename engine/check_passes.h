// The passes of `vlcdb check` over a database snapshot: the dictionary, each
// record type's data file (header, length, free chain, slots), its key file
// (header, length, free list, every key chain, one entry per live record)
// and every set chain.  Each pass reports what it finds and bounds every
// walk by the size of the file it walks, so damaged files cannot hold it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/db.h"
#include "engine/check_report.h"
#include "engine/check_snapshot.h"

namespace engine::check {

// What the data file pass learnt about a record type's slots.
struct TypeState {
  bool usable = true;  // its slots can be read (or it has none)
  RecordNumber next_record = 1;
  RecordNumber slots = 0;   // slots 1 .. slots lie whole in the file
  std::vector<bool> freed;  // by record number, 1 .. slots

  bool in_file(RecordNumber n) const { return n >= 1 && n <= slots; }
  bool live(RecordNumber n) const { return in_file(n) && !freed[n]; }
};

void check_dictionary(const Snapshot& s, Report& r);
TypeState check_data_file(const Snapshot& s, int t, Report& r);
void check_key_file(const Snapshot& s, int t, const TypeState& data, Report& r);
void check_sets(const Snapshot& s, const std::vector<TypeState>& types, Report& r);
// All of them in order: the dictionary, every data file, every key file,
// the sets.  The passes of each record type's two files may run on threads
// of their own beside those of the others; r is told exactly what the
// passes one after another would tell it, in the same order.
// The passes of a record type whose two files hold thread_from bytes or
// more get a thread of their own (a few at a time); those of smaller ones
// run on the calling thread.
constexpr std::uint64_t kCheckThreadFrom = 256 * 1024;
void check_all(const Snapshot& s, Report& r, std::uint64_t thread_from = kCheckThreadFrom);
// load_snapshot and check_all in one: the passes of a record type's files
// start as soon as they are read, while the next ones are read.  The files
// are read as load_snapshot reads them, one after another in the same
// order; a file that cannot be read is checked as check_all checks it.
// Their bytes go as soon as the passes are done with them: out keeps the
// catalog and, of each file, all but its bytes.  False (nothing checked)
// when load_snapshot is.
bool load_and_check(const std::string& dir, const std::string& dict, Snapshot& out, Report& r,
                    std::string& reason, int* dos_code = nullptr,
                    std::uint64_t thread_from = kCheckThreadFrom);

// The file name a header must hold: the engine's name for the file, compared
// without regard to letter case.
bool header_name_matches(const char (&stored)[engine::kFileNameSize], const std::string& expected);
std::string stored_name(const char (&stored)[engine::kFileNameSize]);

}  // namespace engine::check
