// The engine's read-only face for inspection tools: a copy of the loaded
// catalog and the data length of a record type, taken while the database is
// open.  Nothing here changes the engine, its currencies or its files; the
// tools read the data and key files themselves, through the layouts of
// engine/layout.h.
#pragma once

#include <string>
#include <vector>

#include "engine/layout.h"

namespace engine::inspect {

// The catalog as db_open loaded and checked it.
struct Catalog {
  std::string prefix;  // the file prefix, at most 4 characters
  std::vector<RecordDesc> records;
  std::vector<FieldDesc> fields;
  std::vector<OwnerRef> owner_refs;
  std::vector<MemberRef> member_refs;
};

// A copy of the open database's catalog; false (out untouched) while the
// database is closed.
bool copy_catalog(Catalog& out);

// data_length of the record type named exactly `name` while the database is
// open; -1 when it is closed or no record type has that name.
int data_length_of(const std::string& name);

}  // namespace engine::inspect
