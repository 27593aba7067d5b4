// Maintenance of a damaged database, for the database tool, and the emptying
// of a table that is to be stored again whole: entries beside the call
// interface, each run through db_call's own runner (the database closed is
// refused with DB_BAD_CALL).  A file operation that fails gives -1, is
// counted by db_io_failures(), and fails the transaction when the entry had
// changed anything: the next db_flush or db_close then rolls back to the
// last commit instead of committing half a repair.  Schema-free: record
// types are named by their dictionary names.
#pragma once

#include <cstddef>

#include "engine/db.h"

// Rebuilds every key of the record type from its data file: the key file is
// made anew with every key empty, then the key values of each record in
// `records` (live record numbers, in the order their entries are to be
// made; the caller finds them, since the data file marks a freed slot only
// by the free chain) are entered, as db_store enters them.  The type's
// currency is cleared.  DB_OK; DB_BAD_RECORD for an unknown name;
// DB_NOT_FOUND when a number names no slot of the data file (nothing
// entered after it).  The database should be open exclusively.
DbStatus db_rebuild_keys(const char* record, const RecordNumber* records, std::size_t count);

// Lays the record type's free chain anew through the slots in `freed`
// (record numbers in ascending order, none twice): free_record names the
// first, each slot's free_link the next, the last's is 0; an empty list
// empties the chain.  Only slots whose free_link changes are written, and
// nothing else of a slot.  The type's currency is cleared.  DB_OK;
// DB_BAD_RECORD for an unknown name; DB_NOT_FOUND, with nothing written,
// when a number is 0, out of order or not below next_record.  The database
// should be open exclusively.
DbStatus db_rebuild_free_chain(const char* record, const RecordNumber* freed, std::size_t count);

// An owner's first and last member of one set, as a repair lays them.
struct OwnerLinksFix {
  RecordNumber owner;  // 0 ends a list
  RecordNumber first;
  RecordNumber last;
};

// Writes the OwnerBlock of the set (owner, member) in each owner record of
// `fixes` (a list ended by an entry whose owner is 0) with its first and
// last member; nothing else of a slot changes, and a slot that already
// holds them is not written.  The owner type's currency is cleared.  DB_OK;
// the set lookup's statuses (DB_BAD_RECORD, DB_BAD_SET) as db_connect has
// them; DB_NOT_FOUND when an owner is not below next_record (nothing
// written from there on).  The database should be open exclusively.
DbStatus db_rebuild_owner_links(const char* owner, const char* member, const OwnerLinksFix* fixes);

// Makes the record type's data and key files anew within the transaction:
// a fresh header each, no records, every key empty (a file that was absent
// is created).  The old files stay on disk until the commit, so a rollback
// gives them back whole.  The type's currency is cleared.  DB_OK;
// DB_BAD_RECORD for an unknown name; DB_BAD_SET, with nothing changed, for
// a type that owns or belongs to a set.  The database should be open
// exclusively.
DbStatus db_empty_table(const char* record);

// Stores `count` records (one every `record_size` bytes of `records`, each
// its first data_length bytes, as db_store takes them from a buffer) into a
// record type whose keys are all empty and whose key file has no page (as
// db_empty_table leaves it): the data and key files end byte for byte as
// `count` calls of db_store in that order leave them once committed, and so
// do the type's currency and the catalog cursors.  The key pages are laid
// in `work` (work_size bytes, at least what db_store_all_work_size gives;
// the engine allocates nothing) and written once, in page order; unlike
// db_store, none of them is left in the page cache.  Where the data file
// has no free slot and has grown by the slot rule alone, the slots are
// written once too, in file order; else one by one as db_store writes them.  DB_OK; DB_BAD_RECORD
// for an unknown name; DB_BAD_CALL, with nothing stored, when a key is not
// empty, record_size is below data_length, the work area is too small or
// two keyed fields share a key number (db_store is the way there); -1 when
// a file operation fails, the records stored until then held in the failed
// transaction.  count 0 stores nothing and opens nothing.
DbStatus db_store_all(const char* record, const unsigned char* records, std::size_t record_size,
                      std::size_t count, void* work, std::size_t work_size);
// The work area db_store_all needs for `count` records of the type; 0 when
// it needs none (no key, an unknown name, the database closed).
std::size_t db_store_all_work_size(const char* record, std::size_t count);
