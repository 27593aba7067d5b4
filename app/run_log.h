// The run's log (--log FILE): every console line appended to FILE with an
// ISO 8601 time stamp, between a start line and an end line with the exit
// status.  The file is opened once per run in append mode and closed at
// its end, so that a rotation between runs is safe.
#pragma once

#include <cstdio>
#include <string>

#include "platform/dos.h"

namespace app {

class RunLog : public dos::ConsoleTee {
 public:
  RunLog() = default;
  ~RunLog() override;
  RunLog(const RunLog&) = delete;
  RunLog& operator=(const RunLog&) = delete;

  // Opens FILE (a host path) for appending and installs the log as the
  // console's tee.  False, with the reason in `error`, when it cannot.
  bool open(const std::string& path, std::string& error);
  // Appends lines of its own (the start line, the summary), each stamped.
  void note(const std::string& text);
  // Writes the end line ("vlresync end: exit status 4: the reason"; the
  // reason left out for 0), removes the tee and closes; false when any
  // write to the file failed.
  bool close(int exit_status, const std::string& reason = "");

  void text(const char* text, std::size_t length, bool error_stream) override;

 private:
  void write_line(const std::string& line);

  std::FILE* file_ = nullptr;
  std::string pending_[2];  // a line begun on stdout, stderr
  bool failed_ = false;
};

// "2026-03-14T09:05:00+0100": the local time now, on the environment's clock.
std::string iso_time_now();

}  // namespace app
