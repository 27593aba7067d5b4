#include "app/validation.h"

#include <cstring>
#include <string_view>

#include "app/key_scan.h"
#include "app/notices.h"
#include "app/pass_error.h"
#include "app/run_summary.h"
#include "app/schema.h"
#include "engine/db.h"
#include "engine/key_lookup.h"
#include "platform/dos.h"

namespace app {

namespace {

// A name is a user when the users table holds it (letter case aside).  Only
// whether it does counts: no users record is read, and the look-up moves
// neither the users table's currency nor the key page cache.
bool is_user(const unsigned char* name) { return db_key_holds(A_USERS, kKeyName, name) == DB_OK; }

// A text field as the console shows it: up to its first NUL.
std::string_view field(const unsigned char* rec, int off, int width) {
  return std::string_view(reinterpret_cast<const char*>(rec + off), text_length(rec, off, width));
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
  KeyScan scan(C1_GROUPS, kKeyHost, group_rec, kHost, kHostWidth);
  DbStatus st = scan.first();
  while (st == DB_OK) {
    if (group_rec[kHost] == 0 || is_user(group_rec + kHost)) {
      st = scan.next();
      continue;
    }
    dos::out_parts({field(group_rec, kHost, kHostWidth), " removed as Host of Group ",
                    field(group_rec, kGroup, kGroupWidth), "\n"});
    // The group's new, empty key entry stands before every non-empty host:
    // a step from it would meet the hosts before this one again, which are
    // users and stay.  The scan goes on from this host's value.
    scan.leaving();
    unsigned char host[kHostWidth];
    std::memcpy(host, group_rec + kHost, sizeof host);
    group_rec[kHost] = 0;
    // A modify that fails would leave the host where the scan resumes.
    if (pass_failed(db_modify(C1_GROUPS, group_rec), "removing", host, 0, kHostWidth)) return;
    ++summary().hosts_removed;
    st = scan.resume();
  }
}

void validate_group_members() {
  using namespace members;
  dos::out("Validating Group Members\n");

  // Members without a group go silently.  A delete leaves no key position;
  // the scan goes on from the deleted member's name (the members passed
  // keep their groups).
  KeyScan scan(C2_GROUPS, kKeyMember, member_rec, kMember, kMemberWidth);
  DbStatus st = scan.first();
  while (st == DB_OK) {
    if (db_find_owner(C1_GROUPS, C2_GROUPS) == DB_OK) {
      st = scan.next();
      continue;
    }
    scan.leaving();
    if (member_failed(db_delete(C2_GROUPS))) return;
    ++summary().members_without_group;
    st = scan.resume();
  }

  // Members who are no longer users leave their group.
  st = scan.first();
  while (st == DB_OK) {
    if (is_user(member_rec + kMember)) {
      st = scan.next();
      continue;
    }
    // A group that cannot be read has no name to tell: the pass ends there
    // rather than tell another group's.
    if (pass_failed(db_fetch_owner(C1_GROUPS, C2_GROUPS, group_rec), "reading the group of",
                    member_rec, kMember, kMemberWidth))
      return;
    dos::out_parts({field(member_rec, kMember, kMemberWidth), " removed as Member of Group ",
                    field(group_rec, groups::kGroup, groups::kGroupWidth), "\n"});
    scan.leaving();
    if (member_failed(db_disconnect(C1_GROUPS, C2_GROUPS))) return;
    if (member_failed(db_delete(C2_GROUPS))) return;
    ++summary().members_removed;
    st = scan.resume();
  }
}

void validate_file_recipients() {
  using namespace recipients;
  dos::out("Validating File Recipients\n");

  // Recipients without a held file go silently, without a notice.
  KeyScan scan(B2_FILES, kKeyDnloader, recipient_rec, kDnloader, kDnloaderWidth);
  DbStatus st = scan.first();
  while (st == DB_OK) {
    if (db_find_owner(B1_FILES, B2_FILES) == DB_OK) {
      st = scan.next();
      continue;
    }
    scan.leaving();
    if (recipient_failed(db_delete(B2_FILES))) return;
    ++summary().recipients_without_file;
    st = scan.resume();
  }

  // Recipients who are no longer users are taken off their file, and the
  // sender is told.
  st = scan.first();
  while (st == DB_OK) {
    if (is_user(recipient_rec + kDnloader)) {
      st = scan.next();
      continue;
    }
    // A file that cannot be read has no name to tell, nor a sender to
    // notify: the pass ends there rather than tell another file's.
    if (pass_failed(db_fetch_owner(B1_FILES, B2_FILES, file_rec), "reading the file of",
                    recipient_rec, kDnloader, kDnloaderWidth))
      return;
    dos::out_parts({field(recipient_rec, kDnloader, kDnloaderWidth),
                    " removed as Recipient of File ",
                    field(file_rec, files::kFile, files::kFileWidth), "\n"});
    write_notice_uploader_first(kNoticeRecipientRemoved);
    scan.leaving();
    if (recipient_failed(db_disconnect(B1_FILES, B2_FILES))) return;
    if (recipient_failed(db_delete(B2_FILES))) return;
    ++summary().recipients_removed;
    st = scan.resume();
  }
}

}  // namespace app
