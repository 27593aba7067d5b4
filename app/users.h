// The users table and the BBS USERS file: the USERS record as read, the name
// and date conversions, the full rebuild and the incremental freshen.
#pragma once

#include <cstdint>

#include "platform/dos.h"

namespace app {

constexpr int kUsersRecordSize = 400;

// Date number from six characters YYMMDD.
std::int32_t convert_date(const unsigned char* yymmdd);
// 31-byte Name field from the 25-character user_name of a USERS record.
void form_user_name(const unsigned char* user_name, unsigned char* name31);
void pad_user_name(unsigned char* name31);

// 0 rebuilt, 4 the database did not open (or the table could not be
// replaced).  Closes the handle on every path.
int rebuild_users(dos::Handle users_file);
// 0 current, updated or rebuilt; 4 on failure.  force_rebuild hands the
// opened USERS file straight to the rebuild.
int freshen_users(const char* users_path, bool force_rebuild = false);

// Ends an update of the users table that met an engine failure: the
// database closed with the update rolled back, a line saying so, 4.
int users_update_failed(const char* doing);
// The same for a USERS file whose read failed before its end: a table of
// the records before the failure would lack every user after it.
int users_read_failed();
// Ends an update of the users table that a signal stopped: the database
// closed with the update rolled back, 0 (the driver tells of the signal).
int users_update_interrupted();

}  // namespace app
