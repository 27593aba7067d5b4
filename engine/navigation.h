// Currency and key navigation: the record types' CurrencyEntries, their
// save and restore (db_get_currency, db_set_currency), first, last, next and
// previous on a key, and the positioning and fetch operations built on them
// (db_seek_first to db_fetch_current).
//
// Stepping from a key position that names no entry: when the position's
// page is 0 (the key was never positioned, for instance after the record
// was reached through a set or another key), when its index is 0 or beyond
// the page's count, or when its page is no longer a page of this key (a
// stale position put back by db_set_currency after the key changed),
// key_next and key_prev return DB_NO_CURRENCY (7) and leave the
// CurrencyEntry as it was.  A stale page number beyond the end of the key
// file makes the page read fail: the operation returns -1.
#pragma once

#include "engine/db.h"

namespace engine {

void key_first(int rt, int f);
void key_last(int rt, int f);
DbStatus key_next(int rt, int f);
DbStatus key_prev(int rt, int f);

// Read slot `n` of record type t into work buffer 1 and copy its data into
// the caller's buffer.
void fetch_record_data(int t, RecordNumber n, unsigned char* data);

}  // namespace engine
