// Pages of memory: a range faulted in by one call, and buffers taken from
// and given back to the system whole.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <new>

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

// Under the address sanitizer the buffers come from the heap, where it
// watches their bounds: a page holds more than the bytes asked for.
#if defined(__SANITIZE_ADDRESS__)
#define VL_PAGES_FROM_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VL_PAGES_FROM_HEAP 1
#endif
#endif

void* take_pages(std::size_t n) {
#if defined(VL_PAGES_FROM_HEAP)
  return ::operator new(n, std::nothrow);
#else
  void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
#endif
}

void release_pages(void* p, std::size_t n) {
  if (p == nullptr) return;
#if defined(VL_PAGES_FROM_HEAP)
  (void)n;
  ::operator delete(p);
#else
  ::munmap(p, n);
#endif
}

}  // namespace dos
