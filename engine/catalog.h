// The dictionary loaded by db_open, its cursors and the name lookups.
#pragma once

#include "engine/db.h"

namespace engine {

// db_open's first part: the dictionary `name` in `directory` (".\\" when
// null or empty) opened with the sharing bits of `share`, loaded, checked
// and closed, and every table allocated for it (engine_tables.h), the
// cursors at their start.  DB_IO_ERROR, nothing kept, when the path is too
// long (3), the open or a read fails, the dictionary is short or unusable
// (13) or memory runs out (8).
DbStatus catalog_load(const char* directory, const char* name, unsigned share);

// Each lookup moves the cursor it names; on failure the result is -1.
int find_record_type(const char* name);  // record type number
int find_field(const char* name);        // field index, within the current record type
int find_member_ref(const char* name);   // owner-side set ordinal, current record type
int find_owner_ref(const char* name);    // member-side set ordinal, current record type
int name_compare(const char* sought, const char* entry);  // -1, 0, +1
// The lookups' memo of names found emptied: the dictionary was loaded or
// released.
struct Engine;
void forget_found_names(Engine& e);

}  // namespace engine
