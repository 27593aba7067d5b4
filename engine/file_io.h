// Transfers at an offset of an open file through the platform, for the
// pager and the journal's writer and reader: each all or nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/dos.h"

namespace engine {

// False unless all of count moved; a short read leaves error 30 (read
// fault), a short write 29 (write fault), a failing call its own.
bool read_at(dos::Handle h, std::uint32_t offset, void* buffer, std::size_t count);
bool write_at(dos::Handle h, std::uint32_t offset, const void* buffer, std::size_t count);

// The length of an open file: where its end lies; -1 when the seek fails.
inline long length_of(dos::Handle h) { return dos::seek_file(h, 0, dos::SeekFrom::End); }

}  // namespace engine
