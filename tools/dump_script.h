// `vlcdb dump --script`: a database written as a `vlcdb exec` script that
// rebuilds it in a directory holding the same dictionary and no data or
// key files yet.
//
//   open - VL01CDB.DBD 10
//   store A_USERS 4a4f4e4553...        every live record, type by type,
//   ...                                in the order of the type's first key
//   set_currency B1_FILES 00..0001000000
//   set_currency B2_FILES 00..0003000000
//   connect B1_FILES B2_FILES          every set, owner by owner, members
//   ...                                in chain order
//   close
//
// Stores into empty files take slots 1, 2, ... in turn, so a record's slot
// in the rebuilt database is its place in the store order, and the connects
// name owners and members by those slots.  Records with equal keys keep
// their order, since each store enters its key after the equal ones: the
// rebuilt database dumps as the original does, less the slot numbers, and
// to the same script.
#pragma once

#include <cstdio>
#include <string>

#include "engine/check_snapshot.h"

namespace tools::dump {

namespace check = ::engine::check;

// Writes the script; false with the reason when a data file cannot be read
// or a set chain is damaged (run vlcdb check).
bool write_script(const check::Snapshot& s, std::FILE* out, std::string& error);

}  // namespace tools::dump
