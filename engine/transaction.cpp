// db_open, db_flush and db_close: the recovery at open, the commit and the
// rollback of the transaction (its states: transaction.h).
#include "engine/transaction.h"

#include <cstring>

#include "engine/call_frame.h"
#include "engine/catalog.h"
#include "engine/engine_state.h"
#include "engine/engine_tables.h"
#include "engine/file_manager.h"
#include "engine/page_cache.h"
#include "platform/dos.h"

namespace engine {

namespace {

DbStatus refuse(int code) {
  dos::set_last_error(code);
  return DB_IO_ERROR;
}

// Drops the cached pages, closes every file, undoes the transaction in the
// files (Pager::rollback: Idle, or Unusable when it could not complete),
// and forgets headers and currencies, which the files give again.  The DOS
// error of the failure that led here stays the last error.
void roll_back_transaction() {
  Engine& e = db();
  const int code = dos::last_error();
  cache_discard_all();
  close_all_files();  // the rollback deletes created files: no handle may hold them
  e.pager->rollback();
  for (KeyFileHeader& h : e.key_headers) h = KeyFileHeader{};
  for (DataFileHeader& h : e.data_headers) h = DataFileHeader{};
  for (CurrencyEntry& c : e.currency) c = CurrencyEntry{};
  dos::set_last_error(code);
}

// The commit point of db_flush and db_close (Committing): the changed key
// pages into the pager, then its commit.  False when the transaction had
// failed or the commit did not complete: everything since the last commit
// is then rolled back and the DOS error of the failure is the last error.
// A trap on the way (a page that cannot be written back) reaches the
// runner, and transaction_trapped() rolls back.
// The deletions that the pager's last commit or recovery could not make,
// kept for the caller past db_close.
void keep_undeleted(Engine& e) {
  e.undeleted_count = e.pager->undeleted_count();
  for (int i = 0; i < e.undeleted_count && i < Engine::kUndeletedShown; ++i) {
    const char* path = e.pager->undeleted(i, &e.undeleted_errors[i]);
    std::strncpy(e.undeleted_paths[i], path != nullptr ? path : "", kPathSize - 1);
  }
}

bool commit_transaction() {
  Engine& e = db();
  e.pager->begin_commit();
  cache_flush();  // the changed pages into the pager
  const bool done = e.pager->commit();
  e.appends = e.pager->append_outcome();
  if (e.pager->journal_left_error() != 0) e.journal_left_error = e.pager->journal_left_error();
  keep_undeleted(e);
  if (done) return true;
  roll_back_transaction();
  return false;
}

// What db_close does after its commit, whether or not it committed.
void finish_close() {
  Engine& e = db();
  close_all_files();
  e.header = DictHeader{};
  release_tables(e);  // the pager with them: Closed
}

// The transaction over the files of n record types (Idle), and the
// recovery of one that an interrupted run left: before anything else is
// read.
DbStatus open_transaction(Engine& e, std::size_t n) {
  char journal[kPagerNameSize + 1];
  journal_name(e.prefix, journal, sizeof journal);
  if (!e.pager->open(e.directory, e.prefix, journal, static_cast<int>(2 * n), kPagerDefaultBudget,
                     e.append_stem))
    return refuse(dos::kErrNoMemory);
  const Pager::Recovery recovery = e.pager->recover();
  keep_undeleted(e);
  switch (recovery) {
    case Pager::Recovery::None:
    case Pager::Recovery::Finished:
      return DB_OK;
    case Pager::Recovery::RolledBack:
      e.rolled_back = true;
      return DB_OK;
    case Pager::Recovery::Busy:
      // Another task is inside a transaction on these files.
      return refuse(dos::kErrSharingViolation);
    case Pager::Recovery::Failed:
      break;
  }
  return DB_IO_ERROR;
}

}  // namespace

DbStatus handle_open(int, DbArg a1, DbArg a2, DbArg a3, DbArg) {
  Engine& e = db();
  e.rolled_back = false;
  e.io_failures = 0;
  e.appends = PendingAppends::Outcome{};
  e.journal_left_error = 0;
  if (DbStatus st = catalog_load(a1.text(), a2.text(), a3.number); st != DB_OK) return st;
  if (DbStatus st = open_transaction(e, e.records.size()); st != DB_OK) {
    const int code = dos::last_error();
    release_tables(e);
    e.header = DictHeader{};
    dos::set_last_error(code);
    return st;
  }
  e.cur_currency = 0;
  e.open = true;
  return DB_OK;
}

DbStatus handle_close(int, DbArg, DbArg, DbArg, DbArg) {
  // A transaction that does not commit is rolled back; the engine closes
  // all the same, with nothing pending.
  const bool committed = commit_transaction();
  const int code = dos::last_error();
  finish_close();
  if (!committed) {
    dos::set_last_error(code);
    return DB_IO_ERROR;
  }
  return DB_OK;
}

DbStatus handle_flush(int, DbArg, DbArg, DbArg, DbArg) {
  if (!commit_transaction()) return DB_IO_ERROR;
  commit_files();
  return DB_OK;
}

void transaction_trapped(int op, bool changed) {
  Engine& e = db();
  if (!e.pager || !e.pager->is_open()) return;
  if (op != OP_FLUSH && op != OP_CLOSE) {
    if (changed) e.pager->fail();
    return;
  }
  // The trap came from within the commit (Committing, or Failed by the
  // write that fired it): what it left is rolled back.  After the commit
  // point (Idle: db_flush reopening the files it committed) nothing is.
  const TxState state = e.pager->state();
  if (state == TxState::Committing || state == TxState::Failed) {
    e.appends = e.pager->append_outcome();
    roll_back_transaction();
  }
  if (op == OP_CLOSE) {
    const int code = dos::last_error();
    finish_close();
    dos::set_last_error(code);
  }
}

}  // namespace engine
