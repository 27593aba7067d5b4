// The database engine's call interface.
//
// One entry, db_call, takes an operation code and up to four arguments and
// returns a DbStatus; the named db_ functions pass their arguments on to it
// with their operation's code.  Record types, fields and sets are named by
// their dictionary names (NUL-terminated texts); record data passes as the
// record type's fields in dictionary order, data_length bytes in all.
#pragma once

#include <cstddef>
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
// The bits of db_open's share argument that pass on to the dictionary open;
// the others are ignored.
constexpr unsigned DB_SHARE_MODE_BITS = 0x70;

// Every data and key file begins with a header of this size; a file
// shorter than that is what an interrupted creation leaves, and counts as
// absent.
constexpr int DB_FILE_HEADER_SIZE = 32;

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
  unsigned char* buffer() const { return static_cast<unsigned char*>(const_cast<void*>(ptr)); }
};

// ---------------------------------------------------------------------------
// The calls.  What holds for every one of them:
//
// - Names are looked up in the dictionary in this order, and the first that
//   fails gives the status: record type (DB_BAD_RECORD), field of that
//   record type (DB_BAD_FIELD), set (DB_BAD_SET).  A lookup moves the
//   catalog cursors and nothing else.
// - Each record type has one CurrencyEntry: its current record (0: none)
//   and, per key, the page and entry last landed on.  A call changes only
//   the currencies its contract names.
// - DB_IO_ERROR (-1): a DOS call failed, or a file holds what the engine
//   cannot use (DOS error 13); dos::last_error() tells which.  The call is
//   abandoned where it stood: currencies it moved stay moved, and key pages
//   it changed stay in the cache.  A call that had changed something
//   (a write held by the pager, a file created) fails the whole
//   transaction: later calls go on over the held changes, but the next
//   db_flush or db_close rolls the files back to the last commit and
//   returns -1.  A call that had changed nothing leaves the transaction as
//   it was.
// - DB_BAD_CALL: an operation code without a handler, any call but db_open
//   while closed, db_open while open.  Nothing is touched.
// - Data and key files are opened (created for the transaction, with a
//   fresh header, when missing) when a call first needs them; at most 12
//   are open at once.  Every read and write of them goes through the pager
//   (pager.h), which holds the writes of the transaction in its frames and
//   lets none reach the files before the commit of db_flush or db_close
//   (or an early spill, journaled first, when its frames are all taken).
//   Slots and data file headers are written to the pager as each call
//   changes them.  Key pages are changed in a cache of 16 pages and passed
//   to the pager when the cache reuses their slot, when the pool closes
//   their file, and by db_flush and db_close; the key file header is passed
//   at the end of each store, modify and delete that touched a key.
// - Record data passes in the caller's buffer: data_length bytes of the
//   record type's fields in dictionary order.
DbStatus db_call(int op, DbArg a1 = {}, DbArg a2 = {}, DbArg a3 = {}, DbArg a4 = {});

// Opens the dictionary `dictionary` in `directory` (".\\" when null or
// empty; used as a plain prefix of every file name) with the sharing bits of
// `share` (DB_SHARE_MODE_BITS), loads and checks it, closes it again, and
// allocates every table the engine uses.  Then, before any data or key
// file is read, a journal that an interrupted run left beside the database
// is dealt with: a transaction it holds uncommitted is rolled back
// (db_rolled_back() then tells so), and one it holds committed has its
// pending deletions and appends finished.  The dictionary is never
// written.  DB_OK; DB_IO_ERROR, with the engine left closed, when the path
// is too long (error 3), the open or a read fails, the dictionary is short
// or unusable (13), memory runs out (8), another live task holds the
// journal, being inside a transaction on these files (32, a sharing
// violation), or the journal (or the pending appends it finishes, in the
// database's own pending file) cannot be dealt with.  Every currency is
// empty after it, and the page cache too.
DbStatus db_open(const char* directory, const char* dictionary, unsigned share);
// Commits (as db_flush does), then closes every file and releases every
// table.  DB_OK; DB_IO_ERROR when the transaction had failed or its commit
// did not complete: it is then rolled back to the last commit, and the
// engine closes all the same (db_is_open() is false, nothing is pending),
// with the failure's DOS error as the last error.
DbStatus db_close();
// The commit: every changed key page into the pager, then the pager's
// commit, which makes the transaction's changes (and its deletions and
// appends after commit) the files' own atomically; then every file written
// since it was opened or last flushed is closed and reopened.  DB_OK;
// currencies untouched and the cache kept, its pages now clean.
// DB_IO_ERROR when the transaction had failed or its commit did not
// complete: everything since the last commit is rolled back, every file is
// closed, the cache is emptied and every currency is empty; the database
// stays open.  DB_IO_ERROR too when the commit completed but a file could
// not be reopened: that file stays closed until a call needs it again.
DbStatus db_flush();
// Copies record type `record`'s CurrencyEntry into `buffer`
// (DB_CURRENCY_SIZE bytes, little-endian).  DB_OK or DB_BAD_RECORD.
// Touches no file, no currency and no cached page.
DbStatus db_get_currency(const char* record, void* buffer);
// The current record of record type `record` (0: none), the one that
// db_get_currency's entry holds, into *number: DB_OK or DB_BAD_RECORD
// (*number untouched); DB_BAD_CALL while the database is closed.  What
// else it moves, it moves as db_get_currency does (the catalog's cursor
// only).  Not one of db_call's operations.
DbStatus db_current_record(const char* record, RecordNumber* number);
// Replaces record type `record`'s CurrencyEntry by the one in `buffer`, as
// db_get_currency gave it.  DB_OK or DB_BAD_RECORD.  A stored position that
// no longer names an entry of its key is found out when it is next used
// (DB_NO_CURRENCY from a step), never read blindly.  Touches no file and
// no cached page, nor any other record type's currency.
DbStatus db_set_currency(const char* record, const void* buffer);

// Key positioning on keyed field `field` of record type `record`: DB_BAD_KEY
// for a field without a key, DB_NOT_FOUND for an empty key (nothing moves).
// Landing on an entry sets the key's position and the current record to
// that entry's record; the record type's other keys keep their positions.
// Reads key pages only, through the page cache (a missing key file is
// created with its header; a miss that reuses the slot of a changed page
// passes that page to the pager first).
//
// First or last entry of the key: DB_OK.
DbStatus db_seek_first(const char* record, const char* field);
DbStatus db_seek_last(const char* record, const char* field);
// The entry after or before the key's position: DB_OK, DB_NO_NEXT or
// DB_NO_PREV at the end (nothing moves), DB_NO_CURRENCY when there is no
// current record or the position names no entry of the key.
DbStatus db_seek_next(const char* record, const char* field);
DbStatus db_seek_prev(const char* record, const char* field);
// An entry of `value` (the field's length; the first of them on the page
// the search ends on): DB_OK.  Without such an entry DB_BEST_GUESS, landing
// on the page where the search ended: on its first greater entry (for a
// numeric field the entry before that one, when the page has one), or on
// its last entry when none is greater.
DbStatus db_seek_key(const char* record, const char* field, const void* value);
// The same five positionings, then the landed record's data into `data`
// (only on DB_OK: a best guess moves but fetches nothing).
DbStatus db_fetch_first(const char* record, const char* field, void* data);
DbStatus db_fetch_last(const char* record, const char* field, void* data);
DbStatus db_fetch_next(const char* record, const char* field, void* data);
DbStatus db_fetch_prev(const char* record, const char* field, void* data);
DbStatus db_fetch_key(const char* record, const char* field, void* data, const void* value);
// The current record's data into `data`: DB_OK, DB_NO_CURRENCY.  Reads the
// data file only; no currency moves.
DbStatus db_fetch_current(const char* record, void* data);

// Stores `data` as a new record of `record`: a slot from the free chain,
// else the next one (the data file grows by a block when the slot would
// reach past it), written with empty set blocks, then an entry in every
// key, its pages changed in the cache.  The new record becomes current;
// its key positions are those of its new entries.  DB_OK or
// DB_BAD_RECORD.
DbStatus db_store(const char* record, const void* data);
// Replaces the current record's data by `data` in its slot; each key
// whose value changed loses the record's old entry and gains a new one
// (positioned there), in the cache.  The record stays current.  DB_OK,
// DB_NO_CURRENCY;
// DB_NOT_FOUND when a key holds no entry of the record (a damaged key
// file): that key is left alone, the rest is still done.
DbStatus db_modify(const char* record, const void* data);
// Takes the current record out of every set it owns or belongs to, frees
// its slot (head of the free chain) and removes its entry from every key
// (in the cache).  The record type's currency is emptied.  DB_OK, DB_NO_CURRENCY;
// DB_NOT_FOUND as for db_modify.
DbStatus db_delete(const char* record);

// Set calls name the owner record type, then the member record type; the
// set is the first of the owner's sets with that member.  They use and move
// the current records of the two types only, and read and write data files
// only (never a key page, so the cache is left as it is).
//
// The first or last member of the current owner's chain, or the member after
// or before the current member in its own owner's chain, becomes the
// member's current record: DB_OK; DB_NO_CURRENCY without the current records
// needed; DB_NOT_FOUND for an empty chain; DB_NO_NEXT, DB_NO_PREV at the
// end.  A link of a damaged file that leads outside the chain gives
// DB_IO_ERROR.
DbStatus db_seek_member_first(const char* owner, const char* member);
DbStatus db_seek_member_last(const char* owner, const char* member);
DbStatus db_seek_member_next(const char* owner, const char* member);
DbStatus db_seek_member_prev(const char* owner, const char* member);
// The same, and the member's data into `data` on DB_OK.
DbStatus db_fetch_member_first(const char* owner, const char* member, void* data);
DbStatus db_fetch_member_last(const char* owner, const char* member, void* data);
DbStatus db_fetch_member_next(const char* owner, const char* member, void* data);
DbStatus db_fetch_member_prev(const char* owner, const char* member, void* data);
// The owner of the current member becomes the owner's current record and
// its data goes into `data`: DB_OK, DB_NO_CURRENCY, DB_NO_OWNER.
DbStatus db_fetch_owner(const char* owner, const char* member, void* data);
// db_fetch_owner without the owner's record: the same status and the same
// currencies, for a caller that needs only whether the current member has
// an owner.  The owner's slot is not read (a failing read of it, which
// fails db_fetch_owner, is not met), only its number checked against the
// owner type's allocated slots.  Run like a db_call; not one of its
// operations.
DbStatus db_find_owner(const char* owner, const char* member);
// Makes the current member a member of the current owner's chain (leaving
// any chain it was in first): at the end, or in order of the set's sort
// field for a sorted set.  DB_OK, DB_NO_CURRENCY.  Currencies are
// untouched.
DbStatus db_connect(const char* owner, const char* member);
// Takes the current member out of its owner's chain (of any owner): DB_OK,
// DB_NO_CURRENCY.  Currencies are untouched.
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
// A file to delete once the present transaction has committed, named by
// the absolute host path it resolves to (dos::resolved_host_path): a plain
// name in an absolute directory without "." or ".." steps, so that the
// deletion names the same file for any later folder or drive mapping.
// After a crash past the commit point the next db_open deletes it, if it
// is a regular file in that directory.  A deletion that fails stays
// pending: the next commit tries it again, and after db_close the next
// db_open.  0, or -1 when the list of pending deletions is full (commit
// first) or the path is not such a path.
DbStatus db_delete_after_commit(const char* path);
// The files that appends after a commit may go to, told before db_open
// (for it and every later one): STEM or STEM.x beside the database, the
// only names a recovery accepts in a journal's appends; nullptr (as
// before any call): any plain name that is none of the database's own
// files.  A stem longer than 8 characters is not taken.
void db_set_append_stem(const char* stem);
// The deletions that the last commit (or the recovery of the last db_open)
// could not make, which stay pending: how many; and the path and DOS error
// code of the i-th, for i below the count and below DB_UNDELETED_SHOWN
// (nullptr for any other i).  They stay readable after db_close.
constexpr int DB_UNDELETED_SHOWN = 32;
int db_undeleted_count();
const char* db_undeleted(int i, int* error);
// Bytes to append to the file `name` (a plain file name, in the database's
// directory, none of the database's own) once the present transaction has
// committed: one append, at most 4096 bytes, that reaches the file whole or
// not at all.  The commit appends, in order, first what earlier commits
// could not, then its own; an append that the file does not take waits, with
// those after it, in the board's pending file for a later commit that
// appends or is asked to deliver them (db_deliver_waiting_appends; after a
// crash past the commit point, the next db_open finishes them; what the file
// holds of them already is neither written again nor left torn).  0, or -1
// when the bytes could not be kept (nothing kept) or the name is not plain.
DbStatus db_append_after_commit(const char* name, const void* bytes, std::size_t count);
// The next commit delivers the appends that earlier commits could not, even
// when the present transaction has none of its own.
void db_deliver_waiting_appends();
// 0 when the appends of the last commit reached their files; else the DOS
// error that stopped them (they wait for a later commit).
int db_after_commit_error();
// The appends that the last commit made (those of earlier commits among
// them), those that wait after it, and the plain name of the file that
// stopped them ("" when none).
unsigned db_appends_delivered();
unsigned db_appends_waiting();
const char* db_appends_failed_file();
// 0 when every commit since db_open removed its journal; else the DOS error
// of the last one that stayed on the disk (told on the error stream; the
// commits stand, and the next db_open finishes and removes it).  Kept past
// db_close.
int db_journal_left_error();
// Calls that returned -1 since db_open.
unsigned db_io_failures();
// The present transaction given up: the next db_flush or db_close rolls
// back to the last commit and returns -1.
void db_abort();
