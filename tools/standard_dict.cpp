#include "tools/standard_dict.h"

#include "app/schema.h"

namespace tools {

DictWriter standard_dictionary() {
  using namespace app;
  DictWriter d(kFilePrefix);
  d.record(A_USERS, {{"Name", 0x01, 31, true, 0},
                     {"Level", 0x82, 2},
                     {"LevelDate", 0x08, 4},
                     {"UsersRec", 0x82, 2}});
  d.record(B1_FILES, {{"File", 0x01, 13, true, 0},
                      {"Uploader", 0x01, 31},
                      {"Expires", 0x88, 4},
                      {"Text1", 0x01, 61},
                      {"Text2", 0x01, 61}});
  d.record(B2_FILES, {{"Dnloader", 0x01, 31, true, 0}});
  d.record(C1_GROUPS, {{"Group", 0x01, 31}, {"Host", 0x01, 31, true, 0}});
  d.record(C2_GROUPS, {{"Member", 0x01, 31, true, 0}});
  d.record(D1_GLOBAL, {{"Global", 0x81, 1, true, 0}, {"Value", 0x01, 81}});
  d.set(B1_FILES, B2_FILES);
  d.set(C1_GROUPS, C2_GROUPS);
  return d;
}

}  // namespace tools
