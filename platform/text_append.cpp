// Text append: each line end goes to the file as CR LF.

#include "platform/dos.h"
#include "platform/dos_internal.h"

namespace dos {

TextAppend::~TextAppend() { close(); }

bool TextAppend::open(const char* dos_path) {
  close();
  handle_ = detail::open_append(dos_path);
  return handle_ != kNoHandle;
}

bool TextAppend::write(const char* text, std::size_t length) {
  if (handle_ == kNoHandle) {
    set_last_error(kErrBadHandle);
    return false;
  }
  // Translated into a small buffer, written out whenever it is full.
  char buffer[512];
  std::size_t used = 0;
  auto flush = [&]() {
    bool ok = write_file(handle_, buffer, used) == long(used);
    used = 0;
    return ok;
  };
  for (std::size_t i = 0; i < length; ++i) {
    if (used + 2 > sizeof buffer && !flush()) return false;
    if (text[i] == '\n') buffer[used++] = '\r';
    buffer[used++] = text[i];
  }
  return used == 0 || flush();
}

void TextAppend::close() {
  if (handle_ == kNoHandle) return;
  close_file(handle_);
  handle_ = kNoHandle;
}

}  // namespace dos
