// prepare_pages: the whole pages of a range faulted in by one call.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "platform/dos.h"

namespace dos {

void prepare_pages(void* p, std::size_t n) {
#if defined(MADV_POPULATE_WRITE)
  static const long page_size = ::sysconf(_SC_PAGESIZE);
  if (page_size <= 0) return;
  const std::uintptr_t page = std::uintptr_t(page_size);
  std::uintptr_t from = reinterpret_cast<std::uintptr_t>(p);
  std::uintptr_t to = from + n;
  if (to < from) return;
  from = (from + page - 1) & ~(page - 1);  // the pages wholly inside
  to &= ~(page - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#else
  (void)p;
  (void)n;
#endif
}

}  // namespace dos
