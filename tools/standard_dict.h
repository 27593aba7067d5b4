// The standard control dictionary "VL01CDB.DBD": six record types numbered
// 0 to 5, prefix VL01, character fields for texts, the two sets unsorted.
#pragma once

#include "tools/dict_writer.h"

namespace tools {

DictWriter standard_dictionary();

}  // namespace tools
