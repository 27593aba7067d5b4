// The held files against their records, for vlcdb check: notes (not
// problems) on standard output for each file in the held-files directory
// (global record 2) that no B1_FILES record names, which no run deletes
// (left by a failed deletion, or by a night the directory could not be
// reached), and for each record whose file is missing, which the next run
// deletes with its recipients' notices.  Only read.
#pragma once

#include <cstdio>

#include "engine/check_snapshot.h"
#include "engine/read_only_view.h"

namespace tools {

// The notes' count; nothing for a database without the control schema's
// tables.  The files that the next run deletes after an interrupted one
// (pending.deletions) are not noted.
int note_held_files(const engine::check::Snapshot& s, const engine::check::PendingWork& pending,
                    std::FILE* to);

}  // namespace tools
