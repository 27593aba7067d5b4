// Running the program, and its routines, the way a batch job would see them.
//
//   RunResult r = run_vlresync(dir.path(), {"1"}, {{"VLRESYNC_DRIVE_U", u}});
//   EXPECT_EQ(r.status, 0);  EXPECT_EQ(r.out, "...");  EXPECT_EQ(r.err, "");
//
//   Console c = capture_console([&] { rc = app::open_control_db(0x40); });
//
//   HeldFile lock(dir.path(), "VL01CDB.DBD", dos::kReadWrite,
//                 dos::kShareDenyReadWrite);   // held until lock.release()
//
// run_program starts a program in a directory with our environment plus the
// given variables (set over ours), stdin from /dev/null, and waits for it;
// the programs of this build run on a faked clock whose waits pass at once
// (VL_TEST_FAKE_CLOCK=1; give it as "" to run on the real one);
// stdout and stderr are collected whole.  run_vlresync is the same for the
// vlresync binary of this build (tests get its path as VLRESYNC_BIN).
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/dos.h"

namespace testing_support {

using EnvVars = std::vector<std::pair<std::string, std::string>>;

struct RunResult {
  int status = -1;  // exit status; 128 + signal when killed; -1 not started
  std::string out;
  std::string err;
};

// The blank-separated words of a command line.
std::vector<std::string> split_args(const std::string& line);

// Killed (status 128 + SIGKILL) when it runs longer than timeout_ms.
RunResult run_program(const std::string& program, const std::string& dir,
                      const std::vector<std::string>& args, const EnvVars& env = {},
                      int timeout_ms = 120000);

#ifdef VLRESYNC_BIN
inline RunResult run_vlresync(const std::string& dir, const std::vector<std::string>& args,
                              const EnvVars& env = {}) {
  return run_program(VLRESYNC_BIN, dir, args, env);
}
#endif

#ifdef VLCDB_BIN
// vlcdb with the blank-separated arguments of `args`, run in dir.
inline RunResult run_vlcdb_in(const std::string& dir, const std::string& args) {
  return run_program(VLCDB_BIN, dir, split_args(args));
}
inline RunResult run_vlcdb(const std::string& args) {
  return run_program(VLCDB_BIN, ".", split_args(args));
}
#endif

// What an in-process call wrote to file descriptors 1 and 2.
struct Console {
  std::string out;
  std::string err;
};
Console capture_console(const std::function<void()>& fn);

// A file held open by another process through the DOS layer: the child
// opens dos_path (relative to dir) with dos::open_shared(access, share) and
// keeps it open until release(), the destructor, or hold_ms milliseconds
// after the open when hold_ms >= 0.  The constructor returns once the open
// has been made.
class HeldFile {
 public:
  HeldFile(const std::string& dir, const std::string& dos_path, int access, unsigned share,
           int hold_ms = -1);
  // The same with the child's open given: `open` runs in the child, in dir,
  // and its handle is held.
  HeldFile(const std::string& dir, const std::function<dos::Handle()>& open, int hold_ms = -1);
  ~HeldFile();
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

  // 0 when the child got the file, else the DOS error code of its open.
  int error() const { return error_; }
  // Close the file and wait for the child to end.
  void release();

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int error_ = -1;
};

}  // namespace testing_support
