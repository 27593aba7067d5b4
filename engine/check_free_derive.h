// Which slots of a record type's data file are freed, told from the slots
// themselves for a repair of its free chain.  A live record's free_link is
// always 0 and a freed slot's free_link names the slot freed before it,
// which stays freed as long as the later one does; so every slot whose
// free_link is not 0 is freed, and so is every slot that such a link names.
// So is the slot that the header's free_record names, unless that slot
// shows a record's set links (the engine's callers disconnect a record
// before they delete it).  The slot freed first keeps free_link 0 like a
// live record: when neither a link nor free_record names it any more,
// nothing tells it from one, and it stays counted live.
#pragma once

#include <string>
#include <vector>

#include "engine/check_snapshot.h"

namespace engine::check {

struct FreeSlots {
  enum class Outcome {
    kSound,      // the chain reaches every freed slot and nothing else
    kDerived,    // `freed` holds the freed slots, in slot order
    kUndecided,  // `why` says what cannot be told for certain
  };
  Outcome outcome = Outcome::kSound;
  std::vector<RecordNumber> freed;
  std::string why;
  // kDerived: there was a chain but no freed slot has free_link 0, so the
  // slot freed first may be among those counted live.
  bool first_freed_unknown = false;
};

// Record type t's data file; its data file pass must find it usable.
FreeSlots derive_free_slots(const Snapshot& s, int t);

}  // namespace engine::check
