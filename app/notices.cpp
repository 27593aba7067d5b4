#include "app/notices.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "app/control_db.h"
#include "app/exit_status.h"
#include "app/notice_line.h"
#include "app/run_settings.h"
#include "app/run_summary.h"
#include "app/dry_run.h"
#include "platform/dos.h"

namespace app {

namespace {

// The message file as an operator finds it: its host path.
std::string shown_name(const std::string& name) {
  return dos::shown_host_path((settings().db_dir + name).c_str());
}

void notice_unwritten(const std::string& name) {
  const int code = dos::last_error();
  dos::errf("Cannot write notice to %s: %s\n", shown_name(name).c_str(), dos::error_reason(code));
  ++summary().notices_failed;
  fail_run(kExitOutputFailed, "a notice could not be written to " + name, true);
}

// What the last commit left waiting in the board: the engine keeps the
// notices that the message file did not take and appends them, before its
// own, with the next commit that appends (the next run's).
unsigned g_waiting = 0;
int g_waiting_error = 0;
std::string g_waiting_file;

bool g_holding = false;
// Lines in the order sent: the first `g_committed` were handed to the
// engine, which appends them to the message file at the commit (and after
// a crash past the commit, at the next open).  Once one line does not fit,
// the rest of the commit's lines are kept here and written after the
// commit, in order.
std::size_t g_committed = 0;
std::vector<std::string> g_held_lines;
bool g_engine_full = false;

// The line as the message file takes it: each line end as CR LF.
std::string dos_text(const std::string& line) {
  std::string out;
  out.reserve(line.size() + 2);
  std::size_t from = 0;
  for (std::size_t end; (end = line.find('\n', from)) != std::string::npos; from = end + 1) {
    out.append(line, from, end - from);
    out.append("\r\n", 2);
  }
  out.append(line, from, std::string::npos);
  return out;
}

bool hand_to_engine(const std::string& line) {
  if (g_engine_full) return false;
  const std::string bytes = dos_text(line);
  if (db_append_after_commit(message_file_name().c_str(), bytes.data(), bytes.size()) == DB_OK)
    return true;
  g_engine_full = true;
  return false;
}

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
    // A line the engine took is only counted later: its text is not kept.
    if (hand_to_engine(line))
      ++g_committed;
    else
      g_held_lines.push_back(std::move(line));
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

// While holding, the commits also deliver the notices that earlier runs
// could not, before their own, even when they have none.
void hold_notices(bool hold) {
  g_holding = hold;
  if (hold) db_deliver_waiting_appends();
}

// The lines the engine appended at the commit are counted, with those of
// earlier runs that it appended first; those it could not append wait in
// the board, told once at the end of the run.  The others go out in one
// open of the message file.  After a line that fails, the rest are sent one
// open each, as notices outside a commit are.
void write_held_notices() {
  g_engine_full = false;
  g_committed = 0;
  summary().notices_written += static_cast<int>(db_appends_delivered());
  g_waiting = db_appends_waiting();
  g_waiting_error = db_after_commit_error();
  g_waiting_file = db_appends_failed_file();
  if (g_held_lines.empty()) return;  // no message file made for nothing
  const std::string name = message_file_name();
  dos::TextAppend file;
  bool open = false;
  bool tried = false;
  for (const std::string& line : g_held_lines) {
    if (!tried) {
      open = file.open((settings().db_dir + name).c_str());
      tried = true;
    }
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
  g_held_lines.clear();
}

void report_waiting_notices() {
  if (g_waiting == 0) return;
  const std::string name = g_waiting_file.empty() ? message_file_name() : g_waiting_file;
  dos::errf("Cannot write notices to %s: %s; %u notice%s kept in the board for the next run\n",
            shown_name(name).c_str(), dos::error_reason(g_waiting_error), g_waiting,
            g_waiting == 1 ? " is" : "s are");
  summary().notices_failed += static_cast<int>(g_waiting);
  fail_run(kExitOutputFailed,
           std::to_string(g_waiting) + " notice" + (g_waiting == 1 ? "" : "s") +
               " could not be written to " + name + " and wait in the board",
           true);
  g_waiting = 0;
}

void drop_held_notices() {
  g_committed = 0;
  g_held_lines.clear();
  g_engine_full = false;
}

}  // namespace app
