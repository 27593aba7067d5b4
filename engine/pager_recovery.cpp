// The pager's recovery: a journal left beside the database (found at open,
// or the transaction's own at a rollback) undone or finished, in short
// passes over the journal reader's records.
#include <algorithm>
#include <cstring>

#include "engine/file_io.h"
#include "engine/journal_reader.h"
#include "engine/pager.h"

namespace engine {

// The rollback's work on the disk: the transaction's journal (held, or
// found beside the database) undone and released.
bool Pager::undo_journal(dos::Handle j) {
  bool ok = true;
  if (j == dos::kNoHandle && dos::find_first(journal_path_)) {
    j = dos::open_shared(journal_path_, dos::kReadWrite, dos::kShareDenyReadWrite);
    if (j == dos::kNoHandle) ok = false;
  }
  if (j != dos::kNoHandle) {
    bool committed = false;
    if (undo_from_journal(j, &committed)) {
      ok = release_journal(j, journal_path_, &counters_.syncs);
    } else {
      dos::close_file(j);
      ok = false;
    }
  }
  return ok;
}

Pager::Recovery Pager::recover() {
  if (!frames_) return Recovery::Failed;
  if (!dos::find_first(journal_path_)) return Recovery::None;
  dos::Handle j = dos::open_shared(journal_path_, dos::kReadWrite, dos::kShareDenyReadWrite);
  if (j == dos::kNoHandle) {
    const int code = dos::last_error();
    if (code == dos::kErrFileNotFound) return Recovery::None;
    return code == dos::kErrSharingViolation || code == dos::kErrLockViolation ? Recovery::Busy
                                                                               : Recovery::Failed;
  }
  bool committed = false;
  acted_ = false;
  if (!undo_from_journal(j, &committed)) {
    dos::close_file(j);
    return Recovery::Failed;
  }
  if (!release_journal(j, journal_path_, &counters_.syncs)) return Recovery::Failed;
  if (!acted_) return Recovery::None;
  return committed ? Recovery::Finished : Recovery::RolledBack;
}

// A file deleted, and the deletion on the disk: its directory synced.
void Pager::delete_durably(const char* path) {
  dos::delete_file(path);
  char dir[kPagerPathSize];
  directory_of(path, dir);
  ++counters_.syncs;
  dos::sync_directory(dir);
}

// One A record finished: the bytes at `at` in the file compared with the
// record's, and only what is missing appended (all of it once the file was
// found to differ: *shifted, for the file's later records too).
bool Pager::finish_append(const char* name, std::uint32_t at, const unsigned char* bytes,
                          std::size_t count, bool* shifted) {
  char path[kPagerPathSize];
  if (!build_path(name, path)) return false;
  // What the file holds, through a handle that reads (an append handle
  // does not); then the missing bytes through one that appends.
  long now = 0;
  std::size_t from = 0;  // the record's bytes already in the file
  if (dos::find_first(path)) {
    const dos::Handle r = dos::open_file(path, dos::kReadOnly);
    if (r == dos::kNoHandle) return false;
    now = length_of(r);
    bool ok = now >= 0;
    if (ok && !*shifted && std::uint64_t(now) >= at) {
      const std::size_t there = std::min<std::uint64_t>(count, std::uint64_t(now) - at);
      unsigned char* seen = stage_.get() + 2 * kPagerBlock;
      if (there > 0 && !read_at(r, at, seen, there)) {
        ok = false;
      } else {
        while (from < there && seen[from] == bytes[from]) ++from;
        if (from < there) {
          from = 0;  // something else stands there
          *shifted = true;
        }
      }
    } else {
      *shifted = true;
    }
    dos::close_file(r);
    if (!ok) return false;
  } else {
    *shifted = at != 0 || *shifted;
  }
  if (from == count) return true;
  const dos::Handle h = dos::open_append(path);
  if (h == dos::kNoHandle) return false;
  bool ok = true;
  {
    const long put = dos::write_file(h, bytes + from, count - from);
    if (put < 0 || static_cast<std::size_t>(put) != count - from) {
      if (put >= 0) dos::set_last_error(dos::kErrWriteFault);
      ok = false;
    }
    ++counters_.syncs;
    if (ok && dos::sync_file(h) != 0) ok = false;
  }
  dos::close_file(h);
  return ok;
}

// Reads the journal's good records (journal_reader.h).  With a K record the
// deletions and appends are finished; otherwise the original bytes go
// back, then every file gets its original length and time and created
// files are deleted.  Files are synced before the caller removes the
// journal.
bool Pager::undo_from_journal(dos::Handle journal, bool* committed) {
  *committed = false;
  JournalReader reader(journal, stage_.get());
  if (!reader.scan()) return false;
  // No magic: a journal made void by its commit (the files hold the
  // commit), or one cut before its first sync (nothing was written to the
  // files).  Nothing to undo either way.
  if (reader.version() == journal::Version::None) return true;
  acted_ = true;
  *committed = reader.committed();
  if (*committed) return finish_committed(reader);
  return undo_bytes(reader) && undo_files(reader);
}

// A committed journal's D and A records, in the order they stand.  One
// that cannot be finished is given up (the database has committed; a
// message file that cannot be written must not keep it from opening).
bool Pager::finish_committed(JournalReader& reader) {
  char append_name[kPagerNameSize + 1] = {};  // the file of the last A record
  bool shifted = false;
  bool made = false;
  journal::Record r;
  for (int got; (got = reader.next(r)) != 0;) {
    if (got < 0) return false;
    journal::AppendRecord append;
    if (journal::decode_append(r, append)) {
      if (!append_name_ok(append.name, kPagerNameSize)) continue;
      if (std::strncmp(append_name, append.name, kPagerNameSize) != 0) {
        std::memcpy(append_name, append.name, sizeof append_name);
        shifted = false;
        char target[kPagerPathSize];
        if (build_path(append.name, target) && !dos::find_first(target)) made = true;
      }
      finish_append(append.name, append.before, append.bytes, append.count, &shifted);
      continue;
    }
    char target[kPagerPathSize];
    if (journal::decode_delete(r, target)) delete_durably(target);
  }
  if (made) sync_directory();
  return true;
}

// The B records written back in order, one file kept open at a time (and
// synced before the next): false when a file could not be written.
bool Pager::undo_bytes(JournalReader& reader) {
  char path[kPagerPathSize];
  char open_name[kPagerNameSize + 1] = {};
  dos::Handle h = dos::kNoHandle;
  bool ok = true;
  auto close_open = [&]() {
    if (h == dos::kNoHandle) return;
    if (dos::sync_file(h) != 0) ok = false;
    dos::close_file(h);
    h = dos::kNoHandle;
  };
  // The file of a record, opened (false: it is absent or unusable).
  auto open_named = [&](const char* name) -> bool {
    if (h != dos::kNoHandle && std::strncmp(open_name, name, kPagerNameSize) == 0) return true;
    close_open();
    if (!build_path(name, path) || !dos::find_first(path)) return false;
    h = dos::open_file(path, dos::kReadWrite);
    if (h == dos::kNoHandle) {
      ok = false;
      return false;
    }
    std::memcpy(open_name, name, kPagerNameSize);
    return true;
  };
  journal::Record r;
  for (int got; ok && (got = reader.next(r)) != 0;) {
    if (got < 0) {
      if (h != dos::kNoHandle) dos::close_file(h);
      return false;
    }
    journal::BytesRecord bytes;
    if (!journal::decode_bytes(r, bytes) || !name_ok(bytes.name, kPagerNameSize)) continue;
    if (!open_named(bytes.name)) continue;
    if (!write_at(h, bytes.offset, bytes.bytes, bytes.count)) ok = false;
  }
  close_open();
  return ok;
}

// Lengths, times and created files, in a last pass over the F records: a
// file's time goes back after its bytes and its length (which change it),
// and reaches the disk with them.  Then the directory is synced.
bool Pager::undo_files(JournalReader& reader) {
  reader.rewind();
  char path[kPagerPathSize];
  bool ok = true;
  journal::Record r;
  for (int got; ok && (got = reader.next(r, journal::kFileRecord)) != 0;) {
    if (got < 0) return false;
    if (r.kind != journal::kFileRecord) continue;
    if (!name_ok(r.name, kPagerNameSize) || !build_path(r.name, path) || !dos::find_first(path))
      continue;
    const journal::FileRecord file = journal::decode_file(r, reader.version());
    if (file.created) {
      if (dos::delete_file(path) != 0) ok = false;
      continue;
    }
    dos::Handle t = dos::open_file(path, dos::kReadWrite);
    if (t == dos::kNoHandle) {
      ok = false;
      continue;
    }
    const long now = length_of(t);
    const bool cut = now >= 0 && std::uint64_t(now) > file.original;
    if (now < 0 || (cut && dos::truncate_file(t, file.original) != 0) ||
        (file.has_time && dos::set_file_modified(t, file.time) != 0) ||
        ((cut || file.has_time) && dos::sync_file(t) != 0))
      ok = false;
    dos::close_file(t);
  }
  if (ok && !sync_directory()) ok = false;
  return ok;
}

}  // namespace engine
