#include "app/notices.h"

#include <cstring>

#include "app/control_db.h"
#include "app/notice_line.h"
#include "app/run_settings.h"
#include "app/run_summary.h"
#include "app/dry_run.h"
#include "platform/dos.h"

namespace app {

namespace {

void report_unwritten(const std::string& name) {
  char reason[40];
  dos::errf("Cannot write notice to %s: %s\n", name.c_str(),
            system_error_text(dos::last_error(), reason, sizeof reason));
}

void write_notice(std::int16_t code, NoticeOrder order) {
  const std::string name = message_file_name();
  const dos::Time now = dos::system_time();
  const std::string line = notice_line(code, order, settings().run_date, now);
  if (settings().dry_run) note_dry_run_notice(line);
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
  report_unwritten(name);
  ++summary().notices_failed;
  raise_exit_status(16);
}

}  // namespace

std::string message_file_name() {
  const char* node = settings().node_id;
  return std::string("VMESSAGE.") +
         std::string(node, strnlen(node, sizeof settings().node_id - 1));
}

void write_notice_uploader_first(std::int16_t code) {
  write_notice(code, NoticeOrder::UploaderFirst);
}

void write_notice_recipient_first(std::int16_t code) {
  write_notice(code, NoticeOrder::RecipientFirst);
}

}  // namespace app
