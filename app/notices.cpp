#include "app/notices.h"

#include <cstring>
#include <utility>
#include <vector>

#include "app/control_db.h"
#include "app/notice_line.h"
#include "app/run_settings.h"
#include "app/run_summary.h"
#include "app/dry_run.h"
#include "platform/dos.h"

namespace app {

namespace {

void notice_unwritten(const std::string& name) {
  char reason[40];
  dos::errf("Cannot write notice to %s: %s\n", name.c_str(),
            system_error_text(dos::last_error(), reason, sizeof reason));
  ++summary().notices_failed;
  raise_exit_status(16);
}

bool g_holding = false;
std::vector<std::string> g_held;  // lines, in the order sent

void append_notice(const std::string& name, const std::string& line) {
  dos::TextAppend file;
  bool written = file.open((settings().db_dir + name).c_str());
  if (written) {
    written = file.write(line);
    file.close();
  }
  if (written) {
    ++summary().notices_written;
    return;
  }
  notice_unwritten(name);
}

void write_notice(std::int16_t code, NoticeOrder order) {
  const dos::Time now = dos::system_time();
  std::string line = notice_line(code, order, settings().run_date, now);
  if (settings().dry_run) note_dry_run_notice(line);
  if (g_holding) {
    g_held.push_back(std::move(line));
    return;
  }
  append_notice(message_file_name(), line);
}

}  // namespace

std::string message_file_name() {
  const char* node = settings().node_id;
  return std::string("VMESSAGE.") + std::string(node, strnlen(node, sizeof settings().node_id - 1));
}

void write_notice_uploader_first(std::int16_t code) {
  write_notice(code, NoticeOrder::UploaderFirst);
}

void write_notice_recipient_first(std::int16_t code) {
  write_notice(code, NoticeOrder::RecipientFirst);
}

void hold_notices(bool hold) { g_holding = hold; }

// The notices of a commit go out in one open of the message file, so that a
// night with many removals syncs it once.  After a line that fails, the
// rest are sent one open each, as notices outside a commit are.
void write_held_notices() {
  if (g_held.empty()) return;  // no message file made for nothing
  const std::string name = message_file_name();
  dos::TextAppend file;
  bool open = file.open((settings().db_dir + name).c_str());
  for (const std::string& line : g_held) {
    if (!open) {
      append_notice(name, line);
    } else if (file.write(line)) {
      ++summary().notices_written;
    } else {
      notice_unwritten(name);
      file.close();
      open = false;
    }
  }
  file.close();
  g_held.clear();
}

void drop_held_notices() { g_held.clear(); }

}  // namespace app
