// The global setting records (D1_GLOBAL) and the held files (B1_FILES) of a
// snapshot, read as the program reads them: for vlcdb global and for the
// held-file notes of vlcdb check.
#pragma once

#include <string>
#include <vector>

#include "engine/check_snapshot.h"

namespace tools {

// The record type of that name in the snapshot, or -1.
int record_type_named(const engine::check::Snapshot& s, const char* name);

struct GlobalRecord {
  int number;
  std::string value;  // the text up to its NUL
};
// D1_GLOBAL's live records in the order of its key; false when the type is
// missing, has another layout or its data file cannot be read (why says).
bool read_globals(const engine::check::Snapshot& s, std::vector<GlobalRecord>& out,
                  std::string& why);

struct HeldRecord {
  RecordNumber record;
  std::string name;  // the File field up to its NUL
};
// B1_FILES's live records in slot order; false as read_globals.
bool read_held_records(const engine::check::Snapshot& s, std::vector<HeldRecord>& out,
                       std::string& why);

}  // namespace tools
