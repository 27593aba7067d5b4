#include "engine/read_only_view.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "engine/journal_format.h"
#include "engine/layout.h"
#include "engine/pager.h"
#include "platform/dos.h"

namespace engine::check {
namespace {

// The checksum of the first journal version: byte by byte.
std::uint32_t first_version_sum(const unsigned char* p, std::size_t n) {
  std::uint32_t h = 2166136261u;
  for (const unsigned char* end = p + n; p != end; ++p) h = (h ^ *p) * 16777619u;
  return h;
}

struct Record {
  journal::Head head;
  std::size_t payload = 0;  // offset of the payload in the journal's bytes
};

// The good records of the journal's bytes, as recovery takes them; the
// version in *version (None: no magic, nothing to do).
std::vector<Record> good_records(const std::vector<unsigned char>& bytes,
                                 journal::Version* version) {
  std::vector<Record> out;
  *version = journal::Version::None;
  if (bytes.size() < journal::kMagicSize) return out;
  *version = journal::version_of(bytes.data());
  if (*version == journal::Version::None) return out;
  auto sum = *version == journal::Version::Bytewise ? first_version_sum : journal_record_sum;
  std::size_t at = journal::kMagicSize;
  for (;;) {
    if (at + journal::kHeadSize + journal::kSumSize > bytes.size()) break;
    const journal::Head head = journal::get_head(bytes.data() + at);
    const char t = head.type;
    const bool known = t == journal::kFileRecord || t == journal::kBytesRecord ||
                       t == journal::kDeleteRecord || t == journal::kCommitRecord ||
                       t == journal::kAppendRecord;
    const std::size_t len = head.length;
    if (!known || !head.zero_ok || len > kPagerBlock ||
        at + journal::kHeadSize + len + journal::kSumSize > bytes.size())
      break;
    if (get32(bytes.data() + at + journal::kHeadSize + len) !=
        sum(bytes.data() + at, journal::kHeadSize + len))
      break;
    out.push_back(Record{head, at + journal::kHeadSize});
    at += journal::kHeadSize + len + journal::kSumSize;
  }
  return out;
}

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
void roll_back(Snapshot& s, const std::vector<unsigned char>& j, const std::vector<Record>& records,
               PendingWork& pending) {
  for (const Record& r : records) {
    if (r.head.type != journal::kBytesRecord || r.head.b != r.head.length || r.head.length == 0)
      continue;
    FileBytes* f = named_file(s, r.head.name);
    if (f == nullptr || !f->present || !f->read_ok) continue;
    const std::size_t end = std::size_t(r.head.a) + r.head.length;
    if (f->bytes.size() < end) f->bytes.resize(end, 0);
    if (std::memcmp(f->bytes.data() + r.head.a, j.data() + r.payload, r.head.length) == 0)
      continue;
    std::memcpy(f->bytes.data() + r.head.a, j.data() + r.payload, r.head.length);
    add_once(pending.files_restored, f->name);
  }
  for (const Record& r : records) {
    if (r.head.type != journal::kFileRecord) continue;
    FileBytes* f = named_file(s, r.head.name);
    if (f == nullptr || !f->present || !f->read_ok) continue;
    const journal::FileRecord file =
        journal::decode_file(r.head, j.data() + r.payload, journal::Version::Current);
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
}

// After a commit: the deletions still to do (files that are still there)
// and, per file, the appended bytes that it does not hold yet.
void committed_work(const Snapshot& s, const std::vector<unsigned char>& j,
                    const std::vector<Record>& records, PendingWork& pending) {
  for (const Record& r : records) {
    const std::size_t len = r.head.length;
    const unsigned char* payload = j.data() + r.payload;
    if (r.head.type == journal::kDeleteRecord) {
      if (len == 0 || len >= kPagerPathSize || r.head.b != len) continue;
      const std::string path(reinterpret_cast<const char*>(payload), len);
      if (path.find('\0') != std::string::npos) continue;
      const int before = dos::last_error();
      if (dos::find_first(path.c_str())) pending.deletions.push_back(path);
      dos::set_last_error(before);
    } else if (r.head.type == journal::kAppendRecord) {
      if (len == 0 || r.head.b != len || std::strchr(r.head.name, '/') != nullptr ||
          std::strchr(r.head.name, '\\') != nullptr || std::strchr(r.head.name, ':') != nullptr)
        continue;
      // The file as it lies; the bytes it holds at the recorded place
      // already are not appended again.
      const FileBytes target = read_database_file(s.dir, r.head.name);
      const std::size_t at = r.head.a;
      if (target.present && target.bytes.size() >= at + len &&
          std::memcmp(target.bytes.data() + at, payload, len) == 0)
        continue;
      if (pending.appends.empty() || pending.appends.back().file != target.name)
        pending.appends.push_back(PendingWork::Append{target.name, 0, 0});
      PendingWork::Append& a = pending.appends.back();
      a.bytes += len;
      for (std::size_t i = 0; i < len; ++i) a.lines += payload[i] == '\n' ? 1 : 0;
    }
  }
}

// The journal beside the files: read, its work told and, when it was
// interrupted, rolled back in memory.
bool read_pending_work(Snapshot& s, PendingWork& pending, std::string& reason, int* dos_code) {
  char name[32];
  journal_name(s.prefix.c_str(), name, sizeof name);
  pending.journal_name = name;
  const std::string path = dos_dir(s.dir) + name;
  const int before = dos::last_error();
  if (!dos::find_first(path.c_str())) {
    dos::set_last_error(before);
    return true;
  }
  // A live task keeps its journal open, and locked, from its creation to
  // its removal: a run still going, whose journal is no one else's to read.
  const int held = dos::lock_held(path.c_str());
  if (held != 0) {
    const int code = held > 0 ? dos::kErrSharingViolation : dos::last_error();
    if (code == dos::kErrFileNotFound) return true;
    if (dos_code != nullptr) *dos_code = code;
    reason = "cannot read the journal " + std::string(name);
    return false;
  }
  const FileBytes journal_file = read_database_file(s.dir, name);
  if (!journal_file.present) return true;
  if (!journal_file.read_ok) {
    if (dos_code != nullptr) *dos_code = dos::last_error();
    reason = "cannot read the journal " + std::string(name);
    return false;
  }
  pending.journal_name = journal_file.name;
  journal::Version version;
  const std::vector<Record> records = good_records(journal_file.bytes, &version);
  if (version == journal::Version::None) return true;  // void: its commit completed
  bool committed = false;
  for (const Record& r : records) committed = committed || r.head.type == journal::kCommitRecord;
  if (committed) {
    pending.journal = PendingWork::Journal::kCommitted;
    committed_work(s, journal_file.bytes, records, pending);
  } else {
    pending.journal = PendingWork::Journal::kInterrupted;
    roll_back(s, journal_file.bytes, records, pending);
    s.rolled_back = true;
  }
  return true;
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
  return read_pending_work(out, pending, reason, dos_code);
}

}  // namespace engine::check
