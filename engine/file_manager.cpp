// Data and key files: names, creation, opening on demand through the handle
// pool, header transfer, growth and the commit of db_flush.
#include "engine/file_manager.h"

#include <cstdio>
#include <cstring>

#include "engine/engine_state.h"
#include "engine/io_trap.h"
#include "platform/dos.h"

namespace engine {
namespace {

void check_type(int t) {
  if (t < 0 || t >= db().record_count()) fail_with(dos::kErrInvalidFunction);
}

FileEntry& entry_of(int file) {
  Engine& e = db();
  if (file < 0 || static_cast<std::size_t>(file) >= e.files.size()) fail_with(dos::kErrBadHandle);
  return e.files[static_cast<std::size_t>(file)];
}

dos::Handle open_handle(int file) {
  if (db().files_unusable()) fail_with(dos::kErrGeneralFailure);
  dos::Handle h = entry_of(file).handle;
  if (h == dos::kNoHandle) fail_with(dos::kErrBadHandle);
  return h;
}

// The file name of record type t; at most 12 characters, since the prefix
// has at most 4 and t at most 3 digits.  Every path the engine opens is
// made from this name, never from the name a header stores: a header is
// written by whoever wrote the file last, and its name could name any
// other file.
void name_of(int t, FileKind kind, char (&name)[16]) {
  file_name(db().prefix, t, kind, name, sizeof name);
}

// The path buffer: the directory text, then at most `length` characters of
// the name; false (buffer untouched) when the path would not fit.
bool fill_path(const char* name, std::size_t length) {
  Engine& e = db();
  const std::size_t dlen = strnlen(e.directory, kPathSize);
  const std::size_t nlen = strnlen(name, length);
  if (dlen + nlen >= static_cast<std::size_t>(kPathSize)) {
    dos::set_last_error(dos::kErrPathNotFound);
    return false;
  }
  std::memcpy(e.path, e.directory, dlen);
  std::memcpy(e.path + dlen, name, nlen);
  e.path[dlen + nlen] = '\0';
  return true;
}

void build_path(const char* name, std::size_t length) {
  if (!fill_path(name, length)) fail_call();
}

void set_header_name(char (&field)[kFileNameSize], const char* name) {
  std::memset(field, 0, sizeof field);
  std::memcpy(field, name, strnlen(name, kFileNameSize));
}

Pager& pager() { return *db().pager; }

// A data or key file that could not be opened or made: told on the error
// stream with its path and the reason, then the call fails.
[[noreturn]] void fail_open(const char* doing, const char* path) {
  dos::report_file_error(doing, path, dos::last_error());
  fail_call();
}

// Transfer without touching the written flag (the extension's append).
// Every transfer goes through the pager, at the file's position.
void raw_write(int file, const void* buffer, std::size_t count) {
  open_handle(file);
  FileEntry& fe = entry_of(file);
  if (!pager().write(file, fe.position, buffer, count)) fail_call();
  fe.position += static_cast<std::uint32_t>(count);
}

// Bytes moved at the file's position, -1 when the read failed.
long pager_read(int file, void* buffer, std::size_t count) {
  open_handle(file);
  FileEntry& fe = entry_of(file);
  const long moved = pager().read(file, fe.position, buffer, count);
  if (moved > 0) fe.position += static_cast<std::uint32_t>(moved);
  return moved;
}

// Takes `file` out of the pool, the entries behind it moving up.
void pool_remove(int file) {
  Engine& e = db();
  for (int i = 0; i < kPoolSize; ++i) {
    if (e.pool[i] != file) continue;
    for (int j = i; j + 1 < kPoolSize; ++j) e.pool[j] = e.pool[j + 1];
    e.pool[kPoolSize - 1] = -1;
    return;
  }
}

// The 32 header bytes at offset 0 of an open file; false when the seek
// fails or fewer bytes arrive.
bool fetch_header(int file, unsigned char* raw) {
  open_handle(file);
  entry_of(file).position = 0;
  return pager_read(file, raw, kFileHeaderSize) == kFileHeaderSize;
}

bool load_key_header(int t) {
  unsigned char raw[kFileHeaderSize];
  if (!fetch_header(db().key_file_index(t), raw)) return false;
  decode(raw, db().key_headers[std::size_t(t)]);
  return true;
}

bool load_data_header(int t) {
  unsigned char raw[kFileHeaderSize];
  if (!fetch_header(db().data_file_index(t), raw)) return false;
  DataFileHeader h;
  decode(raw, h);
  // Slots of another length would misplace every record and its data.
  if (h.slot_length != slot::length_of(db().records[std::size_t(t)])) {
    dos::set_last_error(dos::kErrInvalidData);
    return false;
  }
  db().data_headers[std::size_t(t)] = h;
  return true;
}

// Closes an open file and takes it out of the pool.
void drop_file(int file) {
  FileEntry& fe = entry_of(file);
  const bool kept = pager().detach(file);  // its held writes go to the file first
  dos::close_file(fe.handle);
  fe.handle = dos::kNoHandle;
  fe.written = false;
  pool_remove(file);
  if (!kept) fail_call();
}

// The opening of a file of record type t, once its name is known: existence
// test, room in the pool, create or open, pool, header.  The creation is
// exclusive: a file that turns up between the test and the creation fails
// the call rather than be emptied.  A file whose header cannot be
// loaded is closed again, so that nothing works with a header it lacks.
template <typename Header, typename Fresh, typename LoadHeader, typename WriteHeader>
void open_file_of(int file, const char* name, Header& header, Fresh fresh, LoadHeader load_header,
                  WriteHeader write_header, bool anew = false) {
  Engine& e = db();
  if (e.files_unusable()) fail_with(dos::kErrGeneralFailure);
  build_path(name, kFileNameSize);
  // Only "no such file" makes a file: a search that fails says nothing of
  // a file that may well be there, and fails the call.
  const dos::Presence found = dos::look_for_file(e.path);
  if (found == dos::Presence::kUntold) fail_call();
  const bool exists = found == dos::Presence::kFile;
  pool_make_room();
  build_path(name, kFileNameSize);  // room making may have used the buffer
  dos::Handle h =
      exists ? dos::open_file(e.path, dos::kReadWrite) : pager().create(file, e.path, name);
  if (h == dos::kNoHandle) fail_open(exists ? "open" : "create", e.path);
  if (exists && !pager().attach(file, h, name)) {
    dos::close_file(h);
    fail_call();
  }
  // A file shorter than its header is what an interrupted creation leaves:
  // it is taken for absent and made again.  A file made anew is emptied in
  // the transaction, so that a rollback gives back the old one.
  bool fresh_file = !exists;
  if (exists && (anew || pager().length(file) < kFileHeaderSize)) {
    fresh_file = true;
    if (!(anew ? pager().empty_file(file) : pager().mark_created(file))) {
      dos::close_file(h);
      fail_call();
    }
  }
  FileEntry& fe = entry_of(file);
  fe.handle = h;
  fe.written = false;
  fe.position = 0;
  pool_push(file);
  if (!fresh_file) {
    if (!load_header()) {
      drop_file(file);
      fail_call();
    }
    return;
  }
  header = Header{};
  set_header_name(header.file_name, name);
  fresh(header);
  write_header();
}

}  // namespace

// ---------------------------------------------------------------------------
// Checked transfers.

void file_seek(int file, std::uint32_t offset) {
  open_handle(file);
  entry_of(file).position = offset;
}

void file_seek_end(int file) {
  open_handle(file);
  const long end = pager().length(file);
  if (end < 0) fail_call();
  entry_of(file).position = static_cast<std::uint32_t>(end);
}

void file_read(int file, void* buffer, std::size_t count) {
  long moved = pager_read(file, buffer, count);
  if (moved < 0 || static_cast<std::size_t>(moved) != count) {
    if (moved >= 0) dos::set_last_error(dos::kErrReadFault);
    fail_call();
  }
}

void file_read_at(int file, std::uint32_t offset, void* buffer, std::size_t count) {
  open_handle(file);
  FileEntry& fe = entry_of(file);
  fe.position = offset;
  const long moved = pager().read(file, offset, buffer, count);
  if (moved > 0) fe.position += static_cast<std::uint32_t>(moved);
  if (moved < 0 || static_cast<std::size_t>(moved) != count) {
    if (moved >= 0) dos::set_last_error(dos::kErrReadFault);
    fail_call();
  }
}

void file_prefetch(int file, std::uint32_t offset, std::size_t count) {
  if (db().pager != nullptr) db().pager->prefetch(file, offset, count);
}

void file_read_whole(int file, void* buffer, std::size_t count) {
  long moved = pager_read(file, buffer, count);
  if (moved < 0 || static_cast<std::size_t>(moved) != count) {
    const std::size_t came = moved < 0 ? 0 : static_cast<std::size_t>(moved);
    std::memset(static_cast<unsigned char*>(buffer) + came, 0, count - came);
    if (moved >= 0) dos::set_last_error(dos::kErrReadFault);
    fail_call();
  }
}

std::size_t file_read_some(int file, void* buffer, std::size_t count) {
  long moved = pager_read(file, buffer, count);
  return moved < 0 ? 0 : static_cast<std::size_t>(moved);
}

void file_write(int file, const void* buffer, std::size_t count) {
  FileEntry& fe = entry_of(file);
  raw_write(file, buffer, count);
  fe.written = true;
}

// ---------------------------------------------------------------------------
// Opening.

void open_key_file(int t) {
  check_type(t);
  Engine& e = db();
  const int file = e.key_file_index(t);
  if (entry_of(file).handle != dos::kNoHandle) {
    pool_touch(file);
    return;
  }
  char name[16];
  name_of(t, FileKind::kKey, name);
  open_file_of(
      file, name, e.key_headers[std::size_t(t)], [](KeyFileHeader& h) { h.next_page = 1; },
      [t] { return load_key_header(t); }, [t] { write_key_header(t); });
}

void recreate_key_file(int t) {
  check_type(t);
  Engine& e = db();
  const int file = e.key_file_index(t);
  if (entry_of(file).handle != dos::kNoHandle) drop_file(file);
  char name[16];
  name_of(t, FileKind::kKey, name);
  open_file_of(
      file, name, e.key_headers[std::size_t(t)], [](KeyFileHeader& h) { h.next_page = 1; },
      [t] { return load_key_header(t); }, [t] { write_key_header(t); }, true);
}

namespace {

void open_data_file_of(int t, bool anew) {
  Engine& e = db();
  const int file = e.data_file_index(t);
  char name[16];
  name_of(t, FileKind::kData, name);
  open_file_of(
      file, name, e.data_headers[std::size_t(t)],
      [t](DataFileHeader& h) {
        h.next_record = 1;
        h.free_record = 0;
        h.slot_length = static_cast<std::uint16_t>(slot::length_of(db().records[std::size_t(t)]));
      },
      [t] { return load_data_header(t); }, [t] { write_data_header(t); }, anew);
}

}  // namespace

void open_data_file(int t) {
  check_type(t);
  if (entry_of(db().data_file_index(t)).handle != dos::kNoHandle) {
    pool_touch(db().data_file_index(t));
    return;
  }
  open_data_file_of(t, false);
}

void recreate_data_file(int t) {
  check_type(t);
  const int file = db().data_file_index(t);
  if (entry_of(file).handle != dos::kNoHandle) drop_file(file);
  open_data_file_of(t, true);
}

// ---------------------------------------------------------------------------
// Headers.

void read_key_header(int t) {
  check_type(t);
  if (!load_key_header(t)) fail_call();
}

void write_key_header(int t) {
  check_type(t);
  unsigned char raw[kFileHeaderSize];
  encode(db().key_headers[std::size_t(t)], raw);
  const int file = db().key_file_index(t);
  file_seek(file, 0);
  file_write(file, raw, sizeof raw);
}

void read_data_header(int t) {
  check_type(t);
  if (!load_data_header(t)) fail_call();
}

void write_data_header(int t) {
  check_type(t);
  unsigned char raw[kFileHeaderSize];
  encode(db().data_headers[std::size_t(t)], raw);
  const int file = db().data_file_index(t);
  file_seek(file, 0);
  file_write(file, raw, sizeof raw);
}

void extend_data_file(int t) {
  check_type(t);
  const int file = db().data_file_index(t);
  file_seek_end(file);
  raw_write(file, db().zero_block.get(), kGrowthBlockSize);
}

// ---------------------------------------------------------------------------
// Handle pool.

void pool_push(int file) {
  Engine& e = db();
  for (int i = kPoolSize - 1; i > 0; --i) e.pool[i] = e.pool[i - 1];
  e.pool[0] = file;
}

void pool_touch(int file) {
  Engine& e = db();
  if (e.pool[0] == file) return;  // the most recent already
  for (int i = 1; i < kPoolSize; ++i) {
    if (e.pool[i] != file) continue;
    for (int j = i; j > 0; --j) e.pool[j] = e.pool[j - 1];
    e.pool[0] = file;
    return;
  }
}

void pool_make_room() {
  Engine& e = db();
  const int victim = e.pool[kPoolSize - 1];
  if (victim < 0) return;
  // The owner of what is held of the file (the page cache, for a key
  // file's changed pages) writes it back while the file is still open.
  if (e.before_pool_close != nullptr) e.before_pool_close(victim);
  drop_file(victim);
}

void close_all_files() {
  Engine& e = db();
  for (FileEntry& fe : e.files) {
    if (fe.handle != dos::kNoHandle) dos::close_file(fe.handle);
    fe.handle = dos::kNoHandle;
    fe.written = false;
    fe.position = 0;
  }
  for (int& p : e.pool) p = -1;
}

// ---------------------------------------------------------------------------
// Commit.

void commit_files() {
  Engine& e = db();
  for (int file = 0; file < static_cast<int>(e.files.size()); ++file) {
    FileEntry& fe = e.files[std::size_t(file)];
    if (fe.written && fe.handle != dos::kNoHandle) {
      dos::close_file(fe.handle);
      fe.handle = dos::kNoHandle;
      fe.written = false;
      char name[16];
      const int n = e.record_count();
      if (file < n)
        name_of(file, FileKind::kKey, name);
      else
        name_of(file - n, FileKind::kData, name);
      dos::Handle h =
          fill_path(name, kFileNameSize) ? dos::open_file(e.path, dos::kReadWrite) : dos::kNoHandle;
      if (h == dos::kNoHandle) {
        const int code = dos::last_error();
        pager().detach(file);  // committed: nothing of it is held
        pool_remove(file);
        dos::set_last_error(code);
        fail_open("open again", e.path);
      }
      pager().rebind(file, h);
      fe.handle = h;  // same place in the pool: it holds the file, not the handle
    }
    fe.written = false;
  }
}

}  // namespace engine
