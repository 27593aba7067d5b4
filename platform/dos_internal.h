// What the units of the DOS layer share among themselves and nobody else
// uses: the DOS code of a failed path call and the append open of the text
// writer.
#pragma once

#include <string>

#include "platform/dos.h"

namespace dos::detail {

// DOS code for errno `err` of a call on host path `host`: a missing entry
// whose directory is missing too is "path not found" (3), not 2.
int path_error(int err, const std::string& host);

// Record `err` of a call on `host` as the last error.
void fail_path(int err, const std::string& host);

// Open a file for appending, created (upper-cased) when missing, with the
// shared lock of a compatibility-mode open.  Counted as an Open by the fault
// seam.  kNoHandle with the error code set on failure.
Handle open_append(const char* dos_path);

}  // namespace dos::detail
