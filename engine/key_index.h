// An ordered index over the pages of a key's chain, so that a search finds
// the page its walk would stop on without walking, and the walk's effect on
// the page cache is computed instead of performed.
//
// A lane holds, for one key, its chain pages in chain order with their
// page numbers, full flags and first and last values.  It is built the
// first time the key is searched, from the pages as the cache and the key
// file hold them, and only when the whole chain is sound: well-formed
// pages, links that agree, no loop, and first and last values in key order
// along the chain, for a key type whose comparison is a total order (text
// and integers).  Inserts, splits, deletes and page frees keep it up to
// date.  Anything it cannot follow drops the lane, and the key goes back to
// the literal walk until it is built again.
//
// The walk of key_find from its start page visits the neighbouring pages
// one way until it stops; each visit is a cache_get.  Given the stop, the
// visits are a run of chain positions: those whose page is cached are hits
// that move their slot to the front, the others misses that take the least
// recently used slot in turn, writing back a dirty victim.  After sixteen
// misses in a row every slot holds a page of the walk, and further misses
// only rotate; so the cache ends exactly as after the walk while only the
// pages that stay cached are read, and only the victims that the walk would
// write are written.
//
// A lane holds text values in the form that memcmp orders as the key does
// (letters upper-cased, zeros from the value's end on), and each page's
// pair of values under a number of its own, so that a page coming into or
// leaving the chain moves two-byte numbers, not values.  A cached page
// found agreeing with the lane is not compared value by value again until
// its slot (its stamp) or the lane changes; its header is looked at again
// when its stamp, the lane or the key file's next_page has changed since
// the last look.
//
// Memory: the lanes' tables are allocated at db_open (a fixed budget); a
// chain longer than a lane holds, and keys beyond the lanes, keep the
// literal walk.
#pragma once

#include <cstddef>
#include <cstdint>

namespace engine {

struct Engine;
struct KeyRef;

constexpr int kIndexLanes = 6;
constexpr std::size_t kIndexLaneBytes = std::size_t(1) << 20;
constexpr int kIndexRebuilds = 16;  // builds of one key per open, at most

// The lanes' tables, allocated with the engine's other tables.
void key_index_allocate(Engine& e);
void key_index_release(Engine& e);

// For key_find, after its start page: the slot of the page where the
// literal walk from slot `start` would stop, with the cache left as that
// walk leaves it; -1 when the literal walk must run.
int key_index_find(const KeyRef& key, int start, const unsigned char* value);
// For key_insert, after its start page: the slot of the page it would
// choose, with the cache left as its walk leaves it; -1 as above.
int key_index_insert(const KeyRef& key, int start, const unsigned char* value);

// Whether the key holds an entry equal to `value`: 1 or 0, found from the
// lane and at most one page's bytes (the cached image, else the pager's
// frames), with no file read and the cache, its order and every currency
// left as they are; -1 when the key has no lane, the page is neither cached
// nor held by the pager, or it is not sound (the caller's search decides).
int key_index_holds(const KeyRef& key, const unsigned char* value);

// Chain position of slot s's page in the key's lane, for an update that
// follows; -1 when the key has no lane (or the page is not in it, which
// drops the lane).
int key_index_position(const KeyRef& key, int s);
// After page_insert into slot s at `position` (from key_index_position
// before the insert); `split` is the new page behind it when the insert
// split the page, else 0.
void key_index_inserted(const KeyRef& key, int position, int s, std::uint16_t split);
// After key_delete took an entry from slot s's page at `position`; `freed`
// when the page left the chain.
void key_index_deleted(const KeyRef& key, int position, int s, bool freed);
// A change that did not complete (the trap fired on the way): the key's
// lane is dropped.
void key_index_drop(const KeyRef& key);
// After key_create made the key's only page in slot s.
void key_index_created(const KeyRef& key, int s);

// Record type rt's key file is made anew: the lanes of its keys go.
void key_index_discard_file(int rt);
// Every key file goes back to what it was (a rollback): every lane goes.
void key_index_discard_all();

// For tests: the literal walk always (false) or the index where it applies
// (true, the default).
void key_index_enable(bool on);
// For tests: whether a computed walk may leave the slots it fills unread
// (true, the default) or reads every one of them at once (false).
void key_index_fill_unread(bool on);

}  // namespace engine
