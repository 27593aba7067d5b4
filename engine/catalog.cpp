// db_open, db_close and db_flush with the transaction's commit and
// rollback, the dictionary load and check, and the name lookups.  The tables of the other units are
// allocated and released by engine_tables.
#include "engine/catalog.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "engine/call_frame.h"
#include "engine/engine_state.h"
#include "engine/engine_tables.h"
#include "engine/file_manager.h"
#include "engine/io_trap.h"
#include "engine/page_cache.h"
#include "platform/dos.h"

namespace engine {

static_assert(kFileHeaderSize == DB_FILE_HEADER_SIZE);
static_assert(DB_SHARE_MODE_BITS == dos::kShareModeBits);

namespace {

// The dictionary as read, before it becomes the catalog.
struct Dictionary {
  DictHeader header{};
  std::vector<RecordDesc> records;
  std::vector<OwnerRef> owner_refs;
  std::vector<MemberRef> member_refs;
  std::vector<FieldDesc> fields;
};

DbStatus refuse(int code) {
  dos::set_last_error(code);
  return DB_IO_ERROR;
}

// One read of exactly `count` entries of `size` bytes, decoded into table.
template <typename Entry>
bool read_table(dos::Handle h, std::size_t count, std::size_t size, std::vector<Entry>& table) {
  std::vector<unsigned char> raw(count * size);
  long got = dos::read_file(h, raw.data(), raw.size());
  if (got < 0) return false;  // the read's own error code stays
  if (static_cast<std::size_t>(got) != raw.size()) {
    dos::set_last_error(dos::kErrInvalidData);
    return false;
  }
  table.resize(count);
  for (std::size_t i = 0; i < count; ++i) decode(raw.data() + i * size, table[i]);
  return true;
}

bool has_nul(const char* text, std::size_t size) { return std::memchr(text, 0, size) != nullptr; }

// A chain of `count` entries from `first`: every entry the walk reaches lies
// in the table and passes `check`; the `next` of the last one is not read.
template <typename Entry, typename Check>
bool chain_ok(const std::vector<Entry>& table, unsigned first, unsigned count, Check check) {
  unsigned at = first;
  for (unsigned i = 0; i < count; ++i) {
    if (at >= table.size() || !check(table[at])) return false;
    at = table[at].next;
  }
  return true;
}

// The prefix starts the name of every data and key file, which the engine
// creates when missing: it must not name a drive or a directory of its own
// (nor hold a wildcard or a control character), so that the files stay in
// the database's directory.
bool plain_prefix(const char* prefix) {
  for (const char* p = prefix; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7f || c == '\\' || c == '/' || c == ':' || c == '*' || c == '?')
      return false;
  }
  return true;
}

// Everything the engine later indexes by a dictionary value lies within its
// table, page or buffer, and every file it names lies in its directory.
bool dictionary_usable(const Dictionary& d) {
  const std::size_t n = d.records.size();
  if (n > static_cast<std::size_t>(kMaxRecordTypes)) return false;
  if (!has_nul(d.header.file_prefix, sizeof d.header.file_prefix) ||
      std::strlen(d.header.file_prefix) > 4 || !plain_prefix(d.header.file_prefix))
    return false;
  for (const FieldDesc& f : d.fields)
    if (!has_nul(f.name, sizeof f.name)) return false;

  for (const RecordDesc& r : d.records) {
    if (!has_nul(r.name, sizeof r.name)) return false;
    if (std::size_t(r.first_field) + r.field_count > d.fields.size()) return false;
    unsigned length = 0;
    unsigned keys_used = 0;
    for (unsigned i = 0; i < r.field_count; ++i) {
      const FieldDesc& f = d.fields[r.first_field + i];
      length += f.length;
      if (!is_keyed(f)) continue;
      if (f.length > kMaxKeyLength || f.key_number >= kMaxKeys) return false;
      if (keys_used & (1u << f.key_number)) return false;  // one chain per key
      keys_used |= 1u << f.key_number;
    }
    if (length != r.data_length) return false;
    if (slot::length_of(r) > static_cast<unsigned>(kWorkBufferSize)) return false;

    bool owners = chain_ok(d.owner_refs, r.first_owner_ref, r.owner_ref_count,
                           [&](const OwnerRef& o) { return o.record_type < n; });
    bool members =
        chain_ok(d.member_refs, r.first_member_ref, r.member_ref_count, [&](const MemberRef& m) {
          if (m.record_type >= n) return false;
          return !is_sorted(m) || m.sort_field < d.records[m.record_type].field_count;
        });
    if (!owners || !members) return false;
  }
  return true;
}

// Steps 4 to 6 of the open: header, counts, tables; then the check.
DbStatus load(dos::Handle h, Dictionary& d) {
  unsigned char raw[kDictHeaderSize];
  long got = dos::read_file(h, raw, sizeof raw);
  if (got < 0) return DB_IO_ERROR;
  if (got != kDictHeaderSize) return refuse(dos::kErrInvalidData);
  decode(raw, d.header);
  const DictHeader& hd = d.header;
  if (hd.record_count == 0 || hd.field_count == 0) return refuse(dos::kErrInvalidData);
  if (!read_table(h, hd.record_count, kRecordDescSize, d.records)) return DB_IO_ERROR;
  if (hd.owner_ref_count != 0 && !read_table(h, hd.owner_ref_count, kOwnerRefSize, d.owner_refs))
    return DB_IO_ERROR;
  if (hd.member_ref_count != 0 &&
      !read_table(h, hd.member_ref_count, kMemberRefSize, d.member_refs))
    return DB_IO_ERROR;
  if (!read_table(h, hd.field_count, kFieldDescSize, d.fields)) return DB_IO_ERROR;
  if (!dictionary_usable(d)) return refuse(dos::kErrInvalidData);
  return DB_OK;
}

// The commit point of db_flush and db_close: the changed key pages into
// the pager, then its commit.  False when the transaction had failed or
// the commit did not complete: everything since the last commit is then
// rolled back and the DOS error of the failure is the last error.
bool commit_transaction();

// Drops the cached pages, closes every file, undoes the transaction in the
// files, and forgets headers and currencies, which the files give again.
void roll_back_transaction() {
  Engine& e = db();
  cache_discard_all();
  close_all_files();  // the rollback deletes created files: no handle may hold them
  const bool undone = e.pager->rollback();
  for (KeyFileHeader& h : e.key_headers) h = KeyFileHeader{};
  for (DataFileHeader& h : e.data_headers) h = DataFileHeader{};
  for (CurrencyEntry& c : e.currency) c = CurrencyEntry{};
  // Files only partly undone: nothing may work on them until the next
  // open has finished the rollback from the journal.
  if (!undone) e.files_unusable = true;
}

bool commit_transaction() {
  bool done;
  try {
    cache_flush();  // the changed pages into the pager
    done = db().pager->commit();
  } catch (const IoTrap&) {
    done = false;
  }
  db().appends = db().pager->append_outcome();
  if (done) return true;
  const int code = dos::last_error();
  roll_back_transaction();
  dos::set_last_error(code);
  return false;
}

// The pager over the files of n record types, and the rollback of a
// transaction that an interrupted run left: before anything else is read.
DbStatus start_pager(Engine& e, std::size_t n) {
  char journal[kPagerNameSize + 1];
  journal_name(e.prefix, journal, sizeof journal);
  if (!e.pager->open(e.directory, e.prefix, journal, static_cast<int>(2 * n)))
    return refuse(dos::kErrNoMemory);
  switch (e.pager->recover()) {
    case Pager::Recovery::None:
    case Pager::Recovery::Finished:
      return DB_OK;
    case Pager::Recovery::RolledBack:
      e.rolled_back = true;
      return DB_OK;
    case Pager::Recovery::Busy:
      // Another task is inside a transaction on these files.
      return refuse(dos::kErrSharingViolation);
    case Pager::Recovery::Failed:
      break;
  }
  return DB_IO_ERROR;
}

}  // namespace

DbStatus handle_open(int, DbArg a1, DbArg a2, DbArg a3, DbArg) {
  Engine& e = db();
  e.rolled_back = false;
  e.io_failures = 0;
  e.appends = PendingAppends::Outcome{};
  const char* directory = a1.text();
  if (directory == nullptr || directory[0] == '\0') directory = ".\\";
  const char* name = a2.text() ? a2.text() : "";
  const std::size_t dlen = strnlen(directory, kPathSize);
  if (dlen >= static_cast<std::size_t>(kPathSize)) return refuse(dos::kErrPathNotFound);
  const std::size_t nlen = strnlen(name, kPathSize);
  if (dlen + nlen >= static_cast<std::size_t>(kPathSize)) return refuse(dos::kErrPathNotFound);
  std::memcpy(e.directory, directory, dlen + 1);
  std::memcpy(e.path, directory, dlen);
  std::memcpy(e.path + dlen, name, nlen + 1);

  dos::Handle h = dos::open_shared(e.path, dos::kReadWrite, a3.number & DB_SHARE_MODE_BITS);
  if (h == dos::kNoHandle) return DB_IO_ERROR;

  bool dictionary_open = true;
  try {
    Dictionary d;
    DbStatus st = load(h, d);
    dos::close_file(h);
    dictionary_open = false;
    if (st != DB_OK) return st;
    const std::size_t n = d.records.size();
    allocate_tables(e, n);
    e.header = d.header;
    e.records = std::move(d.records);
    e.owner_refs = std::move(d.owner_refs);
    e.member_refs = std::move(d.member_refs);
    e.fields = std::move(d.fields);
  } catch (const std::bad_alloc&) {
    if (dictionary_open) dos::close_file(h);
    release_tables(e);
    e.header = DictHeader{};
    return refuse(dos::kErrNoMemory);
  }
  std::memcpy(e.prefix, e.header.file_prefix, sizeof e.prefix - 1);
  e.prefix[sizeof e.prefix - 1] = '\0';
  if (DbStatus st = start_pager(e, e.records.size()); st != DB_OK) {
    const int code = dos::last_error();
    release_tables(e);
    e.header = DictHeader{};
    dos::set_last_error(code);
    return st;
  }
  e.cur_record = e.cur_field = e.cur_owner_ref = e.cur_member_ref = 0;
  e.cur_currency = 0;
  e.open = true;
  return DB_OK;
}

DbStatus handle_close(int, DbArg, DbArg, DbArg, DbArg) {
  Engine& e = db();
  // A transaction that does not commit is rolled back; the engine closes
  // all the same, with nothing pending.
  const bool committed = commit_transaction();
  const int code = dos::last_error();
  close_all_files();
  e.header = DictHeader{};
  release_tables(e);
  if (!committed) {
    dos::set_last_error(code);
    return DB_IO_ERROR;
  }
  return DB_OK;
}

DbStatus handle_flush(int, DbArg, DbArg, DbArg, DbArg) {
  if (!commit_transaction()) fail_call();
  commit_files();
  return DB_OK;
}

int name_compare(const char* sought, const char* entry) {
  for (int i = 0; i < kNameSize; ++i) {
    const auto s = static_cast<unsigned char>(sought[i]);
    const auto n = static_cast<unsigned char>(entry[i]);
    if (s != n) return s < n ? -1 : 1;
    if (n == 0) return 0;
  }
  return 0;  // not reached: every entry name holds its NUL
}

int find_record_type(const char* name) {
  Engine& e = db();
  if (name == nullptr) return -1;
  for (int t = 0; t < e.record_count(); ++t) {
    e.cur_record = t;
    int c = name_compare(name, e.records[std::size_t(t)].name);
    if (c == 0) return t;
    if (c < 0) return -1;
  }
  return -1;
}

int find_field(const char* name) {
  Engine& e = db();
  if (name == nullptr) return -1;
  const RecordDesc& r = e.current_record();
  for (unsigned i = 0; i < r.field_count; ++i) {
    const int f = r.first_field + static_cast<int>(i);
    e.cur_field = f;
    if (name_compare(name, e.fields[std::size_t(f)].name) == 0) return f;
  }
  return -1;
}

int find_member_ref(const char* name) {
  Engine& e = db();
  if (name == nullptr || e.member_refs.empty()) return -1;
  const RecordDesc& r = e.current_record();
  unsigned at = r.first_member_ref;
  for (int ordinal = 0; ordinal < r.member_ref_count; ++ordinal) {
    if (at >= e.member_refs.size()) return -1;
    e.cur_member_ref = static_cast<int>(at);
    const MemberRef& m = e.member_refs[at];
    if (name_compare(name, e.records[m.record_type].name) == 0) return ordinal;
    at = m.next;
  }
  return -1;
}

int find_owner_ref(const char* name) {
  Engine& e = db();
  if (name == nullptr || e.owner_refs.empty()) return -1;
  const RecordDesc& r = e.current_record();
  unsigned at = r.first_owner_ref;
  for (int ordinal = 0; ordinal < r.owner_ref_count; ++ordinal) {
    if (at >= e.owner_refs.size()) return -1;
    e.cur_owner_ref = static_cast<int>(at);
    const OwnerRef& o = e.owner_refs[at];
    if (name_compare(name, e.records[o.record_type].name) == 0) return ordinal;
    at = o.next;
  }
  return -1;
}

}  // namespace engine
