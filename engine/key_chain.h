// Keys as doubly linked chains of 512-byte pages in a key file: search,
// insert with splits, delete with page freeing, and the free-page list.
// Each works on the key of the field it is given and on the current
// CurrencyEntry.
//
// A page taken from the file is checked before its entries are used: on a
// chain page entry_size is the key field's length + 4, count lies between 1
// and the page's capacity, the full flag agrees with the count, and prev and
// next are 0 or other pages below the header's next_page.  A page that fails
// the check, a chain that loops, or a header naming a page outside the file
// fires the fatal I/O trap: a damaged key file gives -1, never a read or
// write outside a page.  Page numbers are 16-bit and next_page must not
// wrap: a key file that would need page 65,535 or more cannot grow, and the
// insert that needs a new page fails with -1 (pages 1 to 65,534 are used).
#pragma once

#include <cstdint>

#include "engine/db.h"

namespace engine {

struct FieldDesc;

void key_create(int rt, int f, RecordNumber rn, const unsigned char* value);
void key_insert(int rt, int f, RecordNumber rn, const unsigned char* value);
// key_create when the key is empty, else key_insert.
void key_enter(int rt, int f, RecordNumber rn, const unsigned char* value);
DbStatus key_find(int rt, int f, const unsigned char* value);
void key_delete(int rt, int f);

std::uint16_t page_alloc(int rt);
int page_split(int s);
// The part of a split that lies in the two pages' bytes: full page P gives
// its last count / 2 entries (of `size` bytes) to page N, number n, which
// was zero and already links back to P and on to P's next; P then links on
// to N.  The page after N is the caller's.
void split_entries(unsigned char* P, unsigned char* N, std::uint16_t n, unsigned size);
void page_insert(int s, const unsigned char* value, RecordNumber rn);

// The key of field f (a dictionary-wide field index) of record type rt as
// the chain operations see it, taken once per operation; the field cursor
// is neither read nor moved.
struct KeyRef {
  int rt;                  // record type number
  int f;                   // dictionary-wide field index
  int k;                   // key number 0 to 7
  unsigned length;         // key field length
  unsigned size;           // entry size: length + 4
  unsigned capacity;       // entries a page holds: 502 / size
  const FieldDesc* field;  // field f's FieldDesc itself
  bool text;               // a character field: values compare as text
};
KeyRef key_ref(int rt, int f);

// key_compare_field of two values of the key's field.
std::int16_t key_order(const KeyRef& key, const unsigned char* a, const unsigned char* b);

// The cache slot holding chain page p of the key, checked as above.
int key_page(const KeyRef& key, std::uint16_t p);
// True when slot s holds a well-formed chain page of the key (no trap).
bool key_page_ok(const KeyRef& key, int s);
// The same test on the page header at pg of page `self`.
bool key_header_ok(const KeyRef& key, const unsigned char* pg, std::uint16_t self);
// The largest number of steps a walk over the key's pages can take; a walk
// that goes further is in a loop of a damaged chain.
unsigned key_walk_limit(const KeyRef& key);

// The slot of page p (fetched through the cache) when it is a well-formed
// page of the key; otherwise -1, and a clean copy of it leaves the cache
// again, so that no lookup finds it under this key.  For positions that
// may be stale (restored by db_set_currency).
int key_page_if_sound(const KeyRef& key, std::uint16_t p);
// The key's first page, which must have no prev.
int key_first_page(const KeyRef& key);
// The page that the next (forward) or the prev link of slot s's page names,
// which must name s's page back.  Every walk over a chain steps through
// here, so that a damaged chain whose links disagree (a page leading back
// to an earlier one, a first page with a prev) fires the trap rather than
// taking a walk round a loop without end.
int key_neighbour(const KeyRef& key, int s, bool forward);
// The page a search or a walk to the last entry starts from: the
// lowest-numbered cache slot holding a page of the key, else the page of
// the remembered key position while it is still a page of the key, else the
// key's first page.
int key_start_page(const KeyRef& key);

// RecordNumber of entry j of slot s's page.
RecordNumber key_entry_record(const KeyRef& key, int s, unsigned j);

}  // namespace engine
