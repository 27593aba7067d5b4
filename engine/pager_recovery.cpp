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
  rescan_kept();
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

// An A record of an older journal, which holds the bytes themselves:
// delivered as the pending file's appends are (recognised, completed or
// written whole), `cursor` carried from one record of a file to the next.
// One that cannot be written is given up: the database has committed, and
// a message file that cannot be written must not keep it from opening.
void Pager::finish_old_append(const char* name, std::uint32_t at, const unsigned char* bytes,
                              std::size_t count, std::uint32_t* cursor) {
  char path[kPagerPathSize];
  if (!build_path(name, path)) return;
  if (*cursor == PendingAppends::kNoCursor) *cursor = at;
  const bool made = !dos::find_first(path);
  const dos::Handle h = dos::open_append(path);
  if (h == dos::kNoHandle) return;
  kept_.deliver_one(path, h, *cursor, bytes, count);
  ++counters_.syncs;
  dos::sync_file(h);
  dos::close_file(h);
  if (made) sync_directory();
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

// A committed journal's D and A records, in the order they stand, then
// the pending file's appends from where the transaction began to deliver
// them: what reached the files before the crash is found there, the rest
// is delivered now or waits (a message file that cannot be written never
// keeps the database from opening).  False when the pending file itself
// could not be read or written: the journal then stays.
bool Pager::finish_committed(JournalReader& reader) {
  char append_name[kPagerNameSize + 1] = {};  // the file of the last A record with bytes
  std::uint32_t old_cursor = PendingAppends::kNoCursor;
  PendingAppends::Cursor cursors[2 * kPendingTargetMax];
  int cursor_count = 0;
  bool kept_batch = false;
  std::uint32_t kept_from = 0;
  journal::Record r;
  for (int got; (got = reader.next(r)) != 0;) {
    if (got < 0) return false;
    journal::AppendMark mark;
    if (journal::decode_append_mark(r, mark)) {
      if (std::strncmp(mark.name, kept_.name(), kPagerNameSize) == 0) {
        kept_batch = true;
        kept_from = mark.at;
      } else if (append_name_ok(mark.name, kPagerNameSize) &&
                 cursor_count < 2 * kPendingTargetMax) {
        cursors[cursor_count] = PendingAppends::Cursor{};
        std::memcpy(cursors[cursor_count].name, mark.name, kPagerNameSize);
        cursors[cursor_count++].at = mark.at;
      }
      continue;
    }
    journal::AppendRecord append;
    if (journal::decode_append(r, append)) {
      if (!append_name_ok(append.name, kPagerNameSize)) continue;
      if (std::strncmp(append_name, append.name, kPagerNameSize) != 0) {
        std::memcpy(append_name, append.name, sizeof append_name);
        old_cursor = PendingAppends::kNoCursor;
      }
      finish_old_append(append.name, append.before, append.bytes, append.count, &old_cursor);
      continue;
    }
    char target[kPagerPathSize];
    if (journal::decode_delete(r, target)) delete_durably(target);
  }
  if (!kept_batch) return true;
  PendingAppends::Outcome out;
  const bool ok = kept_.deliver(kept_from, cursors, cursor_count, out);
  append_outcome_ = out;
  return ok;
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
