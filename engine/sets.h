// Owner/member sets: connect, disconnect, set navigation, owner fetch and
// db_find_owner (db.h), the owner fetch without the owner's read.
//
// Handlers (call_frame.h): handle_set_seek (ops 19-26), handle_fetch_owner
// (op 27), handle_connect (ops 28 and 29).  The pointers live in the slots:
// an OwnerBlock (first, last) per set a record type owns and a MemberBlock
// (owner, prev, next) per set it belongs to.
//
// Beyond the ordinary cases, which run exactly as the chains require:
// - db_connect of a member that is already connected in the set (its
//   MemberBlock names an owner) first unlinks it from the chain of the owner
//   its MemberBlock names, then connects it to the owner type's current
//   record as usual (appended, or in sort order).
// - db_disconnect of a member that is not connected (owner 0) unlinks
//   nothing and returns 0; it writes nothing when the MemberBlock is all
//   zero, and clears a MemberBlock that holds stray prev/next links without
//   an owner.  A member connected to an owner other than the owner type's
//   current record is unlinked from the chain it is really on, that of the
//   owner its MemberBlock names.
// - Every RecordNumber taken from a currency or a slot is checked before a
//   slot is read: one at or beyond the type's next_record fires the trap
//   (status -1), as does a set block or sort field that does not fit into
//   the slot, or a sorted insertion whose walk meets a cycle.
// - Navigation and the owner fetch move a currency only once the record
//   they move to has been read: a failing read (-1) leaves both as they
//   were.  db_find_owner reads the member only, and moves the owner's
//   currency once the owner's number is found to name an allocated slot.
// - Several sets between the same two record types: a call reaches only the
//   first, as the name lookups find it; detach_from_sets does the same.
#pragma once

#include "engine/db.h"

namespace engine {

// Unlink record n of type t from every set chain: from its owner in each
// set in which its type is a member (as db_disconnect does), and every
// member from it in each set its type owns (each member's MemberBlock is
// cleared, then the record's OwnerBlock).  db_delete calls it before
// freeing the slot, with t's data file open, so that no set pointer is left
// naming a free slot.  A record type in no set costs nothing (no file
// access).  Uses work buffers 2 to 4 only; leaves t's data file open and
// most recently used; changes no currency.  The walk over an owner's
// members stops at the first member that names another owner and after as
// many steps as the member type has slots, so a damaged chain cannot hold
// it.
void detach_from_sets(int t, RecordNumber n);

}  // namespace engine
