// Read views: a read-only shared mapping of the start of a file, through
// which reads are copied out of the system's file cache without a system
// call.  The mapping is the file cache itself, so it sees every write made
// through any descriptor at once, as a read would.
//
// A byte of the mapping whose page lies past the end of the file raises
// SIGBUS when touched, and so does a page that the disk cannot deliver.
// Copies stay below the size the file is known to have, but another task
// may shorten the file behind our back: the copy then runs under a SIGBUS
// guard, which abandons it and lets the caller read the ordinary way, with
// the ordinary short count or error.  A SIGBUS raised anywhere else goes to
// the action that was in place before the first view was made.
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <csetjmp>
#include <cstring>

#include "platform/dos_internal.h"

namespace dos::detail {

namespace {

struct sigaction g_previous_bus;
bool g_guard_installed = false;
sigjmp_buf* volatile g_copy_jump = nullptr;  // set only while a copy runs

void on_bus(int sig, siginfo_t* info, void* context) {
  if (sigjmp_buf* jump = g_copy_jump) {
    g_copy_jump = nullptr;
    siglongjmp(*jump, 1);
  }
  // Not ours: the earlier action takes it when the faulting access repeats
  // on return.
  sigaction(SIGBUS, &g_previous_bus, nullptr);
  (void)sig;
  (void)info;
  (void)context;
}

bool install_guard() {
  if (g_guard_installed) return true;
  struct sigaction sa {};
  sa.sa_sigaction = on_bus;
  // NODEFER: the jump out of the handler does not restore the signal mask,
  // so SIGBUS must not be blocked while the handler runs.
  sa.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGBUS, &sa, &g_previous_bus) != 0) return false;
  g_guard_installed = true;
  return true;
}

}  // namespace

bool view_open(int fd, std::size_t limit, ReadView& view) {
  view = ReadView{};
  if (limit == 0 || !install_guard()) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size < 0) return false;
  void* base = ::mmap(nullptr, limit, PROT_READ, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) return false;
  view.base = static_cast<const unsigned char*>(base);
  view.limit = limit;
  view.size = st.st_size;
  return true;
}

void view_close(ReadView& view) {
  if (view.base != nullptr) ::munmap(const_cast<unsigned char*>(view.base), view.limit);
  view = ReadView{};
}

bool view_covers(const ReadView& view, off_t pos, std::size_t count) {
  if (view.base == nullptr || pos < 0) return false;
  const std::size_t at = static_cast<std::size_t>(pos);
  return at <= view.limit && count <= view.limit - at &&
         static_cast<std::size_t>(view.size) >= at + count;
}

bool view_copy(const ReadView& view, off_t pos, void* to, std::size_t count) {
  sigjmp_buf jump;
  if (sigsetjmp(jump, 0) != 0) return false;  // the file was shortened
  g_copy_jump = &jump;
  std::memcpy(to, view.base + pos, count);
  g_copy_jump = nullptr;
  return true;
}

void view_wrote(ReadView& view, off_t end) {
  if (view.base != nullptr && end > view.size) view.size = end;
}

}  // namespace dos::detail
