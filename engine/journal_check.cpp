// The judge of a rollback journal's records.
#include "engine/journal_check.h"

#include "engine/pending_appends.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "engine/layout.h"

namespace engine::journal {

namespace {

// Decides record by record whether a journal may be acted on, keeping what earlier records
// established. An F record stores its file's length in lengths_, and later B records are measured
// against it, so records must come to accept in journal order. open sets up the names and arrays
// and must succeed first; start clears the per-file state for another journal. A refusal goes
// through refuse, which leaves its text for reason(). Names are compared without regard to ASCII
// letter case, directories byte for byte.
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool same_blind(const char* a, const char* b, std::size_t n);

// A record's name (NUL-padded) that is `name`, letter case aside.
bool same_name(const char* record_name, const char* name) {
  // Equal lengths come first: a name that merely begins like the other does not match, and
  // same_blind stays inside both.
  const std::size_t n = std::strlen(name);
  return strnlen(record_name, kNameSize) == n && same_blind(record_name, name, n);
}

bool same_blind(const char* a, const char* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (upper(a[i]) != upper(b[i])) return false;
  return true;
}

// The text of a name field for a message: its plain bytes, others as '?'.
void shown(const char* name, std::size_t size, char* out) {
  const std::size_t n = strnlen(name, size);
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    out[i] = c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
  }
  out[n] = '\0';
}

}  // namespace

bool plain_name(const char* name, std::size_t size) {
  const std::size_t n = strnlen(name, size);
  // n == size means no NUL was found. Callers pass kNameSize + 1 for a record's name, so a full
  // 12-character name still passes.
  if (n == 0 || n == size) return false;
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\' || c == ':') return false;
  }
  return true;
}

// Takes a length because a record's payload carries no final NUL; a NUL inside is refused, since
// it would end the path early once used as a string.
bool absolute_directory(const char* dir, std::size_t length) {
  if (length < 2 || dir[0] != '/' || dir[length - 1] == '/') return false;
  if (std::memchr(dir, '\0', length) != nullptr) return false;
  // Walks the steps between slashes. For "/a/b" (length 4), at goes 1, 3, 5 and the loop ends;
  // "/a//b" gives an empty step at 3 and is refused.
  for (std::size_t at = 1; at <= length;) {
    std::size_t end = at;
    while (end < length && dir[end] != '/') ++end;
    const std::size_t step = end - at;
    if (step == 0) return false;  // "//"
    if (step == 1 && dir[at] == '.') return false;
    if (step == 2 && dir[at] == '.' && dir[at + 1] == '.') return false;
    at = end + 1;
  }
  return true;
}

bool Judge::open(const Board& board) {
  close();
  const std::size_t plen = strnlen(board.prefix, sizeof prefix_);
  const std::size_t dlen = strnlen(board.dictionary, sizeof dictionary_);
  const std::size_t hlen = strnlen(board.directory_host, sizeof directory_host_);
  // strnlen stops at the size of the destination, so reaching it means the text and its NUL do not
  // fit: prefix_ takes at most 7 characters.
  if (plen >= sizeof prefix_ || dlen >= sizeof dictionary_ || hlen >= sizeof directory_host_ ||
      board.record_types < 0 || board.record_types > kMaxRecordTypes)
    return false;
  if (board.append_stem != nullptr) {
    const std::size_t slen = strnlen(board.append_stem, sizeof append_stem_);
    if (slen == 0 || slen >= sizeof append_stem_) return false;
    std::memcpy(append_stem_, board.append_stem, slen + 1);
    has_stem_ = true;
  }
  try {
    lengths_.reset(new std::int64_t[2 * std::size_t(board.record_types) + 1]);
    created_.reset(new bool[2 * std::size_t(board.record_types) + 1]);
  } catch (const std::bad_alloc&) {
    return false;
  }
  std::memcpy(prefix_, board.prefix, plen + 1);
  if (!pending_appends_name(prefix_, pending_, sizeof pending_)) return false;
  std::memcpy(dictionary_, board.dictionary, dlen + 1);
  std::memcpy(directory_host_, board.directory_host, hlen + 1);
  // Compared with the directories of deletions: without its final '/'.
  if (hlen > 1 && directory_host_[hlen - 1] == '/') directory_host_[hlen - 1] = '\0';
  record_types_ = board.record_types;
  // The new arrays hold indeterminate values until start fills them, and its loop runs to
  // record_types_, which must therefore be set before.
  start(Version::None);
  return true;
}

void Judge::close() {
  lengths_.reset();
  created_.reset();
  record_types_ = 0;
  has_stem_ = false;
  append_stem_[0] = '\0';
}

void Judge::start(Version v) {
  version_ = v;
  reason_[0] = '\0';
  if (lengths_)
    for (std::size_t i = 0; i < 2 * std::size_t(record_types_); ++i) {
      lengths_[i] = -1;
      created_[i] = false;
    }
}

// With prefix "AB" and 3 record types, "AB0002.KEY" gives 2, "ab0002.dat" gives 3 + 2 = 5, and
// "AB0003.KEY" gives -1. The result indexes lengths_ and created_ directly.
int Judge::file_index(const char* name) const {
  const std::size_t n = strnlen(name, kNameSize);
  const std::size_t plen = std::strlen(prefix_);
  // PREFIX, four digits, ".DAT" or ".KEY".
  if (n != plen + 8 || !same_blind(name, prefix_, plen)) return -1;
  int t = 0;
  for (std::size_t i = plen; i < plen + 4; ++i) {
    if (name[i] < '0' || name[i] > '9') return -1;
    t = t * 10 + (name[i] - '0');
  }
  if (t >= record_types_) return -1;
  const char* ext = name + plen + 4;
  if (same_blind(ext, ".KEY", 4)) return t;
  if (same_blind(ext, ".DAT", 4)) return record_types_ + t;
  return -1;
}

long Judge::recorded_length(int file) const {
  if (!lengths_ || file < 0 || file >= 2 * record_types_) return -1;
  return static_cast<long>(lengths_[std::size_t(file)]);
}

bool Judge::created(int file) const {
  return created_ && file >= 0 && file < 2 * record_types_ && created_[std::size_t(file)];
}

// Names count only when the directory is the database's own; elsewhere, or when that directory is
// unknown, the answer is true. The plen > 0 test matters because an empty prefix would match every
// name.
bool Judge::deletion_ok(const char* dir, std::size_t length, const char* name) const {
  const std::size_t hlen = std::strlen(directory_host_);
  if (hlen == 0 || hlen != length || std::memcmp(dir, directory_host_, hlen) != 0) return true;
  const std::size_t n = strnlen(name, kNameSize);
  const std::size_t plen = std::strlen(prefix_);
  return !(plen > 0 && n >= plen && same_blind(name, prefix_, plen)) &&
         !(n == std::strlen(dictionary_) && same_blind(name, dictionary_, n));
}

// Always returns false, so that a caller can refuse and return in one statement. An empty name
// leaves out the parentheses.
bool Judge::refuse(const char* what, const char* name) {
  char text[kNameSize + 1];
  shown(name, kNameSize, text);
  std::snprintf(reason_, sizeof reason_, "%s%s%s%s", what, text[0] != '\0' ? " (" : "", text,
                text[0] != '\0' ? ")" : "");
  return false;
}

// An A record: a message file beside the database, or the pending file.
bool Judge::accept_append(const Record& r) {
  // Under the pending file's name: where its delivery starts (a count).
  if (same_name(r.name, pending_)) {
    if (r.length != 0 || r.second != 0) return refuse("an append to the pending file", r.name);
    return true;
  }
  const std::size_t n = strnlen(r.name, kNameSize);
  const std::size_t plen = std::strlen(prefix_);
  if (!plain_name(r.name, kNameSize + 1) ||
      (plen > 0 && n >= plen && same_blind(r.name, prefix_, plen)) ||
      (n == std::strlen(dictionary_) && same_blind(r.name, dictionary_, n)))
    return refuse("an append names a file that is not a message file", r.name);
  if (has_stem_) {
    const std::size_t slen = std::strlen(append_stem_);
    const bool stem = n >= slen && same_blind(r.name, append_stem_, slen);
    // With the stem "MSG", the names "MSG", "MSG." and "MSG.1" pass, while "MSG1" and "MSG.12" do
    // not.
    const bool rest = n == slen || (r.name[slen] == '.' && n <= slen + 2);
    if (!stem || !rest) return refuse("an append names a file that is not a message file", r.name);
  }
  // A mark (no bytes: the file's length before the appends, which wait
  // in the pending file), or bytes whose count the record gives.
  if (r.second != r.length) return refuse("an append of an unknown size", r.name);
  return true;
}

bool Judge::accept(const Record& r) {
  switch (r.kind) {
    case kFileRecord:
    case kBytesRecord: {
      // The pending file of appends: its length before the transaction (a
      // rollback cuts it back), never its bytes.
      if (r.kind == kFileRecord && same_name(r.name, pending_)) {
        if (r.length != 0) return refuse("a file record of an unknown size", r.name);
        return true;
      }
      const int file = file_index(r.name);
      if (file < 0)
        return refuse("a record names a file that is not a data or key file of the database",
                      r.name);
      std::int64_t& recorded = lengths_[std::size_t(file)];
      if (r.kind == kFileRecord) {
        // Both sizes are taken whatever the version; decode_file decides whether the 12 bytes
        // count as a time.
        if (r.length != 0 && r.length != kFileTimeSize)
          return refuse("a file record of an unknown size", r.name);
        const FileRecord f = decode_file(r, version_);
        // A created file counts as length 0 whatever its record says, so any B record for it is
        // refused below.
        const std::int64_t length = f.created ? 0 : std::int64_t(f.original);
        // A repeated F record passes if it gives the same length.
        if (recorded >= 0 && recorded != length)
          return refuse("two file records of one file disagree", r.name);
        recorded = length;
        created_[std::size_t(file)] = f.created;
        return true;
      }
      if (recorded < 0) return refuse("original bytes of a file before its file record", r.name);
      // The sum is taken in 64 bits, as two 32-bit numbers could wrap to a small one. With 1000
      // recorded, offset 900 and count 100 pass; count 101 does not.
      if (r.second != r.length || r.length == 0 ||
          std::uint64_t(r.first) + r.second > std::uint64_t(recorded))
        return refuse("original bytes beyond the length recorded for the file", r.name);
      return true;
    }
    case kDeleteRecord:
    case kPendingRecord: {
      // Comes before the name and directory checks, because older records hold a path laid out
      // differently.
      if (version_ != Version::Current)
        return refuse("a deletion written by an older version, whose place can no longer be told",
                      "");
      if (!plain_name(r.name, kNameSize + 1))
        return refuse("a deletion names no plain file name", r.name);
      const auto* dir = reinterpret_cast<const char*>(r.payload);
      // An empty payload is refused here too, since absolute_directory wants at least two
      // characters.
      if (r.second != r.length || !absolute_directory(dir, r.length))
        return refuse("a deletion's directory is no absolute directory", r.name);
      if (!deletion_ok(dir, r.length, r.name))
        return refuse("a deletion names one of the database's own files", r.name);
      return true;
    }
    case kAppendRecord:
      return accept_append(r);
    case kCommitRecord:
      if (r.length != 0) return refuse("a commit record that holds bytes", "");
      return true;
    default:
      return refuse("a record of an unknown kind", "");
  }
}

}  // namespace engine::journal
