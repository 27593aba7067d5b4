// The database as the companion tool's check and dump see it: loaded
// without a byte, a time or a file of the board changed, and without a lock
// that needs write access, so that it works on read-only media and files.
// The dictionary is loaded from a private copy; the data and key files are
// read through handles that only read; the rollback journal of an
// interrupted run is read, never finished or deleted (only the engine's own
// open does that).  A journal without its commit record is applied to the
// file bytes in memory, so that they are what the next open leaves on the
// disk; one that holds it tells the held-file deletions and the appends
// that the next open still has to do.  The records are read by the
// engine's own journal reader (journal_reader.h), so that they are exactly
// those its recovery takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/check_snapshot.h"

namespace engine::check {

// The work that the next open of the database does before anything else.
struct PendingWork {
  enum class Journal {
    kNone,         // no journal, or a void one (its commit completed)
    kInterrupted,  // a transaction to roll back
    kCommitted,    // committed; deletions and appends to finish
  };
  Journal journal = Journal::kNone;
  std::string journal_name;                 // as the engine names it
  std::vector<std::string> files_restored;  // files the rollback changes back
  std::vector<std::string> files_removed;   // files the transaction made, which go
  // Host paths of held files still to delete: a committed journal's own,
  // and those that earlier commits could not make (carried by any journal).
  std::vector<std::string> deletions;
  struct Append {
    std::string file;  // a file beside the database
    std::size_t bytes = 0;
    std::size_t lines = 0;
  };
  std::vector<Append> appends;  // what each file does not hold yet

  // The notices (appends) that wait in the board's pending file for a later
  // commit (the next vlresync run): how many, and the files they go to;
  // `kept_damaged` when the file's count of what it delivered does not
  // check (which of them went out cannot be told), with what was wrong.
  std::string kept_name;
  std::uint32_t kept_waiting = 0;
  std::vector<std::string> kept_files;
  bool kept_damaged = false;
  std::string kept_problem;

  bool any() const { return journal != Journal::kNone || kept_waiting > 0; }
};

// load_snapshot's picture of the database in dir, taken read-only as above,
// with the pending work of its journal.  False with a reason (and the DOS
// error in *dos_code) when the dictionary cannot be loaded, or the journal
// exists but cannot be read, or a live task holds it (32, a sharing
// violation: a run is still going).
bool load_snapshot_read_only(const std::string& dir, const std::string& dict, Snapshot& out,
                             PendingWork& pending, std::string& reason, int* dos_code = nullptr);

}  // namespace engine::check
