// The replay floor: the physical I/O that one run of a program made (its
// writes, truncations, syncs, time stamps and unlinks in the run's
// directory, the unlinks over the threads that made them), recorded once with
// strace and replayed against a fresh copy of the board with the bytes that
// the run left, so that the replay leaves the board as the run did.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace replay {

enum class Kind { Open, Close, Write, Append, Truncate, Sync, DataSync, Utime, Unlink };

struct Op {
  int tid = 0;
  Kind kind = Kind::Open;
  int fd = -1;       // the recorded descriptor (Open, Close and the calls on one)
  std::string path;  // absolute
  bool directory = false, create = false, append = false;  // Open
  unsigned long long offset = 0, length = 0;               // Write, Append, Truncate
  std::string bytes;                                       // Write, Append: filled by prepare()
};

// The ops of an strace log (strace -f -y -s 0) that touch `dir` or below it.
std::vector<Op> parse(const std::string& log_path, const std::string& dir);

// The strace command line that records a run for parse().
std::vector<std::string> strace_prefix(const std::string& log_path);

// Fills the bytes of the writes: what `after` (file name in `dir` -> content
// after the run) holds at those places, zeros for files that do not survive;
// `before` gives the sizes that appends start from.
void prepare(std::vector<Op>& ops, const std::string& dir,
             const std::map<std::string, std::string>& before,
             const std::map<std::string, std::string>& after);

// Reads each of `inputs` once, in large blocks.
void read_once(const std::vector<std::string>& inputs);

// Reads `inputs` once in large blocks, then replays the ops; seconds taken.
double run(const std::vector<Op>& ops, const std::vector<std::string>& inputs);

}  // namespace replay
