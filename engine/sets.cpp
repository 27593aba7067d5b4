// Owner/member sets: the connect and disconnect workers, set navigation,
// the owner fetch, and the release of a record's links before db_delete.
#include "engine/sets.h"

#include <cstring>

#include "engine/call_frame.h"
#include "engine/catalog.h"
#include "engine/engine_state.h"
#include "engine/file_manager.h"
#include "engine/io_trap.h"
#include "engine/key_compare.h"
#include "engine/layout.h"
#include "engine/maintenance.h"
#include "engine/record_slots.h"

namespace engine {
namespace {

// An OwnerBlock inside a slot image.
struct OwnerLinks {
  unsigned char* p;
  RecordNumber first() const { return owner_block::first(p); }
  RecordNumber last() const { return owner_block::last(p); }
  void set_first(RecordNumber v) { owner_block::set_first(p, v); }
  void set_last(RecordNumber v) { owner_block::set_last(p, v); }
  bool empty() const { return first() == 0 && last() == 0; }
  void clear() { std::memset(p, 0, kOwnerBlockSize); }
};

// A MemberBlock inside a slot image.
struct MemberLinks {
  unsigned char* p;
  RecordNumber owner() const { return member_block::owner(p); }
  RecordNumber prev() const { return member_block::prev(p); }
  RecordNumber next() const { return member_block::next(p); }
  void set_prev(RecordNumber v) { member_block::set_prev(p, v); }
  void set_next(RecordNumber v) { member_block::set_next(p, v); }
  void set(RecordNumber owner, RecordNumber prev, RecordNumber next) {
    member_block::set_owner(p, owner);
    member_block::set_prev(p, prev);
    member_block::set_next(p, next);
  }
  bool empty() const { return owner() == 0 && prev() == 0 && next() == 0; }
  void clear() { std::memset(p, 0, kMemberBlockSize); }
};

// One set as seen from its two record types.
struct SetGeom {
  int owner = 0;        // owner record type
  int member = 0;       // member record type
  unsigned ob_off = 0;  // OwnerBlock offset in an owner's slot
  unsigned mb_off = 0;  // MemberBlock offset in a member's slot
  int member_ref = 0;   // the owner-side MemberRef (sort flag and field)
};

SetGeom geometry(int owner, int member, int k, int j, int member_ref) {
  const RecordDesc& md = db().records[static_cast<std::size_t>(member)];
  SetGeom g;
  g.owner = owner;
  g.member = member;
  g.ob_off = slot::owner_block_offset(static_cast<unsigned>(k));
  g.mb_off = slot::member_block_offset(md.member_ref_count, static_cast<unsigned>(j));
  g.member_ref = member_ref;
  return g;
}

// The names of a set call, checked in their order: owner (1), member among
// the owner's sets (3), member (1), owner among the member's sets (3).
DbStatus resolve_set(DbArg a1, DbArg a2, SetGeom& g) {
  const char* owner_name = a1.text();
  const char* member_name = a2.text();
  if (owner_name == nullptr) return DB_BAD_RECORD;
  const int owner = find_record_type(owner_name);
  if (owner < 0) return DB_BAD_RECORD;
  const int k = member_name ? find_member_ref(member_name) : -1;
  if (k < 0) return DB_BAD_SET;
  const int member_ref = db().cur_member_ref;
  const int member = find_record_type(member_name);
  if (member < 0) return DB_BAD_RECORD;
  const int j = find_owner_ref(owner_name);
  if (j < 0) return DB_BAD_SET;
  g = geometry(owner, member, k, j, member_ref);
  return DB_OK;
}

// A set block of `size` bytes at `off` of a slot image of type t: it must
// lie within the slot as the data file stores it, and within the buffer.
unsigned char* block_in(int t, unsigned char* image, unsigned off, unsigned size) {
  const unsigned slot_length = db().data_headers[static_cast<std::size_t>(t)].slot_length;
  if (off + size > slot_length || off + size > kWorkBufferSize) fail_call();
  return image + off;
}

OwnerLinks owner_links(const SetGeom& g, unsigned char* image) {
  return OwnerLinks{block_in(g.owner, image, g.ob_off, kOwnerBlockSize)};
}
MemberLinks member_links(const SetGeom& g, unsigned char* image) {
  return MemberLinks{block_in(g.member, image, g.mb_off, kMemberBlockSize)};
}

// Slot n of type t (data file open) into a work buffer.  A number that
// names no allocated slot is damage: fire the trap rather than read it.
void read_slot(int t, RecordNumber n, unsigned char* buffer) {
  if (n == 0 || n >= db().data_headers[static_cast<std::size_t>(t)].next_record) fail_call();
  slot_read(t, n, buffer);
}

// A RecordNumber about to become a currency must name an allocated slot.
void check_allocated(int t, RecordNumber n) {
  if (n == 0 || n >= db().data_headers[static_cast<std::size_t>(t)].next_record) fail_call();
}

// The record's data, data_length bytes from the image's stored data_offset.
void copy_data(int t, const unsigned char* image, unsigned char* out) {
  const unsigned length = db().records[static_cast<std::size_t>(t)].data_length;
  const unsigned offset = slot::data_offset(image);
  if (offset + length > kWorkBufferSize) fail_call();
  if (out != nullptr) std::memcpy(out, image + offset, length);
}

// ---------------------------------------------------------------------------
// Connect worker.  Owner O in work buffer 1, member M in work buffer 2 with
// an empty MemberBlock; neighbours go through work buffers 3 and 4.

void append_member(const SetGeom& g, RecordNumber O, RecordNumber M) {
  Engine& e = db();
  unsigned char* own = e.work(WorkBuffer::kRecord);
  unsigned char* mem = e.work(WorkBuffer::kSecond);
  unsigned char* x = e.work(WorkBuffer::kNeighbour);
  OwnerLinks ob = owner_links(g, own);
  MemberLinks mb = member_links(g, mem);

  mb.set(O, ob.last(), 0);
  if (ob.last() != 0) {
    const RecordNumber L = ob.last();
    read_slot(g.member, L, x);
    member_links(g, x).set_next(M);
    slot_write(g.member, L, x);
  }
  if (ob.first() == 0) ob.set_first(M);
  ob.set_last(M);
  slot_write(g.owner, O, own);
  slot_write(g.member, M, mem);
}

// Makes the sort field the catalog's current field and gives its offset
// within the member type's data.
unsigned select_sort_field(const SetGeom& g) {
  Engine& e = db();
  const RecordDesc& md = e.records[static_cast<std::size_t>(g.member)];
  const unsigned ordinal = e.member_refs[static_cast<std::size_t>(g.member_ref)].sort_field;
  if (ordinal >= md.field_count || unsigned{md.first_field} + ordinal >= e.fields.size())
    fail_call();
  unsigned offset = 0;
  for (unsigned i = 0;; ++i) {
    e.cur_field = static_cast<int>(md.first_field + i);
    if (i == ordinal) break;
    offset += e.current_field().length;
  }
  return offset;
}

// The sort field's value in a member's image.
const unsigned char* sort_value(const unsigned char* image, unsigned offset, unsigned length) {
  const unsigned at = unsigned{slot::data_offset(image)} + offset;
  if (at + length > kWorkBufferSize) fail_call();
  return image + at;
}

void insert_sorted(const SetGeom& g, RecordNumber O, RecordNumber M) {
  Engine& e = db();
  unsigned char* own = e.work(WorkBuffer::kRecord);
  unsigned char* mem = e.work(WorkBuffer::kSecond);
  unsigned char* x = e.work(WorkBuffer::kNeighbour);
  unsigned char* p = e.work(WorkBuffer::kOtherNeighbour);
  OwnerLinks ob = owner_links(g, own);
  MemberLinks mb = member_links(g, mem);

  const unsigned offset = select_sort_field(g);  // the field cursor on the sort field
  const FieldDesc& sort_field = e.current_field();
  const unsigned length = sort_field.length;
  const unsigned char* v = sort_value(mem, offset, length);

  // Walk to the first member that orders after the new one.
  const RecordNumber cap = e.data_headers[static_cast<std::size_t>(g.member)].next_record;
  RecordNumber X = ob.first();
  read_slot(g.member, X, x);
  for (RecordNumber steps = 1;; ++steps) {
    MemberLinks xb = member_links(g, x);
    if (key_compare_field(sort_field, v, sort_value(x, offset, length)) < 0) break;
    if (xb.next() == 0) {
      // After X, the last member.
      xb.set_next(M);
      mb.set(O, ob.last(), 0);
      ob.set_last(M);
      slot_write(g.member, X, x);
      slot_write(g.owner, O, own);
      slot_write(g.member, M, mem);
      return;
    }
    if (steps >= cap) fail_call();  // a cycle in the chain
    X = xb.next();
    read_slot(g.member, X, x);
  }

  MemberLinks xb = member_links(g, x);
  if (xb.prev() == 0) {
    // Before X, the first member.
    xb.set_prev(M);
    mb.set(O, 0, ob.first());
    ob.set_first(M);
    slot_write(g.member, X, x);
    slot_write(g.owner, O, own);
    slot_write(g.member, M, mem);
    return;
  }
  // Between X's previous member P and X.
  const RecordNumber P = xb.prev();
  read_slot(g.member, P, p);
  MemberLinks pb = member_links(g, p);
  mb.set(O, P, pb.next());
  pb.set_next(M);
  xb.set_prev(M);
  slot_write(g.member, P, p);
  slot_write(g.member, X, x);
  slot_write(g.owner, O, own);
  slot_write(g.member, M, mem);
}

void connect_worker(const SetGeom& g, RecordNumber O, RecordNumber M) {
  const Engine& e = db();
  const bool sorted = is_sorted(e.member_refs[static_cast<std::size_t>(g.member_ref)]);
  if (sorted && owner_links(g, db().work(WorkBuffer::kRecord)).first() != 0)
    insert_sorted(g, O, M);
  else
    append_member(g, O, M);
}

// ---------------------------------------------------------------------------
// Disconnect worker.  Member M in work buffer 2; its neighbours go through
// work buffers 3 and 4.  The owner O is in `own` already when own_loaded;
// otherwise it is read into `own` (work buffer 3, free again by then) only
// when it has to be rewritten.  The owner's data file is open.

void unlink_member(const SetGeom& g, RecordNumber O, unsigned char* own, bool own_loaded,
                   RecordNumber M) {
  Engine& e = db();
  unsigned char* mem = e.work(WorkBuffer::kSecond);
  unsigned char* pbuf = e.work(WorkBuffer::kNeighbour);
  unsigned char* nbuf = e.work(WorkBuffer::kOtherNeighbour);
  MemberLinks mb = member_links(g, mem);
  const RecordNumber P = mb.prev();
  const RecordNumber N = mb.next();

  auto owner_image = [&]() {
    if (!own_loaded) read_slot(g.owner, O, own);
    return owner_links(g, own);
  };

  if (P != 0 && N != 0) {
    read_slot(g.member, P, pbuf);
    read_slot(g.member, N, nbuf);
    member_links(g, pbuf).set_next(N);
    member_links(g, nbuf).set_prev(P);
    slot_write(g.member, P, pbuf);
    slot_write(g.member, N, nbuf);
  } else if (P != 0) {
    read_slot(g.member, P, pbuf);
    member_links(g, pbuf).set_next(0);
    slot_write(g.member, P, pbuf);
    OwnerLinks ob = owner_image();
    ob.set_last(P);
    slot_write(g.owner, O, own);
  } else if (N != 0) {
    read_slot(g.member, N, nbuf);
    member_links(g, nbuf).set_prev(0);
    slot_write(g.member, N, nbuf);
    OwnerLinks ob = owner_image();
    ob.set_first(N);
    slot_write(g.owner, O, own);
  } else {
    OwnerLinks ob = owner_image();
    ob.clear();
    slot_write(g.owner, O, own);
  }
  mb.clear();
  slot_write(g.member, M, mem);
}

// ---------------------------------------------------------------------------
// The set lookups by record type number, as the name lookups resolve them:
// the first entry of a chain that names the other record type.

int member_ordinal(int owner, int member) {
  const Engine& e = db();
  const RecordDesc& od = e.records[static_cast<std::size_t>(owner)];
  std::size_t idx = od.first_member_ref;
  for (int k = 0; k < od.member_ref_count; ++k) {
    if (idx >= e.member_refs.size()) return -1;
    if (e.member_refs[idx].record_type == member) return k;
    idx = e.member_refs[idx].next;
  }
  return -1;
}

int owner_ordinal(int member, int owner) {
  const Engine& e = db();
  const RecordDesc& md = e.records[static_cast<std::size_t>(member)];
  std::size_t idx = md.first_owner_ref;
  for (int j = 0; j < md.owner_ref_count; ++j) {
    if (idx >= e.owner_refs.size()) return -1;
    if (e.owner_refs[idx].record_type == owner) return j;
    idx = e.owner_refs[idx].next;
  }
  return -1;
}

// Index of the owner-side MemberRef with ordinal k, or -1.
int member_ref_index(int owner, int k) {
  const Engine& e = db();
  std::size_t idx = e.records[static_cast<std::size_t>(owner)].first_member_ref;
  for (int i = 0; i < k; ++i) {
    if (idx >= e.member_refs.size()) return -1;
    idx = e.member_refs[idx].next;
  }
  return idx < e.member_refs.size() ? static_cast<int>(idx) : -1;
}

// Record n of type t leaves the chain of set g in which it is a member.
void detach_member(const SetGeom& g, RecordNumber n) {
  Engine& e = db();
  unsigned char* self = e.work(WorkBuffer::kSecond);
  open_data_file(g.member);
  read_slot(g.member, n, self);
  MemberLinks mb = member_links(g, self);
  if (mb.owner() == 0) {
    if (!mb.empty()) {
      mb.clear();
      slot_write(g.member, n, self);
    }
    return;
  }
  open_data_file(g.owner);
  open_data_file(g.member);
  unlink_member(g, mb.owner(), e.work(WorkBuffer::kNeighbour), false, n);
}

// Every member of record n of type t in set g is released, then the
// record's OwnerBlock is cleared.
void detach_owner(const SetGeom& g, RecordNumber n) {
  Engine& e = db();
  unsigned char* self = e.work(WorkBuffer::kSecond);
  unsigned char* x = e.work(WorkBuffer::kNeighbour);
  open_data_file(g.owner);
  read_slot(g.owner, n, self);
  if (owner_links(g, self).empty()) return;

  open_data_file(g.member);
  const RecordNumber cap = e.data_headers[static_cast<std::size_t>(g.member)].next_record;
  RecordNumber member = owner_links(g, self).first();
  for (RecordNumber steps = 0; member != 0 && steps < cap; ++steps) {
    read_slot(g.member, member, x);
    MemberLinks xb = member_links(g, x);
    if (xb.owner() != n) break;  // the chain leaves this owner: damage
    const RecordNumber next = xb.next();
    xb.clear();
    slot_write(g.member, member, x);
    member = next;
  }

  open_data_file(g.owner);
  read_slot(g.owner, n, self);
  owner_links(g, self).clear();
  slot_write(g.owner, n, self);
}

}  // namespace

// ---------------------------------------------------------------------------

DbStatus handle_connect(int op, DbArg a1, DbArg a2, DbArg, DbArg) {
  SetGeom g;
  const DbStatus status = resolve_set(a1, a2, g);
  if (status != DB_OK) return status;
  Engine& e = db();
  const RecordNumber O = e.currency_of(g.owner).current;
  const RecordNumber M = e.currency_of(g.member).current;
  if (O == 0 || M == 0) return DB_NO_CURRENCY;

  open_data_file(g.owner);
  open_data_file(g.member);
  unsigned char* own = e.work(WorkBuffer::kRecord);
  unsigned char* mem = e.work(WorkBuffer::kSecond);
  read_slot(g.owner, O, own);
  read_slot(g.member, M, mem);
  owner_links(g, own);  // both blocks must fit their slots
  MemberLinks mb = member_links(g, mem);

  if (op == OP_CONNECT) {
    const RecordNumber held = mb.owner();
    if (held == O) {
      unlink_member(g, O, own, true, M);
    } else if (held != 0) {
      unlink_member(g, held, e.work(WorkBuffer::kNeighbour), false, M);
      read_slot(g.owner, O, own);
    }
    connect_worker(g, O, M);
    return DB_OK;
  }

  const RecordNumber held = mb.owner();
  if (held == 0) {
    if (!mb.empty()) {
      mb.clear();
      slot_write(g.member, M, mem);
    }
  } else if (held == O) {
    unlink_member(g, O, own, true, M);
  } else {
    unlink_member(g, held, e.work(WorkBuffer::kNeighbour), false, M);
  }
  return DB_OK;
}

DbStatus handle_set_seek(int op, DbArg a1, DbArg a2, DbArg a3, DbArg) {
  SetGeom g;
  const DbStatus status = resolve_set(a1, a2, g);
  if (status != DB_OK) return status;
  Engine& e = db();
  open_data_file(g.owner);
  open_data_file(g.member);

  const int step = (op - OP_SEEK_MEMBER_FIRST) % 4;  // first, last, next, prev
  const bool fetch = op >= OP_FETCH_MEMBER_FIRST;
  const RecordNumber O = e.currency_of(g.owner).current;
  if (O == 0) return DB_NO_CURRENCY;
  const RecordNumber M = e.currency_of(g.member).current;
  if (step >= 2 && M == 0) return DB_NO_CURRENCY;

  RecordNumber target = 0;
  RecordNumber chain_owner = O;  // the owner whose chain the step follows
  if (step < 2) {
    read_slot(g.owner, O, e.work(WorkBuffer::kRecord));
    const OwnerLinks ob = owner_links(g, e.work(WorkBuffer::kRecord));
    target = step == 0 ? ob.first() : ob.last();
    if (target == 0) return DB_NOT_FOUND;
  } else {
    read_slot(g.member, M, e.work(WorkBuffer::kSecond));
    const MemberLinks mb = member_links(g, e.work(WorkBuffer::kSecond));
    target = step == 2 ? mb.next() : mb.prev();
    if (target == 0) return step == 2 ? DB_NO_NEXT : DB_NO_PREV;
    chain_owner = mb.owner();
  }
  check_allocated(g.member, target);
  // The member reached must belong to the chain that led to it.  A pointer
  // of a damaged file may lead into another owner's chain, or to a record
  // that has left the set (a freed slot among them); handing that out would
  // have a caller remove it twice.
  read_slot(g.member, target, e.work(WorkBuffer::kRecord));
  if (member_links(g, e.work(WorkBuffer::kRecord)).owner() != chain_owner) fail_call();
  if (fetch) copy_data(g.member, e.work(WorkBuffer::kRecord), a3.buffer());
  e.currency_of(g.member).current = target;
  return DB_OK;
}

namespace {

// The owner of the current member made the owner type's current record:
// read into work buffer 1 and its data into `out` (when not null) when
// `fetch`, else only its number checked.
DbStatus owner_of_member(DbArg a1, DbArg a2, bool fetch, unsigned char* out) {
  SetGeom g;
  const DbStatus status = resolve_set(a1, a2, g);
  if (status != DB_OK) return status;
  Engine& e = db();
  const RecordNumber M = e.currency_of(g.member).current;
  if (M == 0) return DB_NO_CURRENCY;

  open_data_file(g.owner);
  open_data_file(g.member);
  read_slot(g.member, M, e.work(WorkBuffer::kSecond));
  const RecordNumber owner = member_links(g, e.work(WorkBuffer::kSecond)).owner();
  if (owner == 0) return DB_NO_OWNER;
  if (fetch) {
    read_slot(g.owner, owner, e.work(WorkBuffer::kRecord));
    copy_data(g.owner, e.work(WorkBuffer::kRecord), out);
  } else {
    check_allocated(g.owner, owner);
  }
  e.currency_of(g.owner).current = owner;
  return DB_OK;
}

// db_find_owner's handler.
DbStatus handle_find_owner(int, DbArg a1, DbArg a2, DbArg, DbArg) {
  return owner_of_member(a1, a2, false, nullptr);
}

}  // namespace

DbStatus handle_fetch_owner(int, DbArg a1, DbArg a2, DbArg a3, DbArg) {
  return owner_of_member(a1, a2, true, a3.buffer());
}

void detach_from_sets(int t, RecordNumber n) {
  Engine& e = db();
  if (t < 0 || t >= e.record_count()) return;
  const RecordDesc rd = e.records[static_cast<std::size_t>(t)];
  if (rd.owner_ref_count == 0 && rd.member_ref_count == 0) return;

  // Sets in which t is a member.
  std::size_t idx = rd.first_owner_ref;
  for (int j = 0; j < rd.owner_ref_count && idx < e.owner_refs.size(); ++j) {
    const int owner = e.owner_refs[idx].record_type;
    idx = e.owner_refs[idx].next;
    if (owner >= e.record_count() || owner_ordinal(t, owner) != j) continue;
    const int k = member_ordinal(owner, t);
    if (k < 0) continue;
    detach_member(geometry(owner, t, k, j, member_ref_index(owner, k)), n);
  }

  // Sets that t owns.
  idx = rd.first_member_ref;
  for (int k = 0; k < rd.member_ref_count && idx < e.member_refs.size(); ++k) {
    const int member = e.member_refs[idx].record_type;
    const int ref = static_cast<int>(idx);
    idx = e.member_refs[idx].next;
    if (member >= e.record_count() || member_ordinal(t, member) != k) continue;
    const int j = owner_ordinal(member, t);
    if (j < 0) continue;
    detach_owner(geometry(t, member, k, j, ref), n);
  }

  open_data_file(t);
}

namespace {

DbStatus handle_rebuild_owner_links(int, DbArg a1, DbArg a2, DbArg a3, DbArg) {
  SetGeom g;
  const DbStatus resolved = resolve_set(a1, a2, g);
  if (resolved != DB_OK) return resolved;
  Engine& e = db();
  e.currency_of(g.owner) = CurrencyEntry{};
  open_data_file(g.owner);
  unsigned char* image = e.work(WorkBuffer::kRecord);
  for (const ::OwnerLinksFix* f = static_cast<const ::OwnerLinksFix*>(a3.ptr); f->owner != 0; ++f) {
    if (f->owner >= e.data_headers[static_cast<std::size_t>(g.owner)].next_record)
      return DB_NOT_FOUND;
    slot_read(g.owner, f->owner, image);
    OwnerLinks ob = owner_links(g, image);
    if (ob.first() == f->first && ob.last() == f->last) continue;
    ob.set_first(f->first);
    ob.set_last(f->last);
    slot_write(g.owner, f->owner, image);
  }
  return DB_OK;
}

}  // namespace

}  // namespace engine

DbStatus db_rebuild_owner_links(const char* owner, const char* member, const OwnerLinksFix* fixes) {
  if (owner == nullptr || member == nullptr || fixes == nullptr) return DB_BAD_CALL;
  return engine::call_guarded(engine::handle_rebuild_owner_links, owner, member, fixes);
}

DbStatus db_find_owner(const char* owner, const char* member) {
  if (owner == nullptr || member == nullptr) return DB_BAD_CALL;
  return engine::call_guarded(engine::handle_find_owner, owner, member, DbArg{});
}
