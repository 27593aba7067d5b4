// The dictionary loaded by db_open, its cursors and the name lookups.
#pragma once

namespace engine {

// Each lookup moves the cursor it names; on failure the result is -1.
int find_record_type(const char* name);  // record type number
int find_field(const char* name);        // field index, within the current record type
int find_member_ref(const char* name);   // owner-side set ordinal, current record type
int find_owner_ref(const char* name);    // member-side set ordinal, current record type
int name_compare(const char* sought, const char* entry);  // -1, 0, +1

}  // namespace engine
