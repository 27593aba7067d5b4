// Lines for an operator about a DOS path that failed: the host path it
// resolved to, the system's reason, and the setting that maps its drive.
#pragma once

#include <string>

namespace app {

// "host path /srv/bbs/USERS: file not found; drive B: maps through
// VLRESYNC_DRIVE_B=/srv/bbs", or "drive B: has no mapping (VLRESYNC_DRIVE_B
// is not set)".  `code` is the DOS error code of the failure; `host` the
// host path, empty when none was resolved.
std::string describe_failed_path(const char* dos_path, const std::string& host, int code);

}  // namespace app
