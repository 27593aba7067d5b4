// Currency and key navigation: first, last, next, previous on a key.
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
