// A read-only picture of a database for the companion tool's check and
// dump: the catalog as db_open loads it (copied out, the engine closed
// again at once), and the bytes of every data and key file, read through the
// file layer.  Nothing here writes a file.  The views decode headers, slots and
// pages through engine/layout.h and never reach outside the bytes read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "engine/db.h"
#include "engine/layout.h"

namespace engine::check {

// Memory taken from the system for each buffer of the check and given back
// to it when the buffer goes (dos::take_pages), so that the snapshot and
// the passes' tables, many megabytes, leave nothing behind for later
// allocations to stack on: std::bad_alloc when there is none.
void* take_memory(std::size_t n, std::size_t size);
void give_back_memory(void* p, std::size_t n, std::size_t size);

template <typename T>
struct PagesAllocator {
  using value_type = T;
  PagesAllocator() = default;
  template <typename U>
  explicit PagesAllocator(const PagesAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(take_memory(n, sizeof(T))); }
  void deallocate(T* p, std::size_t n) { give_back_memory(p, n, sizeof(T)); }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  // Bytes made without a value (a resize before a read) are left
  // unwritten: the read fills them.
  void construct(unsigned char* /*unwritten*/) noexcept {}
  template <typename U>
  bool operator==(const PagesAllocator<U>&) const noexcept {
    return true;
  }
};
using Bytes = std::vector<unsigned char, PagesAllocator<unsigned char>>;

// One file of a record type as it lies in the directory.  Of a file longer
// than its header and the dictionary let it be (a data file past the slots
// that next_record counts and their growth block, a key file past
// next_page), only that much is read: what lies beyond is never used, and
// a damaged file of any length (a sparse one of gigabytes) costs no more
// memory than a sound one.  `length` keeps the length it has on disk.
struct FileBytes {
  std::string name;  // as found in the directory, else as the engine names it
  bool present = false;
  bool read_ok = true;  // false: it exists but could not be read
  int error = 0;        // then the DOS error code that stopped the read
  Bytes bytes;
  std::uint64_t length = 0;  // on disk; more than bytes.size() when cut short

  // What the engine finds: a file shorter than its header is what an
  // interrupted creation leaves, and the engine takes it for absent and
  // makes it again on first use; the checks do the same.
  bool absent() const { return !present || headerless(); }
  // Present and read, but shorter than its header.
  bool headerless() const {
    return present && read_ok && length < std::uint64_t(engine::kFileHeaderSize);
  }
};

struct Snapshot {
  std::string dir;  // as given
  std::string dict_name;
  std::string prefix;
  std::vector<engine::RecordDesc> records;
  std::vector<engine::FieldDesc> fields;
  std::vector<engine::OwnerRef> owner_refs;
  std::vector<engine::MemberRef> member_refs;
  std::vector<FileBytes> data_files;  // by record type
  std::vector<FileBytes> key_files;
  // The open found a transaction left by an interrupted run and rolled the
  // files back to their last commit before they were read (read-only: in
  // memory only, engine/read_only_view.h).
  bool rolled_back = false;

  int record_count() const { return static_cast<int>(records.size()); }
  std::string record_name(int t) const;
  std::string field_name(int f) const;
  // The fields of record type t: indexes first_field .. first_field + count.
  int first_field(int t) const { return records[std::size_t(t)].first_field; }
  int field_count(int t) const { return records[std::size_t(t)].field_count; }
  // Offset of field f (a field of t) within t's data.
  unsigned field_offset(int t, int f) const;
  // The first keyed field of t, or -1.
  int first_keyed_field(int t) const;
  // 6 + 8 x sets owned + 12 x sets belonged to + data_length.
  unsigned slot_length(int t) const;
  unsigned data_offset(int t) const;
  // The name of t's data or key file as the engine names it.
  std::string file_name(int t, engine::FileKind kind) const;

  // The sets as the name lookups reach them: for owner type o and member
  // type m, the ordinal of the first MemberRef of o naming m and of the
  // first OwnerRef of m naming o; -1 when there is none.
  int member_ordinal(int owner, int member) const;
  int owner_ordinal(int member, int owner) const;
  // The MemberRef of owner type o with ordinal k (nullptr when the chain
  // does not reach it).
  const engine::MemberRef* member_ref(int owner, int k) const;
};

// db_open of DIR/DICT with deny-none, copy of the catalog, db_close; then
// every file read.  False with a reason when the dictionary cannot be
// loaded, and its DOS error code in *dos_code when one is given (0 when the
// engine was already open).

bool load_snapshot(const std::string& dir, const std::string& dict, Snapshot& out,
                   std::string& reason, int* dos_code = nullptr);
// The first half of load_snapshot: the catalog alone, no file read.
bool load_catalog(const std::string& dir, const std::string& dict, Snapshot& out,
                  std::string& reason, int* dos_code = nullptr);

// The file named `name` in the directory (found without regard to letter
// case), read whole through the file layer with a handle that only reads,
// so that the environment sees these reads as it sees the engine's.  A
// search that finds nothing leaves the last error code as it was: a missing
// file is an answer, not a fault.
FileBytes read_database_file(const std::string& dir, const std::string& name);
// dir with a separator after it ("./" for an empty one), ready for a file
// name to be appended.
std::string dos_dir(const std::string& dir);

// Every data and key file of out's record types, appended to out.
void read_database_files(const std::string& dir, Snapshot& out);
// Record type t's data or key file, as read_database_files reads it.
FileBytes read_table_file(const std::string& dir, const Snapshot& s, int t, engine::FileKind kind);

// A data file: header, and slots 1 .. usable() lying whole in the file.
class DataView {
 public:
  DataView(const FileBytes& file, unsigned expected_slot_length);
  bool present() const { return present_; }
  bool header_ok() const { return header_ok_; }  // long enough for a header
  const engine::DataFileHeader& header() const { return header_; }
  // The file's length on disk (its bytes read may stop short of it).
  std::uint64_t size() const { return length_; }
  // Slots that the file holds whole and that next_record counts, with the
  // slot length that the header gives (0 when that length is unusable).
  RecordNumber usable() const { return usable_; }
  unsigned slot_length() const { return slot_length_; }
  const unsigned char* slot(RecordNumber n) const;  // 1 .. usable()

 private:
  const Bytes* bytes_;
  std::uint64_t length_ = 0;
  bool present_ = false;
  bool header_ok_ = false;
  engine::DataFileHeader header_{};
  unsigned slot_length_ = 0;
  RecordNumber usable_ = 0;
};

// A key file: header, and pages 1 .. usable() lying whole in the file.
class KeyView {
 public:
  explicit KeyView(const FileBytes& file);
  bool present() const { return present_; }
  bool header_ok() const { return header_ok_; }
  const engine::KeyFileHeader& header() const { return header_; }
  std::uint64_t size() const { return length_; }
  unsigned usable() const { return usable_; }
  const unsigned char* page(unsigned p) const;  // 1 .. usable()

 private:
  const Bytes* bytes_;
  std::uint64_t length_ = 0;
  bool present_ = false;
  bool header_ok_ = false;
  engine::KeyFileHeader header_{};
  unsigned usable_ = 0;
};

}  // namespace engine::check
