// What the fuzz targets share: the sample board, made once per process
// and laid out afresh in a work directory before every run (one file
// replaced by the input when asked), the faked clock standing at the day
// the board was made for, and a fixed walk through the engine's operations
// on whatever dictionary is open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/dos.h"

namespace fuzzing {

// The day and time the sample board is made for, and that the faked clock
// shows.
constexpr dos::Date kToday{2024, 6, 1};
constexpr dos::Time kNow{12, 0, 0, 0};

struct BoardFile {
  std::string path;  // relative to the board, "/" between components
  std::string bytes;
  long mtime;  // seconds since the epoch
};

// The sample board's files, sorted by path: the dictionary, the data and
// key files, the USERS file, the held files.
const std::vector<BoardFile>& sample_files();

// The work directory (absolute), made once; drive B: maps to it, as the
// sample board's settings expect.
const std::string& work_dir();

// Empties the work directory and lays the sample board out in it, the file
// `replaced` (a path of sample_files(), or a new one) holding `bytes`
// instead when replaced is not empty.
void lay_out(const std::string& replaced = std::string(), const std::string& bytes = std::string());

// Standard output and standard error of the programs go nowhere: the
// fuzzer's own report goes to a copy of the error stream.
void quiet_console();

// With the engine open: every record type's first key walked, fetched by
// key, a record stored, modified and deleted, every set walked, connected
// and disconnected, then a flush.  Statuses are ignored; what counts is
// that nothing reads or writes out of bounds.
void exercise_open_engine();

}  // namespace fuzzing
