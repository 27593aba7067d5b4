// The database engine's call interface.
//
// One entry, db_call, takes an operation code and up to four arguments and
// returns a DbStatus; the named db_ functions pass their arguments on to it
// with their operation's code.  Record types, fields and sets are named by
// their dictionary names (NUL-terminated texts); record data passes as the
// record type's fields in dictionary order, data_length bytes in all.
#pragma once

#include <cstdint>

using DbStatus = std::int16_t;
using RecordNumber = std::uint32_t;

constexpr DbStatus DB_OK = 0;
constexpr DbStatus DB_BAD_RECORD = 1;
constexpr DbStatus DB_BAD_FIELD = 2;
constexpr DbStatus DB_BAD_SET = 3;
constexpr DbStatus DB_BAD_KEY = 4;
constexpr DbStatus DB_NOT_FOUND = 5;
constexpr DbStatus DB_BEST_GUESS = 6;
constexpr DbStatus DB_NO_CURRENCY = 7;
constexpr DbStatus DB_NO_NEXT = 8;
constexpr DbStatus DB_NO_PREV = 9;
constexpr DbStatus DB_NO_OWNER = 11;
constexpr DbStatus DB_IO_ERROR = -1;
constexpr DbStatus DB_INTEGRITY = -2;
// Refusals outside the documented vocabulary: an operation code without a
// handler, a call while the database is closed, a second open.
constexpr DbStatus DB_BAD_CALL = -3;

// Sharing modes for db_open (the dictionary open).
constexpr unsigned DB_SHARE_DENY_NONE = 0x40;
constexpr unsigned DB_SHARE_DENY_READ_WRITE = 0x10;

// Size of a CurrencyEntry as db_get_currency / db_set_currency pass it.
constexpr int DB_CURRENCY_SIZE = 36;

enum DbOp : int {
  OP_OPEN = 0,
  OP_CLOSE = 1,
  OP_FLUSH = 2,
  OP_GET_CURRENCY = 3,
  OP_SET_CURRENCY = 4,
  OP_SEEK_FIRST = 5,
  OP_SEEK_LAST = 6,
  OP_SEEK_NEXT = 7,
  OP_SEEK_PREV = 8,
  OP_SEEK_KEY = 9,
  OP_FETCH_FIRST = 10,
  OP_FETCH_LAST = 11,
  OP_FETCH_NEXT = 12,
  OP_FETCH_PREV = 13,
  OP_FETCH_KEY = 14,
  OP_FETCH_CURRENT = 15,
  OP_STORE = 16,
  OP_MODIFY = 17,
  OP_DELETE = 18,
  OP_SEEK_MEMBER_FIRST = 19,
  OP_SEEK_MEMBER_LAST = 20,
  OP_SEEK_MEMBER_NEXT = 21,
  OP_SEEK_MEMBER_PREV = 22,
  OP_FETCH_MEMBER_FIRST = 23,
  OP_FETCH_MEMBER_LAST = 24,
  OP_FETCH_MEMBER_NEXT = 25,
  OP_FETCH_MEMBER_PREV = 26,
  OP_FETCH_OWNER = 27,
  OP_CONNECT = 28,
  OP_DISCONNECT = 29,
  OP_COUNT = 30
};

// One argument word: a text, a caller's buffer, or a small number.
struct DbArg {
  const void* ptr = nullptr;
  unsigned number = 0;

  DbArg() = default;
  DbArg(const void* p) : ptr(p) {}  // NOLINT: implicit on purpose
  static DbArg num(unsigned n) {
    DbArg a;
    a.number = n;
    return a;
  }
  const char* text() const { return static_cast<const char*>(ptr); }
  unsigned char* buffer() const {
    return static_cast<unsigned char*>(const_cast<void*>(ptr));
  }
};

DbStatus db_call(int op, DbArg a1 = {}, DbArg a2 = {}, DbArg a3 = {},
                 DbArg a4 = {});

DbStatus db_open(const char* directory, const char* dictionary, unsigned share);
DbStatus db_close();
DbStatus db_flush();
DbStatus db_get_currency(const char* record, void* buffer);
DbStatus db_set_currency(const char* record, const void* buffer);
DbStatus db_seek_first(const char* record, const char* field);
DbStatus db_seek_last(const char* record, const char* field);
DbStatus db_seek_next(const char* record, const char* field);
DbStatus db_seek_prev(const char* record, const char* field);
DbStatus db_seek_key(const char* record, const char* field, const void* value);
DbStatus db_fetch_first(const char* record, const char* field, void* data);
DbStatus db_fetch_last(const char* record, const char* field, void* data);
DbStatus db_fetch_next(const char* record, const char* field, void* data);
DbStatus db_fetch_prev(const char* record, const char* field, void* data);
DbStatus db_fetch_key(const char* record, const char* field, void* data,
                      const void* value);
DbStatus db_fetch_current(const char* record, void* data);
DbStatus db_store(const char* record, const void* data);
DbStatus db_modify(const char* record, const void* data);
DbStatus db_delete(const char* record);
DbStatus db_seek_member_first(const char* owner, const char* member);
DbStatus db_seek_member_last(const char* owner, const char* member);
DbStatus db_seek_member_next(const char* owner, const char* member);
DbStatus db_seek_member_prev(const char* owner, const char* member);
DbStatus db_fetch_member_first(const char* owner, const char* member, void* data);
DbStatus db_fetch_member_last(const char* owner, const char* member, void* data);
DbStatus db_fetch_member_next(const char* owner, const char* member, void* data);
DbStatus db_fetch_member_prev(const char* owner, const char* member, void* data);
DbStatus db_fetch_owner(const char* owner, const char* member, void* data);
DbStatus db_connect(const char* owner, const char* member);
DbStatus db_disconnect(const char* owner, const char* member);

// True between a successful db_open and a completed db_close.
bool db_is_open();

// Transactions.  Between two commits (db_flush, db_close) the engine's
// changes are held and reach the files atomically at the commit: after a
// crash the next db_open rolls the files back to the last commit.  A call
// that returns -1 after it changed something fails the transaction: the
// next db_flush or db_close rolls back to the last commit and returns -1.
//
// True when the last db_open found a transaction left by an interrupted
// run and rolled the database back to its last commit.
bool db_rolled_back();
// A file (a path as the platform takes it) to delete once the present
// transaction has committed; after a crash past the commit point the next
// db_open deletes it.  0, or -1 when the list of pending deletions is full
// (commit first).
DbStatus db_delete_after_commit(const char* path);
