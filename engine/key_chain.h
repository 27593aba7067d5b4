// Keys as doubly linked chains of 512-byte pages in a key file: search,
// insert with splits, delete with page freeing, and the free-page list.
// Each works on the current FieldDesc and the current CurrencyEntry.
#pragma once

#include <cstdint>

#include "engine/db.h"

namespace engine {

void key_create(int rt, int f, RecordNumber rn, const unsigned char* value);
void key_insert(int rt, int f, RecordNumber rn, const unsigned char* value);
DbStatus key_find(int rt, int f, const unsigned char* value);
void key_delete(int rt, int f);

std::uint16_t page_alloc(int rt);
int page_split(int s);
void page_insert(int s, const unsigned char* value, RecordNumber rn);

}  // namespace engine
