// Look-ups beside the call interface for a caller that needs only whether
// a key holds a value, not where a search for it lands.  Schema-free, run
// like a db_call (-1 when a file operation fails, counted by
// db_io_failures; DB_BAD_CALL while the database is closed).
#pragma once

#include "engine/db.h"

// Whether the key `field` of record type `record` holds an entry equal to
// `value` (the field's stored form, as db_seek_key takes it): the status
// db_seek_key gives (DB_OK when it does, DB_BEST_GUESS when it does not,
// DB_NOT_FOUND for an empty key, DB_BAD_RECORD, DB_BAD_FIELD, DB_BAD_KEY),
// with no currency moved and the page cache and its order left as they are,
// so that what later calls answer and write does not depend on it beyond
// what a landing position would decide.  Where the key's index does not
// apply (a chain it cannot follow) it is db_seek_key itself, currency and
// cache moved as that call moves them.
DbStatus db_key_holds(const char* record, const char* field, const void* value);
