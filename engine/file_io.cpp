// Transfers at an offset through the platform.
#include "engine/file_io.h"

namespace engine {

// Seeks, moves the bytes in one platform call, and turns a partial transfer into a failure with
// its own error code.
bool read_at(dos::Handle h, std::uint32_t offset, void* buffer, std::size_t count) {
  if (dos::seek_file(h, offset) < 0) return false;
  long got = dos::read_file(h, buffer, count);
  if (got < 0) return false;
  // If 32 bytes are asked for and 20 come, the call fails, though those 20 are already in the
  // buffer.
  if (static_cast<std::size_t>(got) != count) {
    dos::set_last_error(dos::kErrReadFault);
    return false;
  }
  return true;
}

bool write_at(dos::Handle h, std::uint32_t offset, const void* buffer, std::size_t count) {
  if (dos::seek_file(h, offset) < 0) return false;
  long put = dos::write_file(h, buffer, count);
  if (put < 0) return false;
  if (static_cast<std::size_t>(put) != count) {
    dos::set_last_error(dos::kErrWriteFault);
    return false;
  }
  return true;
}

}  // namespace engine
