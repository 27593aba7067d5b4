// Boards for the benchmarks: a scratch directory holding the standard
// dictionary and a BBS USERS file of n generated users, and a guard that
// keeps the program's console lines out of the benchmark's report.
#pragma once

#include <string>

namespace bench {

// n USERS records: names like "JOHN SMITH04711" in random order, level
// 10, level date 250101 and activity date 791231 (the year 2079), so that
// a freshen examines every user.  With unique_names every
// name occurs once; otherwise about one name in every dup_every is the
// name of an earlier record.
std::string users_file_bytes(int n, unsigned seed, bool unique_names = true, int dup_every = 0);

class BenchBoard {
 public:
  // An empty board: dictionary and USERS file, no users table yet.
  BenchBoard(int users, unsigned seed = 1);
  ~BenchBoard();
  BenchBoard(const BenchBoard&) = delete;
  BenchBoard& operator=(const BenchBoard&) = delete;

  // Makes the board's directory the current one (the program works there).
  void enter() const;
  // The users table rebuilt from the USERS file, through the program's own
  // rebuild; false when it failed.
  bool rebuild() const;
  // Time stamps that make the next freshen examine every user: the users
  // table written two days before the USERS file.
  void age_users_table() const;

  const std::string& dir() const { return dir_; }
  int users() const { return users_; }
  // The users table's Name of the user at 0-based USERS position i.
  std::string table_name_of(int i) const;

 private:
  std::string dir_;
  std::string users_bytes_;
  int users_;
};

// A board of n users with its users table built, made at the first call
// for n and kept for the whole run.
const BenchBoard& built_board(int users);

// Standard output goes to /dev/null while one of these lives.
class Quiet {
 public:
  Quiet();
  ~Quiet();
  Quiet(const Quiet&) = delete;
  Quiet& operator=(const Quiet&) = delete;

 private:
  int saved_ = -1;
};

}  // namespace bench
