// Owner/member sets: connect, disconnect, set navigation and owner fetch.
#pragma once

#include "engine/db.h"

namespace engine {

// Unlink record n of type t from every set chain: from its owner in each
// set in which its type is a member, and every member from it in each set
// its type owns.  db_delete calls it before freeing the slot, so that no set
// pointer is left naming a free slot.  Uses work buffers 2 to 4.
void detach_from_sets(int t, RecordNumber n);

}  // namespace engine
