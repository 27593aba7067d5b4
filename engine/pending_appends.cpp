#include "engine/pending_appends.h"

#include <algorithm>
#include <cstring>

#include "engine/file_io.h"
#include "engine/layout.h"
#include "engine/journal_format.h"

namespace engine {

namespace {

constexpr unsigned char kMagic[8] = {'V', 'L', 'P', 'E', 'N', 'D', '0', '1'};
constexpr char kSuffix[] = "APND.PND";
// The scratch: a window over the pending file at its start, then the
// appends gathered for one write to a target, then a window over a target
// file (what a look for an append, or for what a failed write left, reads).
constexpr std::size_t kRecordRoom = kPendingRecordHead + kPendingRecordMax + kPendingSumSize;
constexpr std::size_t kReadWindow = 64u << 10;
constexpr std::size_t kGatherAt = kReadWindow;
constexpr std::size_t kWindowAt = kGatherAt + kPendingGather;
constexpr std::size_t kWindowSize = kPendingScratch - kWindowAt;
static_assert(kRecordRoom <= kReadWindow && kPendingRecordMax <= kPendingGather);
static_assert(kWindowSize >= kPendingGather && kWindowSize > 2 * kPendingRecordMax);

// A write at the handle's position (the end, for an append handle): all or
// nothing, a short one leaving error 29 (write fault).
bool write_all(dos::Handle h, const void* buffer, std::size_t count) {
  const long put = dos::write_file(h, buffer, count);
  if (put < 0) return false;
  if (static_cast<std::size_t>(put) != count) {
    dos::set_last_error(dos::kErrWriteFault);
    return false;
  }
  return true;
}

// The file cut to `length` (through a handle that may cut, which an
// append handle is not), synced.
bool cut_to(const char* path, std::uint32_t length) {
  const dos::Handle w = dos::open_file(path, dos::kReadWrite);
  if (w == dos::kNoHandle) return false;
  const bool ok = dos::truncate_file(w, length) == 0 && dos::sync_file(w) == 0;
  dos::close_file(w);
  return ok;
}

void put_header(unsigned char* r, std::uint32_t delivered) {
  std::memcpy(r, kMagic, sizeof kMagic);
  put32(r + 8, delivered);
  put32(r + 12, journal_record_sum(r, 12));
}

// One record's head and checksum laid around `count` bytes already at
// r + kPendingRecordHead.
std::size_t seal_record(unsigned char* r, const char* name, std::size_t count) {
  std::memset(r, 0, kPendingRecordHead);
  std::memcpy(r, name, strnlen(name, kPendingNameSize));
  put16(r + 12, static_cast<std::uint16_t>(count));
  put32(r + kPendingRecordHead + count, journal_record_sum(r, kPendingRecordHead + count));
  return kPendingRecordHead + count + kPendingSumSize;
}

}  // namespace

bool pending_appends_name(const char* prefix, char* out, std::size_t size) {
  const std::size_t plen = strnlen(prefix, 5);
  if (plen > 4 || plen + sizeof kSuffix > size) return false;
  std::memcpy(out, prefix, plen);
  std::memcpy(out + plen, kSuffix, sizeof kSuffix);
  return true;
}

bool PendingAppends::bind(const char* directory, const char* prefix, unsigned char* scratch) {
  const std::size_t dlen = std::strlen(directory);
  const std::size_t plen = std::strlen(prefix);
  if (dlen >= sizeof directory_ || plen >= sizeof prefix_) return false;
  std::memcpy(directory_, directory, dlen + 1);
  std::memcpy(prefix_, prefix, plen + 1);
  scratch_ = scratch;
  return pending_appends_name(prefix, name_, sizeof name_) && path_of(name_, path_);
}

bool PendingAppends::path_of(const char* name, char* out) const {
  const std::size_t dlen = std::strlen(directory_);
  const std::size_t nlen = strnlen(name, kPendingNameSize);
  if (dlen + nlen >= sizeof path_) return false;
  std::memcpy(out, directory_, dlen);
  std::memcpy(out + dlen, name, nlen);
  out[dlen + nlen] = '\0';
  return true;
}

// Letters, digits and . _ $ - only, no "..", not starting with the prefix.
bool PendingAppends::target_ok(const char* name, std::size_t length) const {
  const std::size_t n = strnlen(name, length);
  if (n == 0 || n > kPendingNameSize) return false;
  const std::size_t plen = std::strlen(prefix_);
  if (plen > 0 && n >= plen && std::memcmp(name, prefix_, plen) == 0) return false;
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    const bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                       c == '.' || c == '_' || c == '$' || c == '-';
    if (!plain) return false;
  }
  for (std::size_t i = 0; i + 1 < n; ++i)
    if (name[i] == '.' && name[i + 1] == '.') return false;
  return true;
}

// A target among the state's distinct ones of the records not delivered.
void PendingAppends::note_target(State& s, const char* name) {
  for (int t = 0; t < s.target_count; ++t)
    if (std::strncmp(s.targets[t].name, name, kPendingNameSize) == 0) return;
  if (s.target_count < kPendingTargetMax)
    std::memcpy(s.targets[s.target_count++].name, name, kPendingNameSize);
  else
    s.targets_over = true;
}

// A window over the pending file open as `h` (`size` bytes long, -1 when
// its length cannot be told) at the scratch's start: its bytes
// [base, base + len).
struct PendingAppends::Window {
  explicit Window(dos::Handle file) : h(file), size(length_of(file)) {}
  dos::Handle h;
  long size;
  std::uint32_t base = 0;
  std::size_t len = 0;
};

// The pending file's bytes [at, at + n) (which lie within its size): where
// they stand in the window, read anew from `at` on (as much as the window
// holds) when they are not all there; nullptr when the read fails or comes
// short of them.
const unsigned char* PendingAppends::window_at(Window& w, std::uint32_t at, std::size_t n) const {
  if (at >= w.base && std::uint64_t(at - w.base) + n <= w.len) return scratch_ + (at - w.base);
  w.base = at;
  w.len = 0;
  const auto want =
      static_cast<std::size_t>(std::min<std::uint64_t>(kReadWindow, std::uint64_t(w.size) - at));
  if (dos::seek_file(w.h, at) < 0) return nullptr;
  const long got = dos::read_file(w.h, scratch_, want);
  if (got < 0) return nullptr;
  w.len = static_cast<std::size_t>(got);
  if (w.len < n) {
    dos::set_last_error(dos::kErrReadFault);
    return nullptr;
  }
  return scratch_;
}

// The record at `at` of the pending file, in the window (`record`): 1 with
// its byte count and `at` moved past it, 0 when no sound record stands
// there (the end of the records), -1 when a read fails.
int PendingAppends::read_record(Window& w, std::uint32_t& at, const unsigned char*& record,
                                std::size_t& count) const {
  if (std::uint64_t(at) + kPendingRecordHead + kPendingSumSize > std::uint64_t(w.size)) return 0;
  const unsigned char* r = window_at(w, at, kPendingRecordHead);
  if (r == nullptr) return -1;
  count = get16(r + 12);
  if (count == 0 || count > kPendingRecordMax || get16(r + 14) != 0 ||
      !target_ok(reinterpret_cast<const char*>(r), kPendingNameSize) ||
      std::uint64_t(at) + kPendingRecordHead + count + kPendingSumSize > std::uint64_t(w.size))
    return 0;
  r = window_at(w, at, kPendingRecordHead + count + kPendingSumSize);
  if (r == nullptr) return -1;
  if (get32(r + kPendingRecordHead + count) != journal_record_sum(r, kPendingRecordHead + count))
    return 0;
  record = r;
  at += static_cast<std::uint32_t>(kPendingRecordHead + count + kPendingSumSize);
  return 1;
}

bool PendingAppends::scan(State& s) const {
  s = State{};
  if (!dos::find_first(path_)) return dos::is_absence(dos::last_error());
  const dos::Handle h = dos::open_file(path_, dos::kReadOnly);
  if (h == dos::kNoHandle) return false;
  s.exists = true;
  Window w(h);
  bool ok = w.size >= 0;
  if (ok && w.size >= long(kPendingHeadSize)) {
    const unsigned char* r = window_at(w, 0, kPendingHeadSize);
    ok = r != nullptr;
    s.header_sound = ok && std::memcmp(r, kMagic, sizeof kMagic) == 0 &&
                     get32(r + 12) == journal_record_sum(r, 12);
    if (s.header_sound) s.delivered = get32(r + 8);
  }
  std::uint32_t at = kPendingHeadSize;
  while (ok) {
    const unsigned char* r = nullptr;
    std::size_t count = 0;
    const int got = read_record(w, at, r, count);
    ok = got >= 0;
    if (got <= 0) break;
    if (s.records >= s.delivered) note_target(s, reinterpret_cast<const char*>(r));
    ++s.records;
  }
  s.end = at;
  if (s.delivered > s.records) s.header_sound = false;  // counts records it does not hold
  if (!s.header_sound) s.delivered = 0;
  dos::close_file(h);
  return ok;
}

std::size_t PendingAppends::encode(unsigned char* out, const char* name, const void* bytes,
                                   std::size_t count) {
  std::memcpy(out + kPendingRecordHead, bytes, count);
  return seal_record(out, name, count);
}

// The file opened for adding at s.end (made anew with its header when
// missing or unsound).
dos::Handle PendingAppends::open_for_add(const State& s) const {
  const bool anew = !s.exists || !s.header_sound;
  const dos::Handle h = anew ? dos::create_file(path_) : dos::open_file(path_, dos::kReadWrite);
  if (h == dos::kNoHandle) return h;
  bool ok;
  if (anew) {
    unsigned char head[kPendingHeadSize];
    put_header(head, 0);
    ok = write_all(h, head, sizeof head);
  } else {
    // A tail that does not check (what a crash or a failed add left) goes.
    const long size = length_of(h);
    ok = size >= 0 && (std::uint64_t(size) == s.end || dos::truncate_file(h, s.end) == 0) &&
         dos::seek_file(h, s.end) >= 0;
  }
  if (!ok) {
    dos::close_file(h);
    return dos::kNoHandle;
  }
  return h;
}

bool PendingAppends::close_added(dos::Handle h, bool ok, State& s, std::uint32_t records,
                                 std::size_t length) const {
  const bool anew = !s.exists || !s.header_sound;
  ok = ok && dos::sync_file(h) == 0;
  dos::close_file(h);
  ok = ok && (s.exists || dos::sync_directory(directory_[0] ? directory_ : ".") == 0);
  if (!ok) return false;
  if (anew) {
    s = State{};
    s.exists = s.header_sound = true;
    s.end = kPendingHeadSize;
  }
  s.records += records;
  s.end += static_cast<std::uint32_t>(length);
  return true;
}

bool PendingAppends::add_encoded(State& s, const unsigned char* records, std::size_t length,
                                 std::uint32_t count) const {
  if (count == 0) return true;
  const dos::Handle h = open_for_add(s);
  if (h == dos::kNoHandle) return false;
  return close_added(h, write_all(h, records, length), s, count, length);
}

bool PendingAppends::add(State& s, const char* const* names, const unsigned char* const* bytes,
                         const std::size_t* lengths, std::size_t count) const {
  if (count == 0) return true;
  const dos::Handle h = open_for_add(s);
  if (h == dos::kNoHandle) return false;
  unsigned char* buf = scratch_;
  std::size_t used = 0;
  std::size_t length = 0;
  bool ok = true;
  for (std::size_t i = 0; ok && i < count; ++i) {
    if (lengths[i] == 0 || lengths[i] > kPendingRecordMax ||
        !target_ok(names[i], kPendingNameSize + 1)) {
      dos::set_last_error(dos::kErrInvalidData);
      ok = false;
      break;
    }
    if (used + kRecordRoom > kPendingScratch) {
      ok = write_all(h, buf, used);
      used = 0;
    }
    const std::size_t n = encode(buf + used, names[i], bytes[i], lengths[i]);
    used += n;
    length += n;
  }
  ok = ok && (used == 0 || write_all(h, buf, used));
  return close_added(h, ok, s, static_cast<std::uint32_t>(count), length);
}

// The target file that a batch's appends go to now, the cursors of those
// it left (so that a file's appends follow one another when the batch
// comes back to it), and what it made and wrote.
struct PendingAppends::Target {
  Cursor cursor;
  char path[128] = {};
  dos::Handle handle = dos::kNoHandle;
  bool made = false;   // the open made the file
  bool wrote = false;  // written (or cut back) since it was opened
  bool any_made = false;
  Cursor left[kPendingTargetMax];
  int left_count = 0;
  // The file's length, when known: the end of the last append written or
  // gathered (the appends gathered, `used` bytes in the scratch, end there).
  bool end_known = false;
  std::uint32_t end = 0;
  std::size_t used = 0;
  int gathered = 0;
  std::uint16_t lengths[kPendingGatherMax] = {};
};

void PendingAppends::close_target(Target& t, Outcome& out) const {
  if (t.handle == dos::kNoHandle) return;
  // A target that does not sync keeps its appends counted as delivered
  // (the system took them); the error is told.
  if (t.wrote && dos::sync_file(t.handle) != 0 && out.error == 0) {
    out.error = dos::last_error();
    std::memcpy(out.failed, t.cursor.name, sizeof out.failed);
  }
  dos::close_file(t.handle);
  t.handle = dos::kNoHandle;
  t.any_made = t.any_made || t.made;
}

// The target `name` open for appending, with its cursor: the one it had when
// the batch left it, else the batch's, else its length now.
bool PendingAppends::switch_target(Target& t, const char* name, const Cursor* cursors,
                                   int cursor_count, Outcome& out) const {
  if (t.handle != dos::kNoHandle) {
    if (std::strncmp(t.cursor.name, name, kPendingNameSize) == 0) return true;
    int m = 0;
    while (m < t.left_count && std::strncmp(t.left[m].name, t.cursor.name, kPendingNameSize) != 0)
      ++m;
    if (m < kPendingTargetMax) {
      t.left[m] = t.cursor;
      if (m == t.left_count) ++t.left_count;
    }
    close_target(t, out);
  }
  if (!path_of(name, t.path)) return false;
  t.made = !dos::find_first(t.path);
  t.wrote = false;
  t.end_known = false;
  t.handle = dos::open_append(t.path);
  if (t.handle == dos::kNoHandle) return false;
  t.cursor = Cursor{};
  std::memcpy(t.cursor.name, name, kPendingNameSize);
  for (int m = 0; m < t.left_count; ++m)
    if (std::strncmp(t.left[m].name, name, kPendingNameSize) == 0) {
      t.cursor.at = t.left[m].at;
      return true;
    }
  for (int c = 0; c < cursor_count; ++c)
    if (std::strncmp(cursors[c].name, name, kPendingNameSize) == 0) {
      t.cursor.at = cursors[c].at;
      return true;
    }
  const long len = length_of(t.handle);
  if (len < 0) return false;
  t.cursor.at = t.end = static_cast<std::uint32_t>(len);
  t.end_known = true;
  return true;
}

// What was delivered written down first (even when the file could not be
// read to its end: the rest then waits, counted or not); a file with
// nothing left to deliver then goes.
bool PendingAppends::write_down(dos::Handle p, std::uint32_t delivered, bool any, bool read_ok,
                                std::uint32_t waiting) const {
  const int code = dos::last_error();
  bool written = true;
  if (any) {
    unsigned char head[kPendingHeadSize];
    put_header(head, delivered);
    written =
        dos::seek_file(p, 0) >= 0 && write_all(p, head, sizeof head) && dos::sync_file(p) == 0;
  }
  dos::close_file(p);
  if (!read_ok) {
    dos::set_last_error(code);
    return false;
  }
  if (!written) return false;
  if (waiting > 0) return true;
  return dos::delete_file(path_) == 0 && dos::sync_directory(directory_[0] ? directory_ : ".") == 0;
}

bool PendingAppends::deliver(std::uint32_t from, const Cursor* cursors, int cursor_count,
                             Outcome& out) const {
  out = Outcome{};
  // Absent: every append delivered; a search that failed tells nothing.
  if (!dos::find_first(path_)) return dos::is_absence(dos::last_error());
  const dos::Handle p = dos::open_file(path_, dos::kReadWrite);
  if (p == dos::kNoHandle) return false;
  Window w(p);
  bool ok = w.size >= 0;
  Target t;
  std::uint32_t number = 0;
  std::uint32_t at = kPendingHeadSize;
  bool stopped = false;  // after the first append that failed, the rest only counted
  std::uint32_t waiting = 0;
  while (ok) {
    const unsigned char* r = nullptr;
    std::size_t count = 0;
    const int got = read_record(w, at, r, count);
    ok = got >= 0;
    if (got <= 0) break;
    if (number++ < from) continue;
    if (!stopped) {
      char name[kPendingNameSize + 1] = {};
      std::memcpy(name, r, kPendingNameSize);
      stopped = !take(t, name, r + kPendingRecordHead, count, cursors, cursor_count, out, waiting);
      if (!stopped) continue;
    }
    ++waiting;
  }
  // What was gathered goes out even when the pending file could not be
  // read to its end, as each append before the failing read did.
  if (!stopped) flush(t, out, waiting);
  close_target(t, out);
  if (t.any_made) dos::sync_directory(directory_[0] ? directory_ : ".");
  out.waiting = waiting;
  return write_down(p, from + out.delivered, out.delivered > 0, ok, waiting);
}

namespace {

// The outcome of a delivery stopped by the append to `name` that failed.
void stopped_at(PendingAppends::Outcome& out, const char* name) {
  out.error = dos::last_error() != 0 ? dos::last_error() : dos::kErrWriteFault;
  std::memcpy(out.failed, name, sizeof out.failed);
}

}  // namespace

// The append of `count` bytes to `name` gathered, with those to the same
// file before it, for one write at the file's end when its cursor is that
// end (the normal case: nothing of it can be there yet); else delivered one
// at a time as above.  False (`out` telling why, `waiting` counting what
// was gathered before it and not delivered) when the delivery stops before
// it.
bool PendingAppends::take(Target& t, const char* name, const unsigned char* bytes,
                          std::size_t count, const Cursor* cursors, int cursor_count, Outcome& out,
                          std::uint32_t& waiting) const {
  const bool same =
      t.handle != dos::kNoHandle && std::strncmp(t.cursor.name, name, kPendingNameSize) == 0;
  const bool full = t.used + count > kPendingGather || t.gathered == kPendingGatherMax;
  if ((!same || full) && !flush(t, out, waiting)) return false;
  bool done = switch_target(t, name, cursors, cursor_count, out);
  if (done && !t.end_known) {
    const long len = length_of(t.handle);
    done = len >= 0;
    t.end = static_cast<std::uint32_t>(len);
    t.end_known = done;
  }
  if (done && t.cursor.at == t.end) {
    std::memcpy(scratch_ + kGatherAt + t.used, bytes, count);
    t.used += count;
    t.lengths[t.gathered++] = static_cast<std::uint16_t>(count);
    t.cursor.at += static_cast<std::uint32_t>(count);
    t.end = t.cursor.at;
    return true;
  }
  if (done) {
    done = deliver_one(t.path, t.handle, t.cursor.at, bytes, count);
    t.wrote = true;  // a failure may have cut the file back
    t.end_known = false;
  }
  if (done) {
    ++out.delivered;
    return true;
  }
  stopped_at(out, name);
  return false;
}

// The appends gathered, written in one write at the file's end.  One that
// fails or comes short ends as one write per append would have ended:
// those that landed whole are delivered, a torn one after them is cut back
// (only when the file still ends with exactly the bytes written), and the
// rest go one at a time from there, as above, the first that fails
// stopping the delivery (false, `waiting` counting it and those after it).
// When what landed cannot be told, none counts yet: the look from the
// cursor finds those that are there whole.
//
// Gathering leaves nothing after a crash that one write per append could
// not have left.  The appends are not synced one by one (their file is
// synced once, when the batch leaves it), so the system never kept their
// write boundaries: a crash may keep any beginning of them, some of their
// pages, or a grown length without its data, however they were written.
// What recovers them judges the bytes found from the cursor on, never the
// writes that put them there.
bool PendingAppends::flush(Target& t, Outcome& out, std::uint32_t& waiting) const {
  if (t.gathered == 0) return true;
  const unsigned char* gather = scratch_ + kGatherAt;
  const std::size_t used = t.used;
  const int n = t.gathered;
  const std::uint32_t base = t.end - static_cast<std::uint32_t>(used);
  t.used = 0;
  t.gathered = 0;
  t.wrote = true;
  const long put = dos::write_file(t.handle, gather, used);
  if (put >= 0 && static_cast<std::size_t>(put) == used) {
    // Delivered; the file's end is where the next one starts, as after a
    // write of one (a line another program added before them is behind
    // it, never taken for a look at ours).
    out.delivered += static_cast<std::uint32_t>(n);
    const long now = length_of(t.handle);
    t.end_known = now >= 0;
    if (t.end_known) t.cursor.at = t.end = static_cast<std::uint32_t>(now);
    return true;
  }
  int i = 0;
  std::size_t off = 0;
  const std::uint32_t left = landed(t, base, used);
  if (left != kNowhere) {
    while (i < n && off + t.lengths[i] <= left) off += t.lengths[i++];
    if (off < left) cut_to(t.path, base + static_cast<std::uint32_t>(off));
    out.delivered += static_cast<std::uint32_t>(i);
  }
  t.cursor.at = base + static_cast<std::uint32_t>(off);
  t.end_known = false;
  for (; i < n; off += t.lengths[i++]) {
    if (!deliver_one(t.path, t.handle, t.cursor.at, gather + off, t.lengths[i])) {
      stopped_at(out, t.cursor.name);
      waiting += static_cast<std::uint32_t>(n - i);
      return false;
    }
    ++out.delivered;
  }
  return true;
}

// How many of the `used` bytes gathered for the write at `base` the file
// ends with, read back; kNowhere when its end lies elsewhere, other bytes
// stand there, or it cannot be told.
std::uint32_t PendingAppends::landed(const Target& t, std::uint32_t base, std::size_t used) const {
  const long now = length_of(t.handle);
  if (now < long(base) || std::uint64_t(now) - base > used) return kNowhere;
  const auto left = static_cast<std::uint32_t>(now - long(base));
  if (left == 0) return 0;
  unsigned char* win = scratch_ + kWindowAt;
  const dos::Handle r = dos::open_file(t.path, dos::kReadOnly);
  if (r == dos::kNoHandle) return kNowhere;
  const bool same =
      read_at(r, base, win, left) && std::memcmp(win, scratch_ + kGatherAt, left) == 0;
  dos::close_file(r);
  return same ? left : kNowhere;
}

bool PendingAppends::deliver_one(const char* path, dos::Handle h, std::uint32_t& cursor,
                                 const unsigned char* bytes, std::size_t count) const {
  long len = length_of(h);
  if (len < 0) return false;
  const auto end = static_cast<std::uint32_t>(len);
  // A file cut since the cursor was taken (emptied by its reader) is
  // looked at from its start.
  const std::uint32_t from = cursor <= end ? cursor : 0;
  std::uint32_t found = kNowhere;
  if (from < end && !look_for(path, from, end, bytes, count, found, len)) return false;
  if (found != kNowhere) {
    cursor = found;
    return true;
  }
  return write_one(path, h, cursor, bytes, count, len);
}

// Whether the bytes [from, end) of the file hold the append whole (found:
// where it ends), else (found kNowhere) with our torn last line cut off
// (len the file's new length).
bool PendingAppends::look_for(const char* path, std::uint32_t from, std::uint32_t end,
                              const unsigned char* bytes, std::size_t count, std::uint32_t& found,
                              long& len) const {
  unsigned char* win = scratch_ + kWindowAt;
  found = kNowhere;
  // Through a handle that reads (an append handle does not).
  const dos::Handle r = dos::open_file(path, dos::kReadOnly);
  if (r == dos::kNoHandle) return false;
  struct Closer {
    dos::Handle h;
    ~Closer() { dos::close_file(h); }
  } closer{r};
  const dos::Handle h = r;

  // Whole at or after the cursor?  Windows that overlap by count - 1.
  for (std::uint32_t base = from; std::uint64_t(base) + count <= end;) {
    const std::size_t n = std::min<std::uint64_t>(kWindowSize, end - base);
    if (!read_at(h, base, win, n)) return false;
    const unsigned char* hit = std::search(win, win + n, bytes, bytes + count);
    if (hit != win + n) {
      found = base + static_cast<std::uint32_t>(hit - win) + static_cast<std::uint32_t>(count);
      return true;
    }
    if (base + n >= end) break;
    base += static_cast<std::uint32_t>(n - (count - 1));
  }

  // The tail after the cursor: NULs at its end (a grown length whose data
  // never reached the disk), and before them no more than a beginning of
  // the bytes (a torn write, NULs within it too), starting on a line of its
  // own (or at the cursor).  Such a tail is ours.
  std::uint32_t nuls = end;  // where the NULs at the end start
  while (nuls > from) {
    const std::uint32_t lo = nuls - std::min<std::uint32_t>(kWindowSize, nuls - from);
    if (!read_at(h, lo, win, nuls - lo)) return false;
    std::uint32_t k = nuls - lo;
    while (k > 0 && win[k - 1] == 0) --k;
    nuls = lo + k;
    if (k > 0) break;
  }
  const std::uint32_t first =
      nuls - std::min<std::uint32_t>(static_cast<std::uint32_t>(count), nuls - from);
  const std::uint32_t look = first > from ? first - 1 : first;  // a line end before it
  if (nuls > look && !read_at(h, look, win, nuls - look)) return false;
  bool ours = false;
  std::uint32_t line = nuls;
  for (std::uint32_t p = first; p <= nuls && !ours; ++p) {
    if (p != from && win[p - 1 - look] != '\n') continue;
    if (p == nuls) {
      ours = nuls < end;
      line = p;
      break;
    }
    ours = true;
    for (std::uint32_t x = p; ours && x < nuls; ++x) {
      const unsigned char c = win[x - look];
      ours = c == 0 || c == bytes[x - p];
    }
    line = p;
  }
  if (ours) {
    dos::close_file(r);
    closer.h = dos::kNoHandle;
    if (!cut_to(path, line)) return false;
    len = line;
  }
  return true;
}

// The bytes in one write at the end; what a failing one left is cut back.
bool PendingAppends::write_one(const char* path, dos::Handle h, std::uint32_t& cursor,
                               const unsigned char* bytes, std::size_t count, long len) const {
  unsigned char* win = scratch_ + kWindowAt;
  const long put = dos::write_file(h, bytes, count);
  if (put >= 0 && static_cast<std::size_t>(put) == count) {
    // Delivered; the file's end is where the next one starts (where this
    // one ended, when the end cannot be told).
    const long now = length_of(h);
    cursor = now >= 0 ? static_cast<std::uint32_t>(now)
                      : static_cast<std::uint32_t>(len) + static_cast<std::uint32_t>(count);
    return true;
  }
  const int code = put < 0 && dos::last_error() != 0 ? dos::last_error() : dos::kErrWriteFault;
  const long now = length_of(h);
  if (now > len && std::size_t(now - len) <= count) {
    const std::size_t left = std::size_t(now - len);
    const dos::Handle r = dos::open_file(path, dos::kReadOnly);
    const bool same = r != dos::kNoHandle &&
                      read_at(r, static_cast<std::uint32_t>(len), win, left) &&
                      std::memcmp(win, bytes, left) == 0;
    if (r != dos::kNoHandle) dos::close_file(r);
    if (same) cut_to(path, static_cast<std::uint32_t>(len));
  }
  dos::set_last_error(code);
  return false;
}

}  // namespace engine
