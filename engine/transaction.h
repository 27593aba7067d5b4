// The transaction: db_open, db_flush and db_close with the recovery at
// open, the commit and the rollback, and the transaction's state.
//
// A transaction runs from one commit (or the open) to the next.  Its
// changes are held by the pager (pager.h) and made the files' own, all at
// once, by the commit of db_flush or db_close; the rollback journal
// (journal_format.h) makes that atomic.  The transaction is always in
// exactly one of the states below, held by the pager (Pager::state()),
// which sees every write and every failure first:
//
//                       Pager::open (handle_open, then recovery)
//     +--------+  ------------------------------------------->  +------+
//     | Closed |                                                | Idle |<--+
//     +--------+  <-------------------------------------------  +------+   |
//         ^          Pager::close (handle_close, release_tables)   |       |
//         |                                                        |       |
//         |            Pager::write, create, empty_file,            |       |
//         |            mark_created                                 v       |
//         |                                                 +---------+    |
//         |                                                 | Changed |    |
//         |                                                 +---------+    |
//         |                     Pager::spill (frames full,      |   |      |
//         |                     or a file leaving the pool)     v   |      |
//         |                                            +---------+  |      |
//         |                                            | Spilled |  |      |
//         |                                            +---------+  |      |
//         |   Pager::begin_commit (commit_transaction,      |       |      |
//         |   from Idle, Changed or Spilled)                v       v      |
//         |                                             +------------+     |
//         |                                             | Committing |-----+
//         |                                             +------------+  Pager::commit
//         |                                                   |         done
//         |     a write, spill, create or commit that did     |
//         |     not complete; Pager::fail (the runner, for    |
//         |     a call abandoned after it changed something;  v
//         |     db_abort), from any open state but Unusable  +--------+
//         |                                                   | Failed |
//         |                                                   +--------+
//         |                                                        |
//         |   Pager::rollback (roll_back_transaction: a commit     |
//         |   that failed, or a trap inside it), from any open      |
//         |   state: Idle when the files are back as the last       |
//         |   commit left them, else                                v
//         |                                                 +----------+
//         +-------------------------------------------------| Unusable |
//           Pager::close (the next open's recovery finishes    +----------+
//           the rollback); or the next commit refuses, and
//           Pager::rollback tries again: Idle or Unusable
//
//   Closed      no database open; nothing allocated.
//   Idle        open; nothing changed since the last commit or rollback:
//               no write held, no file touched, no journal.
//   Changed     writes held in the pager's frames (or files created or
//               emptied); no byte of a database file written yet.
//   Spilled     the journal is on the disk and held blocks were written to
//               the files early; the files differ from the last commit.
//   Committing  inside the commit of db_flush or db_close: the cache's
//               changed pages into the pager, then Pager::commit.
//   Failed      half an operation is held: the next commit refuses and
//               rolls back instead.
//   Unusable    a rollback could not complete: no file is opened again
//               until a rollback completes, that of the next commit
//               (which refuses, as in Failed, and tries again) or the
//               recovery of the next db_open.
//
// Every entry runs its handler through the one runner of call_frame.cpp,
// which catches the fatal I/O trap and tells transaction_trapped().
#pragma once

#include "engine/db.h"

namespace engine {

enum class TxState { Closed, Idle, Changed, Spilled, Committing, Failed, Unusable };

// The runner's report of a call that the fatal I/O trap ended; `changed`:
// the call had changed something held.  Inside a commit (db_flush,
// db_close) what the commit left is rolled back, and db_close closes all
// the same; any other call that changed something fails the transaction.
void transaction_trapped(int op, bool changed);

}  // namespace engine
