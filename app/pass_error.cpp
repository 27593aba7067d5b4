/*
 * Turns a failing engine status into one console line and a true result, on which the calling pass
 * stops.
 */
#include "app/pass_error.h"

#include "app/schema.h"
#include "platform/dos.h"

namespace app {

bool pass_failed(DbStatus status, const char* doing, const unsigned char* rec, int off, int width) {
  if (status == DB_OK) return false;
  // The precision bounds the name, since a field filled to its width has no NUL.
  dos::outf("Database error %d while %s %.*s; ending this pass.\n", status, doing,
            static_cast<int>(text_length(rec, off, width)),
            reinterpret_cast<const char*>(rec + off));
  return true;
}

}  // namespace app
