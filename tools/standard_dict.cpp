/*
 * Builds the standard dictionary in memory, the record types with their fields first and then the
 * sets that join them. The caller gets the finished object and writes it to disk itself, as vlcdb
 * init does.
 */
#include "tools/standard_dict.h"

#include "app/control_schema.h"
#include "engine/layout.h"

namespace tools {

DictWriter standard_dictionary() {
  using namespace schema;
  using namespace engine::field_type;
  DictWriter d(kFilePrefix);
  d.record(A_USERS, {{"Name", kChar, 31, true, 0},
                     {"Level", kUnsignedShort, 2},
                     {"LevelDate", kLong, 4},
                     {"UsersRec", kUnsignedShort, 2}});
  d.record(B1_FILES, {{"File", kChar, 13, true, 0},
                      {"Uploader", kChar, 31},
                      {"Expires", kUnsignedLong, 4},
                      {"Text1", kChar, 61},
                      {"Text2", kChar, 61}});
  d.record(B2_FILES, {{"Dnloader", kChar, 31, true, 0}});
  d.record(C1_GROUPS, {{"Group", kChar, 31}, {"Host", kChar, 31, true, 0}});
  d.record(C2_GROUPS, {{"Member", kChar, 31, true, 0}});
  d.record(D1_GLOBAL, {{"Global", kUnsignedChar, 1, true, 0}, {"Value", kChar, 81}});
  // B1_FILES is joined to B2_FILES and C1_GROUPS to C2_GROUPS; A_USERS and D1_GLOBAL stand in no
  // set.
  d.set(B1_FILES, B2_FILES);
  d.set(C1_GROUPS, C2_GROUPS);
  return d;
}

}  // namespace tools
