#include "engine/check_snapshot.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "engine/inspect.h"
#include "platform/dos.h"

namespace engine::check {
namespace {

std::string dos_dir(const std::string& dir) {
  if (dir.empty()) return "./";
  const char last = dir.back();
  return (last == '/' || last == '\\') ? dir : dir + "/";
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// The file named `name` in the directory (found without regard to letter
// case), read whole through the file layer, so that the environment sees
// these reads as it sees the engine's.  A search that finds nothing leaves
// the last error code as it was: a missing file is an answer, not a fault.
FileBytes read_file(const std::string& dir, const std::string& name) {
  FileBytes f;
  f.name = upper(name);
  std::string host;
  const std::string path = dos_dir(dir) + name;
  const int error_before = dos::last_error();
  if (!dos::host_path(path.c_str(), host) || !dos::find_first(path.c_str())) {
    dos::set_last_error(error_before);
    return f;
  }
  f.present = true;
  const std::size_t slash = host.find_last_of('/');
  f.name = slash == std::string::npos ? host : host.substr(slash + 1);
  const dos::Handle h = dos::open_shared(path.c_str(), dos::kReadOnly, dos::kShareDenyNone);
  if (h == dos::kNoHandle) {
    f.read_ok = false;
    return f;
  }
  // A file too large for memory (a damaged one grown without bound) cannot
  // be read either; it must not end the tool.
  try {
    const long size = dos::seek_file(h, 0, dos::SeekFrom::End);
    if (size < 0 || dos::seek_file(h, 0) != 0) {
      f.read_ok = false;
    } else {
      f.bytes.reserve(static_cast<std::size_t>(size));
      dos::prepare_pages(f.bytes.data(), f.bytes.capacity());
      unsigned char buffer[65536];
      for (;;) {
        const long got = dos::read_file(h, buffer, sizeof buffer);
        if (got < 0) {
          f.read_ok = false;
          break;
        }
        if (got == 0) break;
        f.bytes.insert(f.bytes.end(), buffer, buffer + got);
      }
    }
  } catch (const std::bad_alloc&) {
    std::vector<unsigned char>().swap(f.bytes);
    f.read_ok = false;
  }
  dos::close_file(h);
  return f;
}

}  // namespace

std::string Snapshot::record_name(int t) const {
  const engine::RecordDesc& r = records[std::size_t(t)];
  return std::string(r.name, strnlen(r.name, sizeof r.name));
}

std::string Snapshot::field_name(int f) const {
  const engine::FieldDesc& d = fields[std::size_t(f)];
  return std::string(d.name, strnlen(d.name, sizeof d.name));
}

unsigned Snapshot::field_offset(int t, int f) const {
  unsigned offset = 0;
  for (int i = first_field(t); i < f; ++i) offset += fields[std::size_t(i)].length;
  return offset;
}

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

const engine::MemberRef* Snapshot::member_ref(int owner, int k) const {
  std::size_t idx = records[std::size_t(owner)].first_member_ref;
  for (int i = 0; i < k; ++i) {
    if (idx >= member_refs.size()) return nullptr;
    idx = member_refs[idx].next;
  }
  return idx < member_refs.size() ? &member_refs[idx] : nullptr;
}

bool load_snapshot(const std::string& dir, const std::string& dict, Snapshot& out,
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

  for (int t = 0; t < out.record_count(); ++t) {
    out.data_files.push_back(read_file(dir, out.file_name(t, engine::FileKind::kData)));
    out.key_files.push_back(read_file(dir, out.file_name(t, engine::FileKind::kKey)));
  }
  return true;
}

// ---------------------------------------------------------------------------

DataView::DataView(const FileBytes& file, unsigned expected_slot_length)
    : bytes_(&file.bytes), present_(file.present) {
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

KeyView::KeyView(const FileBytes& file) : bytes_(&file.bytes), present_(file.present) {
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
