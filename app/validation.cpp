#include "app/validation.h"

#include "app/notices.h"
#include "app/pass_error.h"
#include "app/run_summary.h"
#include "app/schema.h"
#include "engine/db.h"
#include "platform/dos.h"

namespace app {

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

}  // namespace app
