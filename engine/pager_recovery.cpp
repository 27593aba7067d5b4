// The pager's recovery: a journal left beside the database (found at open,
// or the transaction's own at a rollback) undone or finished, in short
// passes over the journal reader's records.
#include <algorithm>
#include <cstring>
#include <string>

#include "engine/file_io.h"
#include "engine/journal_reader.h"
#include "engine/pager.h"

namespace engine {

namespace {

// After a find_first that found no file: whether nothing stands there
// (rather than a look that failed).
bool absent_after_find() {
  const int code = dos::last_error();
  return code == dos::kErrNoMoreFiles || code == dos::kErrFileNotFound ||
         code == dos::kErrPathNotFound;
}

}  // namespace

// The line of a record that cannot be applied: what, the file, the reason;
// false, for the caller to stop with.
bool Pager::stopped(const char* doing, const char* path, int code) const {
  dos::errf(
      "Rollback journal %s: cannot %s %s (%s); the journal is kept, and the next open of the "
      "database tries again.\n",
      dos::shown_host_path(journal_path_).c_str(), doing, dos::shown_host_path(path).c_str(),
      dos::error_reason(code));
  return false;
}

// The rollback's work on the disk: the transaction's journal (held, or
// found beside the database) undone and released.  A journal that still
// carries deletions that could not be made stays on the disk.
bool Pager::undo_journal(dos::Handle j) {
  if (j == dos::kNoHandle) {
    if (!dos::find_first(journal_path_))
      return absent_after_find() || stopped("look at", journal_path_, dos::last_error());
    j = dos::open_shared(journal_path_, dos::kReadWrite, dos::kShareDenyReadWrite | dos::kOwnFile);
    if (j == dos::kNoHandle) return stopped("open", journal_path_, dos::last_error());
  }
  const Undo undo = settle_journal(j);
  return undo != Undo::Refused && undo != Undo::Failed;
}

// The journal `j` undone or finished (undo_from_journal), then closed: made
// void and removed when it is done with, kept on the disk as it is when it
// carries deletions that could not be made (the next commit's journal
// carries them).  Refused or Failed, the last error kept, when it could not
// be applied or made void.
Pager::Undo Pager::settle_journal(dos::Handle j) {
  const int carried = carried_count_;
  const Undo undo = undo_from_journal(j);
  if (undo == Undo::Refused || undo == Undo::Failed) {
    const int code = dos::last_error();
    dos::close_file(j);
    dos::set_last_error(code);
    return undo;
  }
  if (carried_count_ > carried) {
    dos::close_file(j);
  } else if (!release_journal(j, journal_path_, &counters_.syncs)) {
    stopped("make void", journal_path_, dos::last_error());
    return Undo::Failed;
  }
  return undo;
}

Pager::Recovery Pager::recover() {
  if (!frames_) return Recovery::Failed;
  undeleted_count_ = 0;
  if (!dos::find_first(journal_path_)) {
    const int code = dos::last_error();
    std::string host;
    if (dos::directory_reachable(journal_path_, host)) {
      dos::errf(
          "Rollback journal %s refused: it is not a regular file.  Nothing was changed; the "
          "database does not open while it stands there.  Move it out of the database's "
          "directory.\n",
          dos::shown_host_path(journal_path_).c_str());
      dos::set_last_error(dos::kErrAccessDenied);
      return Recovery::Failed;
    }
    dos::set_last_error(code);
    if (absent_after_find()) return Recovery::None;
    stopped("look at", journal_path_, code);
    return Recovery::Failed;
  }
  dos::Handle j =
      dos::open_shared(journal_path_, dos::kReadWrite, dos::kShareDenyReadWrite | dos::kOwnFile);
  if (j == dos::kNoHandle) {
    const int code = dos::last_error();
    if (code == dos::kErrFileNotFound) return Recovery::None;
    if (code == dos::kErrSharingViolation || code == dos::kErrLockViolation) return Recovery::Busy;
    stopped("open", journal_path_, code);
    dos::set_last_error(code);
    return Recovery::Failed;
  }
  // Deletions that could not be made leave the journal as it is; the
  // database opens all the same.
  const Undo undo = settle_journal(j);
  if (undo == Undo::Refused || undo == Undo::Failed) return Recovery::Failed;
  rescan_kept();
  if (undo == Undo::Nothing) return Recovery::None;
  return undo == Undo::Finished ? Recovery::Finished : Recovery::RolledBack;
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
  if (made && !absent_after_find()) return;  // a failed look is no absence: nothing on a guess
  const dos::Handle h = dos::open_append(path);
  if (h == dos::kNoHandle) return;
  kept_.deliver_one(path, h, *cursor, bytes, count);
  ++counters_.syncs;
  dos::sync_file(h);
  dos::close_file(h);
  if (made) sync_directory();
}

// Reads the journal's good records (journal_reader.h), judges every one of
// them first (journal_check.h: nothing is done with a journal that names
// what a journal of this database may not), then acts.  The deletions
// carried from earlier commits are made either way; with a K record the
// transaction's deletions and appends are finished, otherwise its
// original bytes go back, then every file gets its original length and
// time and created files are deleted.  Nothing is skipped: the first
// record that cannot be applied stops the undoing (Failed), with a line
// on the error stream.  Files are synced before the caller removes the
// journal.
Pager::Undo Pager::undo_from_journal(dos::Handle journal) {
  JournalReader reader(journal, stage_.get());
  if (!reader.scan()) {
    stopped("read", journal_path_, dos::last_error());
    return Undo::Failed;
  }
  // No magic: a journal made void by its commit (the files hold the
  // commit), or one cut before its first sync (nothing was written to the
  // files).  Nothing to undo either way.
  if (reader.version() == journal::Version::None) return Undo::Nothing;
  if (!judge_journal(reader)) return Undo::Refused;
  const bool committed = reader.committed();
  if (!make_deletions(reader, committed)) return Undo::Failed;
  if (committed) return finish_appends(reader) ? Undo::Finished : Undo::Failed;
  return undo_bytes(reader) && undo_files(reader) ? Undo::RolledBack : Undo::Failed;
}

// Every good record judged before any is acted on.
bool Pager::judge_journal(JournalReader& reader) {
  judge_.start(reader.version());
  journal::Record r;
  reader.rewind();
  for (int got; (got = reader.next(r)) != 0;) {
    if (got < 0) return stopped("read", journal_path_, dos::last_error());
    if (judge_.accept(r)) continue;
    dos::errf(
        "Rollback journal %s refused: %s.  Nothing was changed; the database does not open "
        "while it lies there.  Find out how it came there, then move it out of the database's "
        "directory (the changes of an interrupted run then stay as they are: check the "
        "database).\n",
        dos::shown_host_path(journal_path_).c_str(), judge_.reason());
    dos::set_last_error(dos::kErrInvalidData);
    return false;
  }
  return true;
}

// The deletions: those carried from earlier commits (P), and the
// transaction's own (D) once it committed; each only of a regular file
// in the directory recorded with it.  One that fails stays pending (the
// database still opens: a file that another task holds open must not
// keep it closed).
bool Pager::make_deletions(JournalReader& reader, bool committed) {
  reader.rewind();
  journal::Record r;
  for (int got; (got = reader.next(r)) != 0;) {
    if (got < 0) return stopped("read", journal_path_, dos::last_error());
    if (r.kind != journal::kPendingRecord && (!committed || r.kind != journal::kDeleteRecord))
      continue;
    journal::DeleteRecord d;
    if (!journal::decode_delete(r, d)) continue;
    char path[kPagerPathSize];
    const std::size_t dlen = std::strlen(d.directory);
    const std::size_t nlen = std::strlen(d.name);
    if (dlen + 1 + nlen >= sizeof path) continue;
    std::memcpy(path, d.directory, dlen);
    path[dlen] = '/';
    std::memcpy(path + dlen + 1, d.name, nlen + 1);
    int error = 0;
    if (dos::find_first(path)) {
      if (dos::delete_file(path) != 0 && dos::last_error() != dos::kErrFileNotFound)
        error = dos::last_error();
    } else if (!absent_after_find()) {
      error = dos::last_error();
    }
    if (error == 0) {
      ++counters_.syncs;
      dos::sync_directory(d.directory);
      continue;
    }
    dos::errf("Rollback journal %s: cannot delete %s (%s); it stays pending.\n",
              dos::shown_host_path(journal_path_).c_str(), path, dos::error_reason(error));
    keep_pending(path, error);
  }
  return true;
}

// A committed journal's A records, in the order they stand, then the
// pending file's appends from where the transaction began to deliver them:
// what reached the files before the crash is found there, the rest is
// delivered now or waits (a message file that cannot be written never
// keeps the database from opening).  False when the journal or the
// pending file itself could not be read or written: the journal then
// stays.  A file that cannot be looked at stops the recovery (the journal
// is kept): a look that fails tells nothing of what the file holds already.
bool Pager::finish_appends(JournalReader& reader) {
  char append_name[kPagerNameSize + 1] = {};  // the file of the last A record with bytes
  std::uint32_t old_cursor = PendingAppends::kNoCursor;
  PendingAppends::Cursor cursors[2 * kPendingTargetMax];
  int cursor_count = 0;
  bool kept_batch = false;
  std::uint32_t kept_from = 0;
  reader.rewind();
  journal::Record r;
  for (int got; (got = reader.next(r)) != 0;) {
    if (got < 0) return stopped("read", journal_path_, dos::last_error());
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
    if (!journal::decode_append(r, append) || !append_name_ok(append.name, kPagerNameSize))
      continue;
    if (std::strncmp(append_name, append.name, kPagerNameSize) != 0) {
      std::memcpy(append_name, append.name, sizeof append_name);
      old_cursor = PendingAppends::kNoCursor;
      char target[kPagerPathSize];
      if (build_path(append.name, target) && !dos::find_first(target) && !absent_after_find())
        return stopped("look at", target, dos::last_error());
    }
    finish_old_append(append.name, append.before, append.bytes, append.count, &old_cursor);
  }
  if (!kept_batch) return true;
  PendingAppends::Outcome out;
  const bool ok = kept_.deliver(kept_from, cursors, cursor_count, out);
  append_outcome_ = out;
  return ok;
}

// The B records written back in order, one file kept open at a time (and
// synced before the next).  Every one is applied: a file that is missing
// (the judge made sure it had bytes before the transaction), cannot be
// looked at, opened, written or synced stops the undoing.
bool Pager::undo_bytes(JournalReader& reader) {
  char path[kPagerPathSize];
  char open_name[kPagerNameSize + 1] = {};
  dos::Handle h = dos::kNoHandle;
  bool ok = true;
  auto close_open = [&]() {
    if (h == dos::kNoHandle) return;
    if (ok && dos::sync_file(h) != 0) ok = stopped("sync", path, dos::last_error());
    dos::close_file(h);
    h = dos::kNoHandle;
  };
  auto open_named = [&](const char* name) -> bool {
    if (h != dos::kNoHandle && std::strncmp(open_name, name, kPagerNameSize) == 0) return true;
    close_open();
    if (!ok) return false;
    build_path(name, path);
    if (!dos::find_first(path)) {
      const int code = absent_after_find() ? dos::kErrFileNotFound : dos::last_error();
      return ok = stopped("give back the original bytes of", path, code);
    }
    h = dos::open_file(path, dos::kReadWrite);
    if (h == dos::kNoHandle) return ok = stopped("open", path, dos::last_error());
    std::memcpy(open_name, name, kPagerNameSize);
    return true;
  };
  reader.rewind();
  journal::Record r;
  for (int got; ok && (got = reader.next(r, journal::kBytesRecord)) != 0;) {
    if (got < 0) {
      ok = stopped("read", journal_path_, dos::last_error());
      break;
    }
    journal::BytesRecord bytes;
    if (!journal::decode_bytes(r, bytes)) continue;
    if (!open_named(bytes.name)) break;
    if (!write_at(h, bytes.offset, bytes.bytes, bytes.count))
      ok = stopped("write the original bytes of", path, dos::last_error());
  }
  close_open();
  return ok;
}

// Lengths, times and created files, in a last pass over the F records: a
// file's time goes back after its bytes and its length (which change it),
// and reaches the disk with them (a sync that keeps the time).  Then the
// directory is synced.  Each is applied or stops the undoing.
bool Pager::undo_files(JournalReader& reader) {
  reader.rewind();
  char path[kPagerPathSize];
  journal::Record r;
  for (int got; (got = reader.next(r, journal::kFileRecord)) != 0;) {
    if (got < 0) return stopped("read", journal_path_, dos::last_error());
    if (r.kind != journal::kFileRecord) continue;
    build_path(r.name, path);
    const journal::FileRecord file = journal::decode_file(r, reader.version());
    if (!dos::find_first(path)) {
      if (!absent_after_find()) return stopped("look at", path, dos::last_error());
      if (file.created) continue;  // never made, or deleted already
      return stopped("give back the length of", path, dos::kErrFileNotFound);
    }
    if (file.created) {
      if (dos::delete_file(path) != 0)
        return stopped("delete the file created by the transaction,", path, dos::last_error());
      continue;
    }
    const dos::Handle t = dos::open_file(path, dos::kReadWrite);
    if (t == dos::kNoHandle) return stopped("open", path, dos::last_error());
    const long now = length_of(t);
    const bool cut = now >= 0 && std::uint64_t(now) > file.original;
    const char* failed = nullptr;
    if (now < 0)
      failed = "find the length of";
    else if (cut && dos::truncate_file(t, file.original) != 0)
      failed = "cut back";
    else if (file.has_time && dos::set_file_modified(t, file.time) != 0)
      failed = "give back the time of";
    else if ((cut || file.has_time) && dos::sync_file(t) != 0)
      failed = "sync";
    const int code = dos::last_error();
    dos::close_file(t);
    if (failed != nullptr) {
      stopped(failed, path, code);
      dos::set_last_error(code);
      return false;
    }
  }
  if (!sync_directory()) return stopped("sync the directory of", journal_path_, dos::last_error());
  return true;
}

}  // namespace engine
