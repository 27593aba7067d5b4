// The dictionary's load and check at db_open, and the name lookups.  The
// tables of the other units are allocated and released by engine_tables;
// the open, flush and close themselves are the transaction's.
#include "engine/catalog.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "engine/engine_state.h"
#include "engine/engine_tables.h"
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

// The dictionary read from its handle: header, counts, tables; then the
// check.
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

}  // namespace

DbStatus catalog_load(const char* directory, const char* name, unsigned share) {
  Engine& e = db();
  if (directory == nullptr || directory[0] == '\0') directory = ".\\";
  if (name == nullptr) name = "";
  const std::size_t dlen = strnlen(directory, kPathSize);
  if (dlen >= static_cast<std::size_t>(kPathSize)) return refuse(dos::kErrPathNotFound);
  const std::size_t nlen = strnlen(name, kPathSize);
  if (dlen + nlen >= static_cast<std::size_t>(kPathSize)) return refuse(dos::kErrPathNotFound);
  std::memcpy(e.directory, directory, dlen + 1);
  std::memcpy(e.path, directory, dlen);
  std::memcpy(e.path + dlen, name, nlen + 1);

  dos::Handle h = dos::open_shared(e.path, dos::kReadWrite, share & DB_SHARE_MODE_BITS);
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
  e.cur_record = e.cur_field = e.cur_owner_ref = e.cur_member_ref = 0;
  forget_found_names(e);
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

namespace {

// The memo of a lookup (Engine::FoundName): the answer of the search that
// found `name` within `within`, or -1 when it does not apply.  The
// dictionary does not change while the engine is open, and a name matches
// an entry only when it is the same text, so the same search finds the
// same entry; the cursor is set as that search set it.
int found_before(const Engine::FoundName& memo, int within, const char* entry_name,
                 const char* name, int& cursor) {
  if (memo.at < 0 || memo.within != within || name_compare(name, entry_name) != 0) return -1;
  cursor = memo.at;
  return memo.answer;
}

void remember(Engine::FoundName& memo, int within, int at, int answer) {
  memo.within = within;
  memo.at = at;
  memo.answer = answer;
}

}  // namespace

void forget_found_names(Engine& e) {
  e.found_record = e.found_field = e.found_owner_ref = e.found_member_ref = Engine::FoundNames{};
}

int find_record_type(const char* name) {
  Engine& e = db();
  if (name == nullptr) return -1;
  const Engine::FoundName& memo = e.found_record.of(name);
  if (memo.at >= 0) {
    const int t = found_before(memo, -1, e.records[std::size_t(memo.at)].name, name, e.cur_record);
    if (t >= 0) return t;
  }
  for (int t = 0; t < e.record_count(); ++t) {
    e.cur_record = t;
    int c = name_compare(name, e.records[std::size_t(t)].name);
    if (c == 0) {
      remember(e.found_record.of(name), -1, t, t);
      return t;
    }
    if (c < 0) return -1;
  }
  return -1;
}

int find_field(const char* name) {
  Engine& e = db();
  if (name == nullptr) return -1;
  const Engine::FoundName& memo = e.found_field.of(name);
  if (memo.at >= 0) {
    const int f =
        found_before(memo, e.cur_record, e.fields[std::size_t(memo.at)].name, name, e.cur_field);
    if (f >= 0) return f;
  }
  const RecordDesc& r = e.current_record();
  for (unsigned i = 0; i < r.field_count; ++i) {
    const int f = r.first_field + static_cast<int>(i);
    e.cur_field = f;
    if (name_compare(name, e.fields[std::size_t(f)].name) == 0) {
      remember(e.found_field.of(name), e.cur_record, f, f);
      return f;
    }
  }
  return -1;
}

int find_member_ref(const char* name) {
  Engine& e = db();
  if (name == nullptr || e.member_refs.empty()) return -1;
  const Engine::FoundName& memo = e.found_member_ref.of(name);
  if (memo.at >= 0) {
    const char* entry = e.records[e.member_refs[std::size_t(memo.at)].record_type].name;
    const int ordinal = found_before(memo, e.cur_record, entry, name, e.cur_member_ref);
    if (ordinal >= 0) return ordinal;
  }
  const RecordDesc& r = e.current_record();
  unsigned at = r.first_member_ref;
  for (int ordinal = 0; ordinal < r.member_ref_count; ++ordinal) {
    if (at >= e.member_refs.size()) return -1;
    e.cur_member_ref = static_cast<int>(at);
    const MemberRef& m = e.member_refs[at];
    if (name_compare(name, e.records[m.record_type].name) == 0) {
      remember(e.found_member_ref.of(name), e.cur_record, static_cast<int>(at), ordinal);
      return ordinal;
    }
    at = m.next;
  }
  return -1;
}

int find_owner_ref(const char* name) {
  Engine& e = db();
  if (name == nullptr || e.owner_refs.empty()) return -1;
  const Engine::FoundName& memo = e.found_owner_ref.of(name);
  if (memo.at >= 0) {
    const char* entry = e.records[e.owner_refs[std::size_t(memo.at)].record_type].name;
    const int ordinal = found_before(memo, e.cur_record, entry, name, e.cur_owner_ref);
    if (ordinal >= 0) return ordinal;
  }
  const RecordDesc& r = e.current_record();
  unsigned at = r.first_owner_ref;
  for (int ordinal = 0; ordinal < r.owner_ref_count; ++ordinal) {
    if (at >= e.owner_refs.size()) return -1;
    e.cur_owner_ref = static_cast<int>(at);
    const OwnerRef& o = e.owner_refs[at];
    if (name_compare(name, e.records[o.record_type].name) == 0) {
      remember(e.found_owner_ref.of(name), e.cur_record, static_cast<int>(at), ordinal);
      return ordinal;
    }
    at = o.next;
  }
  return -1;
}

}  // namespace engine
