// The restarting scans (see literal_passes.h).
#include "tests/support/literal_passes.h"

#include <cstdint>

#include "app/held_file_name.h"
#include "app/notices.h"
#include "app/pass_error.h"
#include "app/run_settings.h"
#include "app/run_summary.h"
#include "app/dry_run.h"
#include "app/schema.h"
#include "engine/db.h"
#include "platform/dos.h"

namespace testing_support::literal {

using namespace app;

namespace {

// A name is a user when the users table holds it (letter case aside).  The
// found record lands in users_rec and is not used.
bool is_user(const unsigned char* name) {
  return db_fetch_key(A_USERS, kKeyName, users_rec, name) == DB_OK;
}

int shown(const unsigned char* rec, int off, int width) {
  return static_cast<int>(text_length(rec, off, width));
}
const char* chars(const unsigned char* rec, int off) {
  return reinterpret_cast<const char*>(rec + off);
}

bool member_failed(DbStatus status) {
  return pass_failed(status, "removing", member_rec, members::kMember, members::kMemberWidth);
}
bool recipient_failed(DbStatus status) {
  return pass_failed(status, "removing", recipient_rec, recipients::kDnloader,
                     recipients::kDnloaderWidth);
}

}  // namespace

void validate_group_hosts() {
  using namespace groups;
  dos::out("Validating Group Hosts\n");
  for (DbStatus st = db_fetch_first(C1_GROUPS, kKeyHost, group_rec); st == DB_OK;
       st = db_fetch_next(C1_GROUPS, kKeyHost, group_rec)) {
    if (group_rec[kHost] == 0) continue;
    if (is_user(group_rec + kHost)) continue;
    dos::outf("%.*s removed as Host of Group %.*s\n", shown(group_rec, kHost, kHostWidth),
              chars(group_rec, kHost), shown(group_rec, kGroup, kGroupWidth),
              chars(group_rec, kGroup));
    // The group's new, empty key entry stands before every non-empty host,
    // so the next step meets the remaining hosts again.
    group_rec[kHost] = 0;
    db_modify(C1_GROUPS, group_rec);
    ++summary().hosts_removed;
  }
}

void validate_group_members() {
  using namespace members;
  dos::out("Validating Group Members\n");

  // Members without a group go silently.  A delete leaves no key position,
  // so each one restarts the scan.
  DbStatus st = db_fetch_first(C2_GROUPS, kKeyMember, member_rec);
  while (st == DB_OK) {
    if (db_fetch_owner(C1_GROUPS, C2_GROUPS, group_rec) == DB_OK) {
      st = db_fetch_next(C2_GROUPS, kKeyMember, member_rec);
      continue;
    }
    if (member_failed(db_delete(C2_GROUPS))) return;
    ++summary().members_without_group;
    st = db_fetch_first(C2_GROUPS, kKeyMember, member_rec);
  }

  // Members who are no longer users leave their group.
  st = db_fetch_first(C2_GROUPS, kKeyMember, member_rec);
  while (st == DB_OK) {
    if (is_user(member_rec + kMember)) {
      st = db_fetch_next(C2_GROUPS, kKeyMember, member_rec);
      continue;
    }
    db_fetch_owner(C1_GROUPS, C2_GROUPS, group_rec);
    dos::outf("%.*s removed as Member of Group %.*s\n", shown(member_rec, kMember, kMemberWidth),
              chars(member_rec, kMember), shown(group_rec, groups::kGroup, groups::kGroupWidth),
              chars(group_rec, groups::kGroup));
    if (member_failed(db_disconnect(C1_GROUPS, C2_GROUPS))) return;
    if (member_failed(db_delete(C2_GROUPS))) return;
    ++summary().members_removed;
    st = db_fetch_first(C2_GROUPS, kKeyMember, member_rec);
  }
}

void validate_file_recipients() {
  using namespace recipients;
  dos::out("Validating File Recipients\n");

  // Recipients without a held file go silently, without a notice.
  DbStatus st = db_fetch_first(B2_FILES, kKeyDnloader, recipient_rec);
  while (st == DB_OK) {
    if (db_fetch_owner(B1_FILES, B2_FILES, file_rec) == DB_OK) {
      st = db_fetch_next(B2_FILES, kKeyDnloader, recipient_rec);
      continue;
    }
    if (recipient_failed(db_delete(B2_FILES))) return;
    ++summary().recipients_without_file;
    st = db_fetch_first(B2_FILES, kKeyDnloader, recipient_rec);
  }

  // Recipients who are no longer users are taken off their file, and the
  // sender is told.
  st = db_fetch_first(B2_FILES, kKeyDnloader, recipient_rec);
  while (st == DB_OK) {
    if (is_user(recipient_rec + kDnloader)) {
      st = db_fetch_next(B2_FILES, kKeyDnloader, recipient_rec);
      continue;
    }
    db_fetch_owner(B1_FILES, B2_FILES, file_rec);
    dos::outf("%.*s removed as Recipient of File %.*s\n",
              shown(recipient_rec, kDnloader, kDnloaderWidth), chars(recipient_rec, kDnloader),
              shown(file_rec, files::kFile, files::kFileWidth), chars(file_rec, files::kFile));
    write_notice_uploader_first(8);
    if (recipient_failed(db_disconnect(B1_FILES, B2_FILES))) return;
    if (recipient_failed(db_delete(B2_FILES))) return;
    ++summary().recipients_removed;
    st = db_fetch_first(B2_FILES, kKeyDnloader, recipient_rec);
  }
}

namespace {

int file_name_length() {
  return static_cast<int>(text_length(file_rec, files::kFile, files::kFileWidth));
}
const char* file_name() { return reinterpret_cast<const char*>(file_rec + files::kFile); }

// The held file of file_rec on disk.  A name that is not a plain file name
// has no path: it is never looked for and never deleted, so it counts as
// not found.
class HeldFile {
 public:
  HeldFile() {
    usable_ = held_file_path(settings().held_dir, file_name(),
                             static_cast<std::size_t>(file_name_length()), path_, sizeof path_);
  }
  // Every file counts as present while the directory cannot be reached.
  bool present() const {
    return !settings().held_dir_reachable || (usable_ && dos::find_first(path_));
  }
  // Not examined: a file that cannot be deleted stays on disk while its
  // record goes.  Counted by its reason for the summary.
  void remove(DeleteReason reason) const {
    count_deleted_file(reason);
    if (usable_) delete_held_file(path_, reason);
  }

 private:
  char path_[kMaxHeldPath + 1];
  bool usable_;
};

bool expired() { return get_u32(file_rec, files::kExpires) < settings().today; }

bool file_failed(DbStatus status, const char* doing) {
  return pass_failed(status, doing, file_rec, files::kFile, files::kFileWidth);
}
bool sweep_recipient_failed(DbStatus status) {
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
    dos::outf("   Recipient %.*s will not receive the file.\n",
              static_cast<int>(text_length(recipient_rec, kDnloader, kDnloaderWidth)),
              reinterpret_cast<const char*>(recipient_rec + kDnloader));
    if (is_expired) {
      write_notice_recipient_first(6);
      write_notice_uploader_first(7);
    } else {
      write_notice_recipient_first(9);
      write_notice_uploader_first(10);
    }
    if (sweep_recipient_failed(db_disconnect(B1_FILES, B2_FILES))) return false;
    if (sweep_recipient_failed(db_delete(B2_FILES))) return false;
  }
  return !file_failed(st == DB_NOT_FOUND ? DB_OK : st, "reading the recipients of");
}

// First scan: files that expired or are gone from disk.  False when the
// sweep ends early.
bool sweep_expired_or_missing() {
  DbStatus st = db_fetch_first(B1_FILES, kKeyFile, file_rec);
  while (st == DB_OK) {
    const HeldFile held;
    const bool is_expired = expired();
    if (!is_expired && held.present()) {
      st = db_fetch_next(B1_FILES, kKeyFile, file_rec);
      continue;
    }
    dos::outf(is_expired ? "File %.*s deleted due to expiration date.\n"
                         : "File %.*s deleted due to not found on disk.\n",
              file_name_length(), file_name());
    if (!remove_recipients(is_expired)) return false;
    held.remove(is_expired ? DeleteReason::Expired : DeleteReason::NotOnDisk);
    if (file_failed(db_delete(B1_FILES), "removing")) return false;
    st = db_fetch_first(B1_FILES, kKeyFile, file_rec);
  }
  return true;
}

// Second scan: files without a recipient.  Only "no member" counts as
// none; a failing read of the members ends the sweep rather than delete a
// file that may still have recipients.
void sweep_without_recipients() {
  DbStatus st = db_fetch_first(B1_FILES, kKeyFile, file_rec);
  while (st == DB_OK) {
    const HeldFile held;
    const DbStatus member = db_fetch_member_first(B1_FILES, B2_FILES, recipient_rec);
    if (member == DB_OK) {
      st = db_fetch_next(B1_FILES, kKeyFile, file_rec);
      continue;
    }
    if (member != DB_NOT_FOUND) {
      file_failed(member, "reading the recipients of");
      return;
    }
    dos::outf("File %.*s deleted due to no more recipients.\n", file_name_length(), file_name());
    held.remove(DeleteReason::NoRecipients);
    if (file_failed(db_delete(B1_FILES), "removing")) return;
    st = db_fetch_first(B1_FILES, kKeyFile, file_rec);
  }
}

}  // namespace

void sweep_held_files() {
  dos::out("Checking for Expired or Missing Files\n");
  if (sweep_expired_or_missing()) sweep_without_recipients();
}

}  // namespace testing_support::literal
