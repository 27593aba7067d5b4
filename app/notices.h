// The node's message file "VMESSAGE." + node: one line per notice, appended.
// The file is opened for each notice and closed after it; a notice that
// cannot be written is reported on the error stream (the file's host path
// and the reason) and the run goes on.
#pragma once

#include <cstdint>
#include <string>

namespace app {

// The notice codes, as the message file's reader knows them: what a line
// tells, and whom (the first name on the line).
constexpr std::int16_t kNoticeExpiredToRecipient = 6;  // the file sent to them expired
constexpr std::int16_t kNoticeExpiredToSender = 7;     // the same, told to its sender
constexpr std::int16_t kNoticeRecipientRemoved = 8;    // to the sender: a recipient is no user
constexpr std::int16_t kNoticeMissingToRecipient = 9;  // the file sent to them is gone from disk
constexpr std::int16_t kNoticeMissingToSender = 10;    // the same, told to its sender

// "VMESSAGE." followed by settings().node_id, in the current directory.
std::string message_file_name();

// Both take the file's fields from file_rec and the recipient's name from
// recipient_rec, the date from settings().run_date and the time of day at
// the moment of writing; they differ in the order of the two names.
void write_notice_uploader_first(std::int16_t code);
void write_notice_recipient_first(std::int16_t code);

// Held notices: while holding, a notice is formed when it is sent (with
// the time of day of that moment) and handed to the engine, which appends
// it to the message file with the commit of its removal (after a crash past
// that commit, at the next open), so that a notice never tells of a removal
// that a rollback undid and is never lost for one that committed.  A notice
// that the message file does not take (a full disk, a file the run may not
// write) waits in the board, with those after it, and goes out with the
// next commit that appends, before that commit's own, each once.  Notices
// the engine does not take (no database open) are kept here and appended
// by write_held_notices, in order, once their removals have committed.
// write_held_notices is called after each commit: it counts what the
// engine appended and notes what still waits; report_waiting_notices tells
// that on one line at the end of the run (status 16).  drop_held_notices
// forgets the held ones when their removals were rolled back.
void hold_notices(bool hold);
void write_held_notices();
void report_waiting_notices();
void drop_held_notices();

}  // namespace app
