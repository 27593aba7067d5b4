// db_call: the handler table, the one runner of every entry (where the
// fatal I/O trap is caught) and the named functions.
#include "engine/call_frame.h"

#include <cstring>

#include "engine/engine_state.h"
#include "engine/io_trap.h"
#include "engine/transaction.h"

namespace engine {
namespace {

constexpr Handler kHandlers[OP_COUNT] = {
    handle_open,         // 0  open
    handle_close,        // 1  close
    handle_flush,        // 2  flush
    handle_currency,     // 3  get currency
    handle_currency,     // 4  set currency
    handle_seek,         // 5  seek first
    handle_seek,         // 6  seek last
    handle_seek,         // 7  seek next
    handle_seek,         // 8  seek prev
    handle_seek,         // 9  seek key
    handle_fetch,        // 10 fetch first
    handle_fetch,        // 11 fetch last
    handle_fetch,        // 12 fetch next
    handle_fetch,        // 13 fetch prev
    handle_fetch,        // 14 fetch key
    handle_fetch,        // 15 fetch current
    handle_store,        // 16 store
    handle_modify,       // 17 modify
    handle_delete,       // 18 delete
    handle_set_seek,     // 19 seek member first
    handle_set_seek,     // 20 seek member last
    handle_set_seek,     // 21 seek member next
    handle_set_seek,     // 22 seek member prev
    handle_set_seek,     // 23 fetch member first
    handle_set_seek,     // 24 fetch member last
    handle_set_seek,     // 25 fetch member next
    handle_set_seek,     // 26 fetch member prev
    handle_fetch_owner,  // 27 fetch owner
    handle_connect,      // 28 connect
    handle_connect,      // 29 disconnect
};

// The one runner of every entry into the engine, db_call's operations and
// the maintenance entries alike: the handler runs, and the fatal I/O trap
// that ends it is caught here and nowhere else.  A call that returns -1 is
// counted, and the transaction told of a trap (transaction_trapped): a call
// abandoned after it changed something held leaves half an operation, so
// the transaction is failed, and the next db_flush or db_close rolls it
// back; one that changed nothing leaves it as it was; a commit that the
// trap ended is rolled back at once.
DbStatus run_entry(Handler handler, int op, DbArg a1, DbArg a2, DbArg a3, DbArg a4) {
  const Pager* pager = db().pager.get();
  const std::uint64_t changes = pager != nullptr ? pager->changes() : 0;
  try {
    const DbStatus st = handler(op, a1, a2, a3, a4);
    if (st == DB_IO_ERROR) ++db().io_failures;
    return st;
  } catch (const IoTrap&) {
    ++db().io_failures;
    transaction_trapped(op, db().pager && db().pager->changes() != changes);
    return DB_IO_ERROR;
  }
}

}  // namespace

DbStatus call_guarded(Handler handler, DbArg a1, DbArg a2, DbArg a3) {
  if (!db().open) return DB_BAD_CALL;
  return run_entry(handler, kMaintenanceOp, a1, a2, a3, DbArg{});
}

}  // namespace engine

DbStatus db_call(int op, DbArg a1, DbArg a2, DbArg a3, DbArg a4) {
  using namespace engine;
  if (op < 0 || op >= OP_COUNT) return DB_BAD_CALL;
  // Closed, only an open is taken; open, everything but a second open.
  if ((op == OP_OPEN) == db().open) return DB_BAD_CALL;
  return run_entry(kHandlers[op], op, a1, a2, a3, a4);
}

bool db_is_open() { return engine::db().open; }

bool db_rolled_back() { return engine::db().rolled_back; }

unsigned db_io_failures() { return engine::db().io_failures; }

void db_abort() {
  if (engine::db().open && engine::db().pager) engine::db().pager->fail();
}

DbStatus db_delete_after_commit(const char* path) {
  using namespace engine;
  if (!db().open || !db().pager) return DB_BAD_CALL;
  return db().pager->delete_after_commit(path) ? DB_OK : DB_IO_ERROR;
}

DbStatus db_append_after_commit(const char* name, const void* bytes, std::size_t count) {
  using namespace engine;
  if (!db().open || !db().pager) return DB_BAD_CALL;
  return db().pager->append_after_commit(name, bytes, count) ? DB_OK : DB_IO_ERROR;
}

void db_deliver_waiting_appends() {
  if (engine::db().open && engine::db().pager) engine::db().pager->deliver_waiting();
}

int db_after_commit_error() { return engine::db().appends.error; }
unsigned db_appends_delivered() { return engine::db().appends.delivered; }
unsigned db_appends_waiting() { return engine::db().appends.waiting; }
const char* db_appends_failed_file() { return engine::db().appends.failed; }

int db_journal_left_error() { return engine::db().journal_left_error; }

void db_set_append_stem(const char* stem) {
  char* kept = engine::db().append_stem;
  const std::size_t n = stem == nullptr ? 0 : strnlen(stem, sizeof engine::db().append_stem);
  if (n >= sizeof engine::db().append_stem) return;
  std::memcpy(kept, stem == nullptr ? "" : stem, n);
  kept[n] = '\0';
}

static_assert(DB_UNDELETED_SHOWN == engine::Engine::kUndeletedShown);

int db_undeleted_count() { return engine::db().undeleted_count; }

const char* db_undeleted(int i, int* error) {
  const engine::Engine& e = engine::db();
  if (i < 0 || i >= e.undeleted_count || i >= engine::Engine::kUndeletedShown) return nullptr;
  if (error != nullptr) *error = e.undeleted_errors[i];
  return e.undeleted_paths[i];
}

DbStatus db_open(const char* directory, const char* dictionary, unsigned share) {
  return db_call(OP_OPEN, directory, dictionary, DbArg::num(share));
}
DbStatus db_close() { return db_call(OP_CLOSE); }
DbStatus db_flush() { return db_call(OP_FLUSH); }
DbStatus db_get_currency(const char* record, void* buffer) {
  return db_call(OP_GET_CURRENCY, record, buffer);
}
DbStatus db_set_currency(const char* record, const void* buffer) {
  return db_call(OP_SET_CURRENCY, record, buffer);
}
DbStatus db_seek_first(const char* record, const char* field) {
  return db_call(OP_SEEK_FIRST, record, field);
}
DbStatus db_seek_last(const char* record, const char* field) {
  return db_call(OP_SEEK_LAST, record, field);
}
DbStatus db_seek_next(const char* record, const char* field) {
  return db_call(OP_SEEK_NEXT, record, field);
}
DbStatus db_seek_prev(const char* record, const char* field) {
  return db_call(OP_SEEK_PREV, record, field);
}
DbStatus db_seek_key(const char* record, const char* field, const void* value) {
  return db_call(OP_SEEK_KEY, record, field, value);
}
DbStatus db_fetch_first(const char* record, const char* field, void* data) {
  return db_call(OP_FETCH_FIRST, record, field, data);
}
DbStatus db_fetch_last(const char* record, const char* field, void* data) {
  return db_call(OP_FETCH_LAST, record, field, data);
}
DbStatus db_fetch_next(const char* record, const char* field, void* data) {
  return db_call(OP_FETCH_NEXT, record, field, data);
}
DbStatus db_fetch_prev(const char* record, const char* field, void* data) {
  return db_call(OP_FETCH_PREV, record, field, data);
}
DbStatus db_fetch_key(const char* record, const char* field, void* data, const void* value) {
  return db_call(OP_FETCH_KEY, record, field, data, value);
}
DbStatus db_fetch_current(const char* record, void* data) {
  return db_call(OP_FETCH_CURRENT, record, nullptr, data);
}
DbStatus db_store(const char* record, const void* data) { return db_call(OP_STORE, record, data); }
DbStatus db_modify(const char* record, const void* data) {
  return db_call(OP_MODIFY, record, data);
}
DbStatus db_delete(const char* record) { return db_call(OP_DELETE, record); }
DbStatus db_seek_member_first(const char* owner, const char* member) {
  return db_call(OP_SEEK_MEMBER_FIRST, owner, member);
}
DbStatus db_seek_member_last(const char* owner, const char* member) {
  return db_call(OP_SEEK_MEMBER_LAST, owner, member);
}
DbStatus db_seek_member_next(const char* owner, const char* member) {
  return db_call(OP_SEEK_MEMBER_NEXT, owner, member);
}
DbStatus db_seek_member_prev(const char* owner, const char* member) {
  return db_call(OP_SEEK_MEMBER_PREV, owner, member);
}
DbStatus db_fetch_member_first(const char* owner, const char* member, void* data) {
  return db_call(OP_FETCH_MEMBER_FIRST, owner, member, data);
}
DbStatus db_fetch_member_last(const char* owner, const char* member, void* data) {
  return db_call(OP_FETCH_MEMBER_LAST, owner, member, data);
}
DbStatus db_fetch_member_next(const char* owner, const char* member, void* data) {
  return db_call(OP_FETCH_MEMBER_NEXT, owner, member, data);
}
DbStatus db_fetch_member_prev(const char* owner, const char* member, void* data) {
  return db_call(OP_FETCH_MEMBER_PREV, owner, member, data);
}
DbStatus db_fetch_owner(const char* owner, const char* member, void* data) {
  return db_call(OP_FETCH_OWNER, owner, member, data);
}
DbStatus db_connect(const char* owner, const char* member) {
  return db_call(OP_CONNECT, owner, member);
}
DbStatus db_disconnect(const char* owner, const char* member) {
  return db_call(OP_DISCONNECT, owner, member);
}
