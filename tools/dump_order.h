// The order in which `vlcdb dump` lists a record type's live records: that
// of its first key, as the key chain holds it, then any live record the
// chain does not reach in slot order; slot order for an unkeyed type.
#pragma once

#include <vector>

#include "engine/db.h"
#include "engine/check_passes.h"
#include "engine/check_snapshot.h"

namespace tools::dump {

namespace check = ::engine::check;

std::vector<RecordNumber> record_order(const check::Snapshot& s, int t,
                                       const check::TypeState& data);

}  // namespace tools::dump
