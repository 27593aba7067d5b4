// Record slots of a data file: where a slot lies, allocation from the free
// chain or by growth in 2048-byte blocks, freeing, and whole-slot transfer
// through the work buffers.
#pragma once

#include "engine/db.h"

namespace engine {

void slot_read(int t, RecordNumber n, unsigned char* buffer);
// Slot n of t's data file asked for ahead of a slot_read of it, when the
// pager holds it; nothing changes, nothing fails.
void slot_prefetch(int t, RecordNumber n);
void slot_write(int t, RecordNumber n, const unsigned char* buffer);
RecordNumber slot_alloc(int t);
void slot_free(int t, RecordNumber n, unsigned char* buffer);
// A new record of t's data: its data file opened, a slot allocated and
// written with `data` (data_length bytes) behind the slot's prefix and
// blocks, all else zero, built in work buffer 1.  Its record number.
RecordNumber slot_store(int t, const unsigned char* data);

// 6 + 8 x member_ref_count + 12 x owner_ref_count + data_length.
unsigned slot_length_of(int t);
// The data part of a slot image, located by its stored data_offset; fires
// the trap when the offset would reach past the work buffer.
unsigned char* slot_data(int t, unsigned char* image);

}  // namespace engine
