#include "app/sweep.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "app/held_deletions.h"
#include "app/held_file_name.h"
#include "app/interrupt.h"
#include "app/key_scan.h"
#include "app/notices.h"
#include "app/pass_error.h"
#include "app/path_report.h"
#include "app/run_settings.h"
#include "app/run_summary.h"
#include "app/dry_run.h"
#include "app/exit_status.h"
#include "app/schema.h"
#include "engine/db.h"
#include "platform/dir_snapshot.h"
#include "platform/dos.h"
#include "platform/resolved_path.h"

namespace app {

namespace {

int file_name_length() {
  return static_cast<int>(text_length(file_rec, files::kFile, files::kFileWidth));
}
const char* file_name() { return reinterpret_cast<const char*>(file_rec + files::kFile); }
std::string_view file_name_view() {
  return std::string_view(file_name(), static_cast<std::size_t>(file_name_length()));
}

// The held-files directory, read once per sweep: presence tests answer
// from it and the sweep's own deletions keep it in step.  The host path of
// its entries: the directory resolved once.
dos::DirectorySnapshot* g_held_listing = nullptr;
dos::ResolvedDirectory* g_held_host = nullptr;

// A held-files directory that cannot be read, whole or for one of its
// files, is taken for one that cannot be reached: from now on no held file
// counts as missing from it, and the run ends with 4.  A failed listing is
// never taken for an empty one.
void held_directory_unreadable(int code) {
  RunSettings& s = settings();
  if (!s.held_dir_reachable) return;
  s.held_dir_reachable = false;
  std::string shown = s.held_dir;
  if (shown.size() > 1) shown.pop_back();  // the backslash the driver appended
  fail_run(kExitFailed, "the held-files directory " + shown + " cannot be read", true);
  dos::outf(
      "\nHeld files directory %s cannot be read (%s);\n"
      "no held file counts as missing from it in this run.\n",
      shown.c_str(),
      describe_failed_path(shown.c_str(), dos::shown_host_path(shown.c_str()), code).c_str());
}

// The held file of file_rec on disk.  A name that is not a plain file name
// has no path: it is never looked for and never deleted, so it counts as
// not found.
class HeldFile {
 public:
  HeldFile() {
    usable_ = held_file_path(settings().held_dir, file_name(),
                             static_cast<std::size_t>(file_name_length()), path_, sizeof path_);
  }
  // Every file counts as present while the directory cannot be reached,
  // and from the moment a test of it fails.
  bool present() const {
    if (!settings().held_dir_reachable) return true;
    if (!usable_) return false;
    const dos::Presence p = g_held_listing->presence(path_);
    if (p != dos::Presence::kUntold) return p == dos::Presence::kFile;
    held_directory_unreadable(dos::last_error());
    return true;
  }
  // A mark on the directory entry that the name resolves to (none when it
  // resolves to none), and whether that entry bears one.
  void mark() const {
    if (usable_) g_held_listing->mark(path_);
  }
  bool marked() const { return usable_ && g_held_listing->marked(path_); }
  // Deleted once the removal of its record has committed, never before (a
  // crash in between: the next open deletes it); from now on it counts as
  // gone.  The deletion names the host path the file resolves to now, so
  // that a later open from another folder deletes the same file.  One that
  // fails stays pending for the next commit or run, and is reported after
  // the commit.  Counted by its reason for the summary.  False when the
  // list of pending deletions is full and the commit that empties it fails.
  bool remove(DeleteReason reason) const {
    count_deleted_file(reason);
    if (!usable_) return true;
    if (settings().dry_run) {
      delete_held_file(path_, reason);  // noted only
      return true;
    }
    // Nothing on disk to delete: no deletion waits for the commit (each
    // would search the whole directory for the name in vain).
    if (settings().held_dir_reachable && g_held_listing->known_absent(path_)) return true;
    // The deletion names the entry as the directory holds it: a name in
    // other letter case would have each deletion search the whole
    // directory for it.
    char target[kMaxHeldPath + 1];
    const std::string entry = g_held_listing->entry_of(path_);
    const bool listed = !entry.empty() && held_file_path(settings().held_dir, entry.data(),
                                                         entry.size(), target, sizeof target);
    if (!listed) std::memcpy(target, path_, sizeof target);
    // A directory that cannot be reached holds nothing to delete (the run
    // has said so, and ends with 4).
    if (!settings().held_dir_reachable) return true;
    // An entry that the listing holds stands under its name (no other task
    // changes the directory meanwhile): joined to the directory resolved.
    std::string host;
    if (!(listed ? g_held_host->resolve_entry(target, host)
                 : dos::resolved_host_path(target, host))) {
      const int code = dos::last_error();
      // No directory there: no file to delete either.
      if (code == dos::kErrPathNotFound || code == dos::kErrFileNotFound) return true;
      ++summary().files_not_deleted;
      dos::out_parts({"File ", file_name_view(), " could not be deleted from disk.\n"});
      dos::errf("vlresync: held file %s not deleted: %s\n", dos::shown_host_path(target).c_str(),
                dos::error_reason(code));
      fail_run(kExitFailed, "a held file could not be deleted from disk", true);
      g_held_listing->forget(path_);
      return true;
    }
    if (db_delete_after_commit(host.c_str()) != DB_OK) {
      if (db_flush() != DB_OK) return false;
      write_held_notices();  // their removals have committed
      report_undeleted_held_files();
      if (db_delete_after_commit(host.c_str()) != DB_OK) return false;
    }
    g_held_listing->forget(path_);
    return true;
  }

 private:
  char path_[kMaxHeldPath + 1];
  bool usable_;
};

bool expired() { return get_u32(file_rec, files::kExpires) < settings().today; }

bool file_failed(DbStatus status, const char* doing) {
  return pass_failed(status, doing, file_rec, files::kFile, files::kFileWidth);
}
bool recipient_failed(DbStatus status) {
  return pass_failed(status, "removing", recipient_rec, recipients::kDnloader,
                     recipients::kDnloaderWidth);
}

// Tells and removes every recipient of the current file, each time the
// file's first member.  False when one could not be read or removed: the
// file then keeps its record and its held file for the next run.
bool remove_recipients(bool is_expired) {
  using namespace recipients;
  DbStatus st;
  while ((st = db_fetch_member_first(B1_FILES, B2_FILES, recipient_rec)) == DB_OK) {
    dos::out_parts({"   Recipient ",
                    std::string_view(reinterpret_cast<const char*>(recipient_rec + kDnloader),
                                     text_length(recipient_rec, kDnloader, kDnloaderWidth)),
                    " will not receive the file.\n"});
    if (is_expired) {
      write_notice_recipient_first(kNoticeExpiredToRecipient);
      write_notice_uploader_first(kNoticeExpiredToSender);
    } else {
      write_notice_recipient_first(kNoticeMissingToRecipient);
      write_notice_uploader_first(kNoticeMissingToSender);
    }
    if (recipient_failed(db_disconnect(B1_FILES, B2_FILES))) return false;
    if (recipient_failed(db_delete(B2_FILES))) return false;
  }
  return !file_failed(st == DB_NOT_FOUND ? DB_OK : st, "reading the recipients of");
}

// First scan: files that expired or are gone from disk.  False when the
// sweep ends early.  After a removal the scan goes on from the removed
// file's name: the files passed are neither expired nor missing, and stay
// so unless the deleted held file was the one that a passed file's name
// found on disk (names that differ in letter case or trailing dots); then
// the scan starts again from the first file, as each removal once did.
bool sweep_expired_or_missing() {
  KeyScan scan(B1_FILES, kKeyFile, file_rec, files::kFile, files::kFileWidth);
  // The entries that passed files found bear a mark in the listing.
  g_held_listing->clear_marks();
  DbStatus st = scan.first();
  while (st == DB_OK) {
    if (interrupted() != 0) return false;
    const HeldFile held;
    const bool is_expired = expired();
    if (!is_expired && held.present()) {
      held.mark();
      st = scan.next();
      continue;
    }
    dos::out_parts({"File ", file_name_view(),
                    is_expired ? " deleted due to expiration date.\n"
                               : " deleted due to not found on disk.\n"});
    if (!remove_recipients(is_expired)) return false;
    // Whether the entry the deletion takes away is one that a passed file
    // found (none goes in the dry run, which only notes it).  The record
    // goes first: a held file is never deleted while its record stays.
    const bool removes_found = !settings().dry_run && held.marked();
    scan.leaving();
    if (file_failed(db_delete(B1_FILES), "removing")) return false;
    if (file_failed(held.remove(is_expired ? DeleteReason::Expired : DeleteReason::NotOnDisk)
                        ? DB_OK
                        : DB_IO_ERROR,
                    "removing"))
      return false;
    if (removes_found) {
      g_held_listing->clear_marks();
      st = scan.first();
    } else {
      st = scan.resume();
    }
  }
  return true;
}

// Second scan: files without a recipient.  Only "no member" counts as
// none; a failing read of the members ends the sweep rather than delete a
// file that may still have recipients.  The files passed keep their
// recipients, so the scan goes on from a removed file's name.
void sweep_without_recipients() {
  KeyScan scan(B1_FILES, kKeyFile, file_rec, files::kFile, files::kFileWidth);
  DbStatus st = scan.first();
  while (st == DB_OK) {
    if (interrupted() != 0) return;
    const HeldFile held;
    const DbStatus member = db_fetch_member_first(B1_FILES, B2_FILES, recipient_rec);
    if (member == DB_OK) {
      st = scan.next();
      continue;
    }
    if (member != DB_NOT_FOUND) {
      file_failed(member, "reading the recipients of");
      return;
    }
    dos::out_parts({"File ", file_name_view(), " deleted due to no more recipients.\n"});
    scan.leaving();
    if (file_failed(db_delete(B1_FILES), "removing")) return;
    if (file_failed(held.remove(DeleteReason::NoRecipients) ? DB_OK : DB_IO_ERROR, "removing"))
      return;
    st = scan.resume();
  }
}

}  // namespace

void sweep_held_files() {
  dos::out("Checking for Expired or Missing Files\n");
  dos::DirectorySnapshot held_dir;
  dos::ResolvedDirectory held_host;
  g_held_listing = &held_dir;
  g_held_host = &held_host;
  // A directory that is not there holds no file; one whose read fails
  // may hold any.
  if (settings().held_dir_reachable && !held_dir.read(settings().held_dir) &&
      !dos::is_absence(dos::last_error())) {
    const int code = dos::last_error();
    dos::report_file_error("read the directory", settings().held_dir, code);
    held_directory_unreadable(code);
  }
  if (sweep_expired_or_missing()) sweep_without_recipients();
  g_held_listing = nullptr;
  g_held_host = nullptr;
}

}  // namespace app
