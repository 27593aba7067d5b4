#include "engine/check_snapshot.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "engine/inspect.h"
#include "platform/dos.h"

namespace engine::check {

void* take_memory(std::size_t n, std::size_t size) {
  if (n > SIZE_MAX / size) throw std::bad_alloc();
  void* p = dos::take_pages(std::max<std::size_t>(n * size, 1));
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void give_back_memory(void* p, std::size_t n, std::size_t size) {
  dos::release_pages(p, std::max<std::size_t>(n * size, 1));
}

// Makes a prefix to which a file name can be appended: "data" becomes "data/", while a path ending
// in either kind of slash is kept.
std::string dos_dir(const std::string& dir) {
  if (dir.empty()) return "./";
  const char last = dir.back();
  return (last == '/' || last == '\\') ? dir : dir + "/";
}

namespace {

// Changes ASCII letters only, whatever the locale.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// How much of a file its header and the dictionary let it hold, from its
// first 32 bytes: a data file the slots that next_record counts, in whole
// growth blocks; a key file the pages below next_page.  A header that the
// checks cannot use (another slot length, a counter of 0) lets it hold
// nothing past itself.
using HeldLength = std::uint64_t (*)(const unsigned char* header, unsigned slot_length);

std::uint64_t data_file_holds(const unsigned char* raw, unsigned slot_length) {
  engine::DataFileHeader h;
  engine::decode(raw, h);
  if (h.slot_length != slot_length || slot_length == 0 || h.next_record == 0)
    return engine::kFileHeaderSize;
  return engine::data_file_size_for(std::uint64_t(h.next_record - 1) * slot_length);
}

std::uint64_t key_file_holds(const unsigned char* raw, unsigned) {
  engine::KeyFileHeader h;
  engine::decode(raw, h);
  if (h.next_page == 0) return engine::kFileHeaderSize;
  return engine::kFileHeaderSize + std::uint64_t(h.next_page - 1) * engine::kPageSize;
}

// The bytes of the open file `h` into f (its length, what the header lets
// it hold); a failed seek or read leaves f unread with its error.
void read_bytes(dos::Handle h, FileBytes& f, HeldLength holds, unsigned slot_length) {
  const long size = dos::seek_file(h, 0, dos::SeekFrom::End);
  if (size < 0 || dos::seek_file(h, 0) != 0) {
    f.read_ok = false;
    f.error = dos::last_error();
  } else {
    f.length = static_cast<std::uint64_t>(size);
    unsigned char buffer[65536];
    std::uint64_t want = f.length;
    bool limited = false;
    while (f.read_ok && f.bytes.size() < want) {
      const std::size_t ask =
          static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, want - f.bytes.size()));
      // Into the buffer's own room once it has some, else by way of a
      // block of the stack.
      const std::size_t at = f.bytes.size();
      const bool in_place = f.bytes.capacity() - at >= ask;
      if (in_place) f.bytes.resize(at + ask);
      const long got = dos::read_file(h, in_place ? f.bytes.data() + at : buffer, ask);
      if (in_place) f.bytes.resize(at + std::size_t(std::max(got, 0L)));
      if (got < 0) {
        f.read_ok = false;
        f.error = dos::last_error();
        break;
      }
      if (got == 0) break;
      // Once the header is in, the rest is read up to what it lets the
      // file hold, in one allocation: made before the first bytes are
      // kept when they hold the header whole.
      const bool limit = holds != nullptr && !limited &&
                         at + std::size_t(got) >= std::size_t(engine::kFileHeaderSize);
      if (limit) {
        limited = true;
        if (at != 0 && !in_place) f.bytes.insert(f.bytes.end(), buffer, buffer + got);
        const unsigned char* header = at == 0 ? buffer : f.bytes.data();  // the first read
        want = std::min(
            want, std::max<std::uint64_t>(holds(header, slot_length), engine::kFileHeaderSize));
        f.bytes.reserve(static_cast<std::size_t>(std::max<std::uint64_t>(want, at + got)));
        if (at == 0) f.bytes.insert(f.bytes.end(), buffer, buffer + got);
        dos::prepare_pages(f.bytes.data() + f.bytes.size(), f.bytes.capacity() - f.bytes.size());
      } else if (!in_place) {
        f.bytes.insert(f.bytes.end(), buffer, buffer + got);
      }
    }
    if (f.bytes.size() > want) f.bytes.resize(static_cast<std::size_t>(want));
  }
}

// The file named `name` in the directory (found without regard to letter
// case), read through the file layer, so that the environment sees these
// reads as it sees the engine's; of a file longer than it can hold (see
// FileBytes), only what it can hold.  A search that finds nothing leaves
// the last error code as it was: a missing file is an answer, not a fault.
// A search that fails is no answer: the file counts as present and unread.
FileBytes read_file(const std::string& dir, const std::string& name, HeldLength holds,
                    unsigned slot_length) {
  FileBytes f;
  f.name = upper(name);
  std::string host;
  const std::string path = dos_dir(dir) + name;
  const int error_before = dos::last_error();
  if (!dos::host_path(path.c_str(), host)) {
    f.present = !dos::is_absence(dos::last_error());
    f.read_ok = !f.present;
    if (f.present) f.error = dos::last_error();
    if (f.present) dos::report_file_error("look for", path.c_str(), dos::last_error());
    dos::set_last_error(error_before);
    return f;
  }
  const dos::Presence found = dos::look_for_file(path.c_str());
  if (found != dos::Presence::kFile) {
    f.present = found == dos::Presence::kUntold;
    f.read_ok = !f.present;
    if (f.present) f.error = dos::last_error();
    if (!f.present) dos::set_last_error(error_before);
    return f;
  }
  f.present = true;
  const std::size_t slash = host.find_last_of('/');
  f.name = slash == std::string::npos ? host : host.substr(slash + 1);
  const dos::Handle h = dos::open_shared(path.c_str(), dos::kReadOnly, dos::kShareDenyNone);
  if (h == dos::kNoHandle) {
    f.read_ok = false;
    f.error = dos::last_error();
    return f;
  }
  // A file too large for memory all the same must not end the tool.
  try {
    read_bytes(h, f, holds, slot_length);
  } catch (const std::bad_alloc&) {
    Bytes().swap(f.bytes);
    f.read_ok = false;
    f.error = dos::kErrNoMemory;
  }
  dos::close_file(h);
  return f;
}

}  // namespace

// Read whole: a file whose length no header bounds.
FileBytes read_database_file(const std::string& dir, const std::string& name) {
  return read_file(dir, name, nullptr, 0);
}

// The stored name may fill its array with no terminator, so its length is bounded by the array.
std::string Snapshot::record_name(int t) const {
  const engine::RecordDesc& r = records[std::size_t(t)];
  return std::string(r.name, strnlen(r.name, sizeof r.name));
}

std::string Snapshot::field_name(int f) const {
  const engine::FieldDesc& d = fields[std::size_t(f)];
  return std::string(d.name, strnlen(d.name, sizeof d.name));
}

// f is an index into the whole field table, not a position within t. With first_field 10 and
// lengths 4, 2 and 8, field 12 lies at offset 6.
unsigned Snapshot::field_offset(int t, int f) const {
  unsigned offset = 0;
  for (int i = first_field(t); i < f; ++i) offset += fields[std::size_t(i)].length;
  return offset;
}

// The result is also an index into the whole field table.
int Snapshot::first_keyed_field(int t) const {
  for (int i = 0; i < field_count(t); ++i)
    if (engine::is_keyed(fields[std::size_t(first_field(t) + i)])) return first_field(t) + i;
  return -1;
}

unsigned Snapshot::data_offset(int t) const {
  return engine::slot::data_offset_of(records[std::size_t(t)]);
}

unsigned Snapshot::slot_length(int t) const {
  return engine::slot::length_of(records[std::size_t(t)]);
}

std::string Snapshot::file_name(int t, engine::FileKind kind) const {
  char name[32];
  engine::file_name(prefix.c_str(), t, kind, name, sizeof name);
  return name;
}

int Snapshot::member_ordinal(int owner, int member) const {
  const engine::RecordDesc& r = records[std::size_t(owner)];
  std::size_t idx = r.first_member_ref;
  // The count ends the loop even if the next indexes run in a circle; an index outside the table
  // ends it as not found.
  for (int k = 0; k < r.member_ref_count; ++k) {
    if (idx >= member_refs.size()) return -1;
    if (member_refs[idx].record_type == member) return k;
    idx = member_refs[idx].next;
  }
  return -1;
}

int Snapshot::owner_ordinal(int member, int owner) const {
  const engine::RecordDesc& r = records[std::size_t(member)];
  std::size_t idx = r.first_owner_ref;
  for (int j = 0; j < r.owner_ref_count; ++j) {
    if (idx >= owner_refs.size()) return -1;
    if (owner_refs[idx].record_type == owner) return j;
    idx = owner_refs[idx].next;
  }
  return -1;
}

// k isn't compared with member_ref_count here, so callers keep it below that count.
const engine::MemberRef* Snapshot::member_ref(int owner, int k) const {
  std::size_t idx = records[std::size_t(owner)].first_member_ref;
  for (int i = 0; i < k; ++i) {
    if (idx >= member_refs.size()) return nullptr;
    idx = member_refs[idx].next;
  }
  return idx < member_refs.size() ? &member_refs[idx] : nullptr;
}

bool load_catalog(const std::string& dir, const std::string& dict, Snapshot& out,
                  std::string& reason, int* dos_code) {
  if (dos_code != nullptr) *dos_code = 0;
  if (db_is_open()) {
    reason = "the engine is already open";
    return false;
  }
  const std::string directory = dos_dir(dir);
  if (db_open(directory.c_str(), dict.c_str(), DB_SHARE_DENY_NONE) != DB_OK) {
    const int code = dos::last_error();
    if (dos_code != nullptr) *dos_code = code;
    char text[96];
    std::snprintf(text, sizeof text, "cannot load the dictionary (DOS error %d)", code);
    reason = text;
    return false;
  }
  out.rolled_back = db_rolled_back();
  engine::inspect::Catalog catalog;
  engine::inspect::copy_catalog(catalog);
  out.dir = dir;
  out.dict_name = dict;
  out.prefix = std::move(catalog.prefix);
  out.records = std::move(catalog.records);
  out.fields = std::move(catalog.fields);
  out.owner_refs = std::move(catalog.owner_refs);
  out.member_refs = std::move(catalog.member_refs);
  // Nothing was changed: the close writes nothing.
  db_close();
  return true;
}

bool load_snapshot(const std::string& dir, const std::string& dict, Snapshot& out,
                   std::string& reason, int* dos_code) {
  if (!load_catalog(dir, dict, out, reason, dos_code)) return false;
  read_database_files(dir, out);
  return true;
}

FileBytes read_table_file(const std::string& dir, const Snapshot& s, int t, engine::FileKind kind) {
  return kind == engine::FileKind::kData
             ? read_file(dir, s.file_name(t, kind), data_file_holds, s.slot_length(t))
             : read_file(dir, s.file_name(t, kind), key_file_holds, 0);
}

void read_database_files(const std::string& dir, Snapshot& out) {
  for (int t = 0; t < out.record_count(); ++t) {
    out.data_files.push_back(read_table_file(dir, out, t, engine::FileKind::kData));
    out.key_files.push_back(read_table_file(dir, out, t, engine::FileKind::kKey));
  }
}

// ---------------------------------------------------------------------------

DataView::DataView(const FileBytes& file, unsigned expected_slot_length)
    : bytes_(&file.bytes),
      length_(std::max<std::uint64_t>(file.length, file.bytes.size())),
      present_(file.present) {
  if (!present_ || file.bytes.size() < std::size_t(engine::kFileHeaderSize)) return;
  header_ok_ = true;
  engine::decode(file.bytes.data(), header_);
  // Slots are read with the header's length only when it is the one the
  // dictionary gives: any other length puts every slot in the wrong place.
  if (header_.slot_length != expected_slot_length || expected_slot_length == 0 ||
      expected_slot_length > unsigned(engine::kWorkBufferSize))
    return;
  slot_length_ = expected_slot_length;
  const std::size_t in_file = (file.bytes.size() - engine::kFileHeaderSize) / slot_length_;
  const std::uint64_t counted = header_.next_record == 0 ? 0 : header_.next_record - 1u;
  usable_ = static_cast<RecordNumber>(counted < in_file ? counted : in_file);
}

const unsigned char* DataView::slot(RecordNumber n) const {
  if (n == 0 || n > usable_) return nullptr;
  return bytes_->data() + engine::slot::file_offset(n, slot_length_);
}

KeyView::KeyView(const FileBytes& file)
    : bytes_(&file.bytes),
      length_(std::max<std::uint64_t>(file.length, file.bytes.size())),
      present_(file.present) {
  if (!present_ || file.bytes.size() < std::size_t(engine::kFileHeaderSize)) return;
  header_ok_ = true;
  engine::decode(file.bytes.data(), header_);
  const std::size_t in_file = (file.bytes.size() - engine::kFileHeaderSize) / engine::kPageSize;
  const unsigned counted = header_.next_page == 0 ? 0 : header_.next_page - 1u;
  usable_ = static_cast<unsigned>(counted < in_file ? counted : in_file);
}

const unsigned char* KeyView::page(unsigned p) const {
  if (p == 0 || p > usable_) return nullptr;
  return bytes_->data() + engine::page::start(p);
}

}  // namespace engine::check
