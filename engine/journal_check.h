// The judge of a rollback journal: a journal is a file of its database
// only, and every record is judged before recovery acts on any of them.
//
//   F, B  name only the data and key files of the dictionary's record
//         types (PREFIXtttt.DAT and .KEY, t below the record count): never
//         the dictionary, the run lock, the journal, a message file or a
//         name with a separator; each file has one F record, before its B
//         records, and a B record lies within the length its F recorded;
//   D, P  name a plain file (no separator, not "." or "..") in a
//         directory given whole as an absolute host path (no "." or ".."
//         steps, not the root), and none of the database's own files
//         (in its directory: nothing that starts with the file prefix,
//         not the dictionary);
//   A     names a plain file beside the database that is none of its own
//         files (nothing that starts with the file prefix, not the
//         dictionary), and, when the database's owner names its message
//         files, one of them (STEM or STEM.x); with bytes, or none (a mark:
//         the file's length before appends that wait in the pending file);
//         or, without bytes, the pending file of appends (where its
//         delivery starts);
//   F     may also name the pending file of appends, without a time;
//   K     holds nothing.
// Journals before version 4 name their deletions as paths the writer's
// current directory or drive mappings resolved: a committed one that holds
// any is refused, since where they point can no longer be told.
//
// Judge::open allocates everything; accept() allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/journal_format.h"

namespace engine::journal {

// What the judge knows of the database.
struct Board {
  const char* prefix = "";      // the dictionary's file prefix
  int record_types = 0;         // the files of types 0 to record_types - 1
  const char* dictionary = "";  // the dictionary's file name
  // The database's directory as an absolute host path ("" when it could
  // not be told: no deletion is then refused for lying in it).
  const char* directory_host = "";
  // The stem of the message files that appends may go to; nullptr: any
  // plain name that the rules above leave.
  const char* append_stem = nullptr;
};

class Judge {
 public:
  // False when memory runs out or the board does not fit.
  bool open(const Board& board);
  void close();

  // A journal of version v from its first record.
  void start(Version v);
  // The next record (with its payload): false when the journal may not
  // hold it, reason() saying why.
  bool accept(const Record& r);
  const char* reason() const { return reason_; }

  // The file of a data or key file name: key files 0 to n - 1, data files
  // n to 2n - 1 (letter case does not count); -1 for any other name.
  int file_index(const char* name) const;
  // Whether a deletion of `name` in the directory (`length` bytes) spares
  // the database's own files.
  bool deletion_ok(const char* dir, std::size_t length, const char* name) const;
  // The length the journal recorded for file i (its F record); -1 when it
  // recorded none.  created(i): its F record marks it made by the
  // transaction.
  long recorded_length(int file) const;
  bool created(int file) const;

 private:
  bool refuse(const char* what, const char* name);
  bool accept_append(const Record& r);

  char prefix_[8] = {};
  char pending_[16] = {};  // the pending file of appends (pending_appends.h)
  char dictionary_[16] = {};
  char directory_host_[128] = {};
  char append_stem_[12] = {};
  bool has_stem_ = false;
  int record_types_ = 0;
  Version version_ = Version::None;
  std::unique_ptr<std::int64_t[]> lengths_;  // per file: recorded length, -1 none
  std::unique_ptr<bool[]> created_;          // per file: marked created
  char reason_[160] = {};
};

// A plain file name: no separator, drive or control character, not empty,
// "." or "..", at most `size` bytes up to its NUL.
bool plain_name(const char* name, std::size_t size);
// An absolute host directory without "." or ".." steps, empty steps or a
// final separator, not the root.
bool absolute_directory(const char* dir, std::size_t length);

}  // namespace engine::journal
