// The journal reader: a journal's version from its magic, the extent of
// its good records (up to the first that is incomplete or does not check:
// the tail of a journal cut by a crash before its sync, behind which no
// file was written) and whether a K record stands among them; then passes
// over those records, each decoded by journal_format.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/journal_format.h"
#include "platform/dos.h"

namespace engine {

class JournalReader {
 public:
  // Over the open journal j, reading records into `buffer` (at least
  // journal::kMaxRecord bytes).
  JournalReader(dos::Handle j, unsigned char* buffer) : handle_(j), buffer_(buffer) {}

  // The magic and the good records' extent: false when a read fails.  A
  // journal without magic (made void by its commit, or cut before its first
  // sync) has version None and no records.
  bool scan();
  journal::Version version() const { return version_; }
  bool committed() const { return committed_; }

  // A pass over the good records from the first: next() gives each in
  // turn (1), 0 after the last, -1 when a read fails.  The payload is read
  // only for records of `payload_kind` (every kind when 0); the others
  // come with none.
  void rewind() { at_ = journal::kMagicSize; }
  int next(journal::Record& r, char payload_kind = 0);

 private:
  dos::Handle handle_;
  unsigned char* buffer_;
  journal::Version version_ = journal::Version::None;
  bool committed_ = false;
  std::uint32_t end_ = 0;  // end of the last good record
  std::uint32_t at_ = 0;
};

}  // namespace engine
