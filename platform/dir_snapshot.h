// One read of a directory that answers, for the files of that directory,
// what dos::find_first would answer, and deletes them through
// dos::delete_file while keeping its names in step.  For a run that tests
// many names of one directory that no other task changes meanwhile: the
// names are read once, a found link (or an entry of a type the directory
// does not tell) is looked up once.  Everything goes through the platform's
// environment.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dos.h"

namespace dos {

class DirectorySnapshot {
 public:
  // True when the DOS path names a file, as find_first(dos_path) would
  // have answered with the directory as it was read (and as the deletions
  // through remove() have left it).  The directory part of the path (up to
  // its last separator, or its drive) is read at the first call for it;
  // when it cannot be read, find_first(dos_path) answers each time.
  bool find(const char* dos_path);

  // What find answers, with absence told apart from failure: kUntold (a
  // line on the error stream) when the type of an entry, or the file
  // itself where the directory cannot be read, could not be looked up.
  Presence presence(const char* dos_path);

  // Reads the directory part of dos_path now, if it has not been read;
  // false (the error code set) when it cannot be read, or its read failed
  // part of the way.
  bool read(const char* dos_path);

  // dos::delete_file(dos_path); on success the directory entry it removed
  // leaves the snapshot and its name lands in `entry` (empty otherwise).
  int remove(const char* dos_path, std::string* entry = nullptr);

  // The entry that dos_path resolves to taken out of the snapshot without
  // deleting the file (its deletion is left to later); its name, or empty.
  std::string forget(const char* dos_path);

  // True when the directory of dos_path was read and holds no entry that
  // the name resolves to: a deletion of dos_path would find nothing.
  bool known_absent(const char* dos_path);

  // The name of the entry that dos_path resolves to in the snapshot
  // (exactly, or without regard to letter case), empty when none.
  std::string entry_of(const char* dos_path);

  // A mark on the entry that dos_path resolves to (none when it resolves
  // to none), kept until clear_marks; whether that entry bears one.
  void mark(const char* dos_path);
  bool marked(const char* dos_path);
  void clear_marks();

 private:
  // One name of the directory.  The entries are sorted by their names in
  // capitals, then by the names themselves, so that the names that one
  // DOS name could resolve to stand together, in order.
  struct Entry {
    std::string name;
    std::string capitals;      // the name in capitals: the sort and the search
    signed char regular = -1;  // -1 not yet known, 0 no, 1 a file
    bool gone = false;         // deleted or forgotten since the read
    unsigned mark = 0;         // marked while equal to marks_
  };
  bool load(const std::string& dir);
  // The directory part and the last component of a DOS path.
  static void split(const char* dos_path, std::string_view& dir, std::string_view& name);
  Entry* resolve(std::string_view name);
  // The entry that dos_path resolves to (nullptr when none) in `entry`;
  // false when its directory cannot be read.
  bool look_up(const char* dos_path, Entry*& entry);

  bool loaded_ = false;
  bool usable_ = false;               // the directory resolved and could be read
  std::string dir_;                   // DOS directory part read
  std::vector<Entry> entries_;        // in the order above
  std::vector<std::uint64_t> heads_;  // the first eight bytes of each one's capitals, as a number
  // The path looked up last and its entry, while no entry has left since
  // (a sweep asks several questions of each name in a row).
  std::string last_path_;
  Entry* last_entry_ = nullptr;
  bool last_valid_ = false;
  unsigned marks_ = 1;  // the mark that counts now: every older one is cleared
};

}  // namespace dos
