// The salvage of `vlcdb repair --salvage`, for a database that repair
// cannot mend (a data file cut short, links that name slots beyond it):
// every record whose slot lies whole in its data file and is not freed is
// kept with its data; the set links that cannot be trusted are dropped (a
// member stays in its owner's chain only as far as that chain runs sound
// from the owner's first member: each member live, naming the owner, its
// prev link mirroring the chain, met once); then the whole database is
// written anew through the engine in a private directory (the records in
// slot order, the kept chains in their order, every key entered again) and
// checked there.  Only then are the board's data and key files that differ
// replaced, each kept first as NAME.BAK and given back its modification
// time.  Every record lost and every link dropped is reported.  Records get
// new slot numbers (the database stores no other reference to them).  A
// database that checks sound is left as it is.
#pragma once

#include <string>

#include "engine/check_snapshot.h"

namespace tools {

// The salvage of the database in dir, opened exclusively beforehand (so
// that an interrupted run's journal is finished or rolled back) and closed
// again.  Its exit status: 0 nothing lost, 1 something lost or left (told),
// 2 or 8 as repair's when the database cannot be opened.
int salvage_database(const std::string& dir, const std::string& dict);

}  // namespace tools
