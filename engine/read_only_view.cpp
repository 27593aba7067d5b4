#include "engine/read_only_view.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <strings.h>

#include "engine/journal_check.h"
#include "engine/journal_format.h"
#include "engine/journal_reader.h"
#include "engine/layout.h"
#include "engine/pending_appends.h"
#include "platform/dos.h"

namespace engine::check {
namespace {

// The snapshot's data or key file that a record names (as the engine names
// it, whatever the letter case); nullptr for any other name.
FileBytes* named_file(Snapshot& s, const char* name) {
  for (int t = 0; t < s.record_count(); ++t) {
    if (strcasecmp(name, s.file_name(t, FileKind::kData).c_str()) == 0)
      return &s.data_files[std::size_t(t)];
    if (strcasecmp(name, s.file_name(t, FileKind::kKey).c_str()) == 0)
      return &s.key_files[std::size_t(t)];
  }
  return nullptr;
}

void add_once(std::vector<std::string>& names, const std::string& name) {
  for (const std::string& n : names)
    if (n == name) return;
  names.push_back(name);
}

// The rollback, on the bytes read: the original bytes written back, then
// every file cut to its original length and the files it made taken away.
// False when a read of the journal fails.
bool roll_back(Snapshot& s, JournalReader& reader, PendingWork& pending) {
  journal::Record r;
  int got;
  reader.rewind();
  while ((got = reader.next(r, journal::kBytesRecord)) > 0) {
    journal::BytesRecord b;
    if (!journal::decode_bytes(r, b)) continue;
    FileBytes* f = named_file(s, b.name);
    if (f == nullptr || !f->present || !f->read_ok) continue;
    const std::size_t end = std::size_t(b.offset) + b.count;
    if (f->bytes.size() < end) f->bytes.resize(end, 0);
    if (std::memcmp(f->bytes.data() + b.offset, b.bytes, b.count) == 0) continue;
    std::memcpy(f->bytes.data() + b.offset, b.bytes, b.count);
    add_once(pending.files_restored, f->name);
  }
  if (got < 0) return false;
  reader.rewind();
  while ((got = reader.next(r, journal::kFileRecord)) > 0) {
    if (r.kind != journal::kFileRecord) continue;
    const journal::FileRecord file = journal::decode_file(r, reader.version());
    FileBytes* f = named_file(s, file.name);
    if (f == nullptr || !f->present || !f->read_ok) continue;
    if (file.created) {
      add_once(pending.files_removed, f->name);
      f->present = false;
      f->bytes.clear();
      continue;
    }
    if (f->bytes.size() > file.original) {
      f->bytes.resize(file.original);
      add_once(pending.files_restored, f->name);
    }
  }
  return got == 0;
}

// The deletions still to do (of files that are still there): those that
// earlier commits could not make and this journal carries (P), made by any
// recovery, and the transaction's own (D) once it committed.  False when a
// read of the journal fails.
bool deletions_to_make(JournalReader& reader, bool committed, PendingWork& pending) {
  journal::Record r;
  int got;
  reader.rewind();
  while ((got = reader.next(r)) > 0) {
    journal::DeleteRecord d;
    if (r.kind != journal::kPendingRecord && (!committed || r.kind != journal::kDeleteRecord))
      continue;
    if (!journal::decode_delete(r, d)) continue;
    const std::string path = std::string(d.directory) + "/" + d.name;
    const int before = dos::last_error();
    if (dos::find_first(path.c_str())) pending.deletions.push_back(path);
    dos::set_last_error(before);
  }
  return got == 0;
}

// After a commit: per file, the appended bytes that it does not hold yet.
// False when a read of the journal fails.
bool committed_work(const Snapshot& s, JournalReader& reader, PendingWork& pending) {
  journal::Record r;
  int got;
  reader.rewind();
  while ((got = reader.next(r)) > 0) {
    journal::AppendRecord a;
    if (journal::decode_append(r, a)) {
      if (std::strpbrk(a.name, "/\\:") != nullptr) continue;
      // The file as it lies; the bytes it holds at the recorded place
      // already are not appended again.
      const FileBytes target = read_database_file(s.dir, a.name);
      if (target.present && target.bytes.size() >= std::size_t(a.before) + a.count &&
          std::memcmp(target.bytes.data() + a.before, a.bytes, a.count) == 0)
        continue;
      if (pending.appends.empty() || pending.appends.back().file != target.name)
        pending.appends.push_back(PendingWork::Append{target.name, 0, 0});
      PendingWork::Append& out = pending.appends.back();
      out.bytes += a.count;
      for (std::size_t i = 0; i < a.count; ++i) out.lines += a.bytes[i] == '\n' ? 1 : 0;
    }
  }
  return got == 0;
}

// The journal beside the files: read, its work told and, when it was
// interrupted, rolled back in memory.
bool read_pending_work(Snapshot& s, PendingWork& pending, std::string& reason, int* dos_code) {
  char name[32];
  journal_name(s.prefix.c_str(), name, sizeof name);
  pending.journal_name = name;
  const std::string path = dos_dir(s.dir) + name;
  const int before = dos::last_error();
  auto fail = [&](int code) {
    if (dos_code != nullptr) *dos_code = code;
    reason = "cannot read the journal " + std::string(name);
    return false;
  };
  if (!dos::find_first(path.c_str())) {
    const int code = dos::last_error();
    std::string host;
    if (dos::directory_reachable(path.c_str(), host)) {
      if (dos_code != nullptr) *dos_code = dos::kErrAccessDenied;
      reason = "the journal " + std::string(name) + " is not a regular file";
      return false;
    }
    if (!dos::is_absence(code)) return fail(code);
    dos::set_last_error(before);
    return true;
  }
  // A live task keeps its journal open, and locked, from its creation to
  // its removal: a run still going, whose journal is no one else's to read.
  const int held = dos::lock_held(path.c_str());
  if (held > 0) return fail(dos::kErrSharingViolation);
  if (held < 0) return dos::last_error() == dos::kErrFileNotFound || fail(dos::last_error());
  // Only where it stands: a link in its place is no journal of the board.
  const dos::Handle h =
      dos::open_shared(path.c_str(), dos::kReadOnly, dos::kShareDenyNone | dos::kOwnFile);
  if (h == dos::kNoHandle)
    return dos::last_error() == dos::kErrFileNotFound || fail(dos::last_error());
  std::vector<unsigned char> buffer(journal::kMaxRecord);
  JournalReader reader(h, buffer.data());
  bool ok = reader.scan();
  // A journal that names what a journal of this database may not is
  // refused, as every open refuses it: nothing of it is taken for work.
  if (ok && reader.version() != journal::Version::None) {
    std::string host;
    if (dos::resolved_host_path(path.c_str(), host)) host.erase(host.find_last_of('/'));
    journal::Board board;
    board.prefix = s.prefix.c_str();
    board.record_types = s.record_count();
    board.directory_host = host.c_str();
    journal::Judge judge;
    ok = judge.open(board);
    judge.start(reader.version());
    journal::Record r;
    int got = 0;
    while (ok && (got = reader.next(r)) > 0) ok = judge.accept(r);
    if (ok && got < 0) ok = false;
    if (!ok && got >= 0) {
      dos::close_file(h);
      // The reason says it all (no system error to add).
      if (dos_code != nullptr) *dos_code = 0;
      dos::set_last_error(dos::kErrInvalidData);
      reason = "the journal " + std::string(name) + " is refused: " + judge.reason() +
               "; nothing was changed; find out how it came there, then move it out of the "
               "database's directory";
      return false;
    }
  }
  if (ok && reader.version() != journal::Version::None) {  // None: void, its commit completed
    if (reader.committed()) {
      pending.journal = PendingWork::Journal::kCommitted;
      ok = deletions_to_make(reader, true, pending) && committed_work(s, reader, pending);
    } else {
      pending.journal = PendingWork::Journal::kInterrupted;
      ok = deletions_to_make(reader, false, pending) && roll_back(s, reader, pending);
      s.rolled_back = true;
    }
  }
  const int code = dos::last_error();
  dos::close_file(h);
  return ok || fail(code);
}

}  // namespace

namespace {

// The pending file of appends, read only: what waits in it for the next
// run.  A transaction that the journal rolls back may have added to it; the
// count then includes those until the rollback cuts them.
void read_kept_notices(const Snapshot& s, PendingWork& pending) {
  const auto scratch = std::make_unique<unsigned char[]>(kPendingScratch);
  PendingAppends kept;
  PendingAppends::State state;
  if (!kept.bind(dos_dir(s.dir).c_str(), s.prefix.c_str(), scratch.get())) return;
  pending.kept_name = kept.name();
  if (!kept.scan(state)) {
    pending.kept_damaged = true;
    pending.kept_problem = std::string("cannot be read: ") + dos::error_reason(dos::last_error());
    return;
  }
  if (state.exists && !state.header_sound && state.records > 0) {
    pending.kept_damaged = true;
    pending.kept_problem =
        "its count of what it delivered does not check: which of its "
        "notices went out cannot be told";
    return;
  }
  pending.kept_waiting = state.waiting();
  for (int t = 0; t < state.target_count; ++t) pending.kept_files.push_back(state.targets[t].name);
}

}  // namespace

bool load_snapshot_read_only(const std::string& dir, const std::string& dict, Snapshot& out,
                             PendingWork& pending, std::string& reason, int* dos_code) {
  if (dos_code != nullptr) *dos_code = 0;
  // The dictionary from a private copy: the engine opens it for writing.
  std::string private_dir;
  if (!dos::make_private_directory(private_dir)) {
    const int code = dos::last_error();
    if (dos_code != nullptr) *dos_code = code;
    reason = "cannot make a private directory";
    return false;
  }
  constexpr const char* kCopy = "DICT.DBD";
  bool loaded = dos::copy_file((dos_dir(dir) + dict).c_str(), private_dir + kCopy);
  if (!loaded) {
    const int code = dos::last_error();
    if (dos_code != nullptr) *dos_code = code;
    char text[96];
    std::snprintf(text, sizeof text, "cannot load the dictionary (DOS error %d)", code);
    reason = text;
  } else {
    loaded = load_catalog(private_dir, kCopy, out, reason, dos_code);
  }
  const int code = dos::last_error();
  dos::remove_private_directory(private_dir);
  dos::set_last_error(code);
  if (!loaded) return false;
  out.dir = dir;
  out.dict_name = dict;
  out.rolled_back = false;
  read_database_files(dir, out);
  if (!read_pending_work(out, pending, reason, dos_code)) return false;
  read_kept_notices(out, pending);
  return true;
}

}  // namespace engine::check
