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
//                 write                spill
//   Closed --> Idle -------> Changed -------> Spilled
//     ^  open   ^ ^             |                |
//     |         | |             | begin_commit   | begin_commit
//     |         | |   commit    v                v
//     |         | +-------- Committing <---------+
//     |         |  rollback     |
//     |         +-----------+   | a write, spill or commit that did not
//     |                     |   | complete, or fail() (from any state
//     |  close (from any    |   v  that is open, but Unusable)
//     |  state)           Failed
//     |                     | rollback that could not complete
//     |                     v
//     +---------------- Unusable --(rollback of the next commit)--> Idle
//
//   from        to          function (its caller)
//   Closed      Idle        Pager::open (handle_open; then the recovery of
//                           a journal left beside the database)
//   Idle        Changed     Pager::write, create, empty_file, mark_created
//                           (the file manager, for every call that changes)
//   Changed     Spilled     Pager::spill (frames all held, or a file leaving
//                           the handle pool)
//   Idle,       Committing  Pager::begin_commit (commit_transaction, at
//   Changed,                db_flush and db_close)
//   Spilled
//   Committing  Idle        Pager::commit done
//   any open    Failed      Pager::fail (the runner, for a call abandoned
//   but                     after it changed something; db_abort), or a
//   Unusable                write, spill, create or commit that failed
//   any open    Idle        Pager::rollback (roll_back_transaction: a
//                           commit that refused or failed, or a trap inside
//                           it), the files back as the last commit left them
//   any open    Unusable    Pager::rollback that could not complete
//   any         Closed      Pager::close (release_tables: db_close, or a
//                           db_open that failed after the pager opened)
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
