#include "app/run_log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace app {

std::string iso_time_now() {
  // The date read again after the time: a reading that straddles midnight
  // takes the time once more, so that date and time are of one moment.
  dos::Date date = dos::system_date();
  dos::Time time = dos::system_time();
  const dos::Date again = dos::system_date();
  if (again.year != date.year || again.month != date.month || again.day != date.day) {
    date = again;
    time = dos::system_time();
  }
  // The zone's offset is the one the local time rules give that moment
  // (taken from a copy, which mktime may move out of a gap in the clock).
  std::tm tm{};
  tm.tm_year = date.year - 1900;
  tm.tm_mon = date.month - 1;
  tm.tm_mday = date.day;
  tm.tm_hour = time.hour;
  tm.tm_min = time.minute;
  tm.tm_sec = time.second;
  tm.tm_isdst = -1;
  std::tm zone = tm;
  if (std::mktime(&zone) == std::time_t(-1)) return "0000-00-00T00:00:00";
  tm.tm_isdst = zone.tm_isdst;
  tm.tm_gmtoff = zone.tm_gmtoff;
  char buf[40];
  if (std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm) == 0) return "0000-00-00T00:00:00";
  return buf;
}

RunLog::~RunLog() {
  if (file_ != nullptr) {
    dos::set_console_tee(nullptr);
    std::fclose(file_);
  }
}

bool RunLog::open(const std::string& path, std::string& error) {
  // Opened as the message file is: a link to an existing file followed,
  // never one to nothing; a FIFO or a device refused at once.
  errno = 0;
  const int fd = dos::open_host_append(path.c_str());
  file_ = fd >= 0 ? ::fdopen(fd, "a") : nullptr;
  if (fd >= 0 && file_ == nullptr) ::close(fd);
  if (file_ == nullptr) {
    error = errno != 0 ? std::strerror(errno) : "cannot open";
    return false;
  }
  dos::set_console_tee(this);
  return true;
}

void RunLog::write_line(const std::string& line) {
  if (file_ == nullptr) return;
  const std::string stamped = iso_time_now() + " " + line + "\n";
  if (std::fwrite(stamped.data(), 1, stamped.size(), file_) != stamped.size() ||
      std::fflush(file_) != 0)
    failed_ = true;
}

void RunLog::text(const char* text, std::size_t length, bool error_stream) {
  std::string& pending = pending_[error_stream ? 1 : 0];
  for (std::size_t i = 0; i < length; ++i) {
    if (text[i] != '\n') {
      pending += text[i];
      continue;
    }
    write_line(pending);
    pending.clear();
  }
}

void RunLog::note(const std::string& text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    write_line(text.substr(start, end - start));
    start = end + 1;
  }
}

bool RunLog::close(int exit_status, const std::string& reason) {
  if (file_ == nullptr) return !failed_;
  dos::set_console_tee(nullptr);
  for (std::string& pending : pending_)
    if (!pending.empty()) write_line(pending);
  std::string end = "vlresync end: exit status " + std::to_string(exit_status);
  if (exit_status != 0) end += ": " + (reason.empty() ? "the run did not complete" : reason);
  write_line(end);
  if (std::fclose(file_) != 0) failed_ = true;
  file_ = nullptr;
  return !failed_;
}

}  // namespace app
