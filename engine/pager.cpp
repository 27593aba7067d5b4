// The pager: held writes in block frames, reads served from them, and the
// rollback journal of each transaction.
#include "engine/pager.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "engine/journal_format.h"
#include "engine/layout.h"

namespace engine {

namespace {

constexpr std::size_t kMinFrames = 16;
// The protected share of the frames that hold no held write, in percent.
// On the largest board's nightly run, where held writes take most frames,
// a half cut the block reads most (a fifth to four fifths cut fewer, none
// leaves plain recency, all of them makes new blocks go first and reads
// far more).
constexpr int kProtectedPercent = 50;
constexpr std::size_t kStageBlocks = 64;  // one coalesced write at most
constexpr std::size_t kJournalBuffer = 64u << 10;
constexpr std::size_t kSetSlots = 1u << 17;  // journaled blocks: half of it usable
static_assert(kSetSlots / 64 / 64 == Pager::kSetRunWords);
constexpr int kSyncedDirs = 8;               // directories remembered as synced at a commit
constexpr int kAppendMax = 16;               // runs of appends to one file
constexpr std::uint32_t kBlockShift = 12;    // kPagerBlock == 1 << 12
// A block's original bytes are journaled by the 64-byte piece: a piece
// goes to the journal only when the transaction changed it.
constexpr std::uint32_t kPieceShift = 6;
constexpr std::size_t kPieceSize = std::size_t(1) << kPieceShift;
constexpr std::uint64_t kAllPieces = ~std::uint64_t(0);
static_assert(kPagerBlock / kPieceSize == 64);
constexpr std::uint32_t kMaxFiles = 1u << (32 - 20);

static_assert(kPagerBlock == (std::size_t(1) << kBlockShift));

// The journal's layout is engine/journal_format.h's.
using journal::kAppendRecord;
using journal::kBytesRecord;
using journal::kCommitRecord;
using journal::kDeleteRecord;
using journal::kFileRecord;
using journal::kHeadSize;
using journal::kMagic;
using journal::kSumSize;
static_assert(journal::kNameSize == kPagerNameSize);

std::uint32_t bytewise_sum(const unsigned char* p, std::size_t n) {
  std::uint32_t h = 2166136261u;
  for (std::size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 16777619u;
  }
  return h;
}

// The eight bytes at p as a little-endian number: one load where the
// machine's order is that one.
std::uint64_t get64(const unsigned char* p) {
  std::uint64_t v = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&v, p, sizeof v);
  } else {
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  }
  return v;
}

std::uint32_t block_key(int file, std::uint32_t block) {
  return (static_cast<std::uint32_t>(file) << 20 | block) + 1;  // 0: empty
}

// A block key's place in a table of a power of two: the high half of a
// 64-bit product, in which every bit of the key (its file too) counts.
std::uint32_t spread(std::uint32_t key) {
  return static_cast<std::uint32_t>((std::uint64_t(key) * 0x9E3779B97F4A7C15ull) >> 32);
}

// The pieces of a block that bytes [within, within + count) of it become
// when `bytes` are written there over `block`: when `compare`, only the
// pieces whose bytes change; else every piece the range touches.
std::uint64_t changed_pieces(const unsigned char* block, std::size_t within,
                             const unsigned char* bytes, std::size_t count, bool compare) {
  std::uint64_t pieces = 0;
  const std::size_t end = within + count;
  for (std::size_t at = within; at < end;) {
    const std::size_t piece = at >> kPieceShift;
    const std::size_t stop = std::min(end, (piece + 1) << kPieceShift);
    if (!compare || std::memcmp(block + at, bytes + (at - within), stop - at) != 0)
      pieces |= std::uint64_t(1) << piece;
    at = stop;
  }
  return pieces;
}

// Transfers at an offset through the platform; false unless all of count moved.
bool read_at(dos::Handle h, std::uint32_t offset, void* buffer, std::size_t count) {
  if (dos::seek_file(h, offset) < 0) return false;
  long got = dos::read_file(h, buffer, count);
  if (got < 0) return false;
  if (static_cast<std::size_t>(got) != count) {
    dos::set_last_error(dos::kErrReadFault);
    return false;
  }
  return true;
}

// The length of an open file: where its end lies.
long length_of(dos::Handle h) { return dos::seek_file(h, 0, dos::SeekFrom::End); }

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

}  // namespace

struct Pager::FileState {
  dos::Handle handle = dos::kNoHandle;
  char name[kPagerNameSize + 1] = {};
  bool attached = false;
  bool touched = false;        // changed in this transaction
  bool journaled = false;      // its F record is in the journal
  bool created = false;        // created by this transaction
  bool written = false;        // bytes reached the file, not yet synced
  std::uint32_t original = 0;  // length before the transaction
  dos::FileTime modified;      // modification time before it (not for a created file)
  std::uint32_t disk = 0;      // length on disk
  std::uint32_t length = 0;    // length as the transaction sees it
  // Emptied by the transaction: the bytes on disk from `valid` on are not
  // the file's (its new content reaches only that far on disk).
  bool emptied = false;
  std::uint32_t valid = 0;
  std::uint32_t frames = 0;  // blocks of the file held in frames
};

struct Pager::Append {
  char name[kPagerNameSize + 1] = {};
  std::size_t start = 0;  // in append_bytes_
  std::size_t count = 0;
  std::uint32_t before = 0;  // the file's length before the appends of this run
  bool absent = false;       // no file of the name before them
};

struct Pager::Frame {
  int file = -1;  // -1: free
  std::uint32_t block = 0;
  bool dirty = false;
  // Asked for again since it was loaded: while clean, it stands in the
  // protected list; a held write keeps the mark until the block is written.
  bool again = false;
  // The pieces whose bytes may differ from what the file holds: those
  // that held writes changed since the block was last written (all of
  // them for a block whose bytes were not read in).
  std::uint64_t changed = 0;
  int prev = -1, next = -1;  // probation, protected, dirty or free list
  int hnext = -1;            // hash chain
};

Pager::Pager() = default;
Pager::~Pager() { close(); }

bool Pager::open(const char* directory, const char* prefix, const char* journal_name, int files,
                 std::size_t budget) {
  close();
  if (directory == nullptr || prefix == nullptr || journal_name == nullptr || files < 0 ||
      static_cast<std::uint32_t>(files) > kMaxFiles)
    return false;
  const std::size_t dlen = strnlen(directory, kPagerPathSize);
  const std::size_t plen = strnlen(prefix, sizeof prefix_);
  const std::size_t jlen = strnlen(journal_name, kPagerNameSize + 1);
  if (plen >= sizeof prefix_ || jlen > kPagerNameSize || dlen + jlen >= kPagerPathSize)
    return false;
  std::memcpy(directory_, directory, dlen);
  directory_[dlen] = '\0';
  std::memcpy(prefix_, prefix, plen);
  prefix_[plen] = '\0';
  std::memcpy(journal_path_, directory, dlen);
  std::memcpy(journal_path_ + dlen, journal_name, jlen);
  journal_path_[dlen + jlen] = '\0';

  std::size_t count = std::max(kMinFrames, budget / kPagerBlock);
  int buckets = 1;
  while (static_cast<std::size_t>(buckets) < 2 * count) buckets <<= 1;
  try {
    files_ = std::make_unique<FileState[]>(static_cast<std::size_t>(files));
    frames_ = std::make_unique<Frame[]>(count);
    data_.reset(new unsigned char[count * kPagerBlock]);
    buckets_.reset(new int[static_cast<std::size_t>(buckets)]);
    order_.reset(new int[count]);
    stage_size_ = kStageBlocks * kPagerBlock;
    stage_.reset(new unsigned char[stage_size_]);
    set_.reset(new std::uint32_t[kSetSlots]);  // a run's slots, cleared as it is first used
    set_pieces_.reset(new std::uint64_t[kSetSlots]);  // a slot's, written with its key
    jbuf_.reset(new unsigned char[kJournalBuffer]);
    pending_.reset(new char[std::size_t(kPagerPendingMax) * kPagerPathSize]);  // touched as used
    appends_ = std::make_unique<Append[]>(kAppendMax);
    append_bytes_.reset(new unsigned char[kPagerAppendBudget]);
  } catch (const std::bad_alloc&) {
    close();
    dos::set_last_error(dos::kErrNoMemory);
    return false;
  }
  file_count_ = files;
  frame_count_ = static_cast<int>(count);
  bucket_mask_ = buckets - 1;
  std::fill(buckets_.get(), buckets_.get() + buckets, -1);
  for (int f = 0; f < frame_count_; ++f)
    frames_[std::size_t(f)].next = f + 1 < frame_count_ ? f + 1 : -1;
  free_head_ = 0;
  probation_head_ = probation_tail_ = protected_head_ = protected_tail_ = dirty_head_ = -1;
  protected_count_ = 0;
  dirty_count_ = 0;
  set_mask_ = kSetSlots - 1;
  set_count_ = 0;
  std::fill(std::begin(set_runs_), std::end(set_runs_), 0u);
  journal_ = dos::kNoHandle;
  journal_named_ = false;
  journal_end_ = 0;
  jbuf_used_ = 0;
  pending_count_ = 0;
  append_count_ = 0;
  append_used_ = 0;
  after_commit_error_ = 0;
  state_ = TxState::Idle;
  changes_ = 0;
  counters_ = Counters{};
  return true;
}

void Pager::close() {
  state_ = TxState::Closed;
  if (journal_ != dos::kNoHandle) dos::close_file(journal_);
  journal_ = dos::kNoHandle;
  files_.reset();
  frames_.reset();
  data_.reset();
  buckets_.reset();
  order_.reset();
  stage_.reset();
  set_.reset();
  set_pieces_.reset();
  jbuf_.reset();
  pending_.reset();
  appends_.reset();
  append_bytes_.reset();
  file_count_ = frame_count_ = 0;
  dirty_count_ = 0;
  pending_count_ = 0;
  append_count_ = 0;
  append_used_ = 0;
}

// ---------------------------------------------------------------------------
// Files.

Pager::FileState* Pager::state(int file) const {
  if (!files_ || file < 0 || file >= file_count_) {
    dos::set_last_error(dos::kErrBadHandle);
    return nullptr;
  }
  return &files_[static_cast<std::size_t>(file)];
}

bool Pager::attach(int file, dos::Handle h, const char* name) {
  FileState* fs = state(file);
  if (fs == nullptr || name == nullptr) return false;
  const long len = length_of(h);
  if (len < 0) return false;
  std::memset(fs->name, 0, sizeof fs->name);
  std::memcpy(fs->name, name, strnlen(name, kPagerNameSize));
  fs->handle = h;
  fs->attached = true;
  fs->disk = static_cast<std::uint32_t>(len);
  if (!fs->touched) {
    fs->original = fs->length = fs->disk;
  } else if (fs->length < fs->disk) {
    fs->length = fs->disk;
  }
  return true;
}

bool Pager::rebind(int file, dos::Handle h) {
  FileState* fs = state(file);
  if (fs == nullptr || !fs->attached) return false;
  fs->handle = h;
  return true;
}

bool Pager::detach(int file) {
  FileState* fs = state(file);
  if (fs == nullptr) return false;
  bool ok = true;
  if (fs->attached) {
    bool dirty = false;
    for (int f = dirty_head_; f >= 0; f = frames_[std::size_t(f)].next)
      if (frames_[std::size_t(f)].file == file) dirty = true;
    if (dirty) ok = spill(file);
    if (ok && fs->written) {
      ok = dos::sync_file(fs->handle) == 0;
      ++counters_.syncs;
      if (ok) fs->written = false;
    }
  }
  for (int f = 0; f < frame_count_; ++f)
    if (frames_[std::size_t(f)].file == file) drop_frame(f);
  fs->handle = dos::kNoHandle;
  fs->attached = false;
  if (!ok) fail();
  return ok;
}

dos::Handle Pager::create(int file, const char* path, const char* name) {
  FileState* fs = state(file);
  if (fs == nullptr || path == nullptr || name == nullptr) return dos::kNoHandle;
  char copy[kPagerNameSize + 1] = {};
  std::memcpy(copy, name, strnlen(name, kPagerNameSize));
  dos::Handle h = dos::create_file(path);
  if (h == dos::kNoHandle) return dos::kNoHandle;  // nothing changed
  fs->touched = fs->created = true;
  fs->journaled = false;
  fs->written = false;
  fs->original = fs->disk = fs->length = 0;
  if (!attach(file, h, copy)) {
    dos::close_file(h);
    fail();
    return dos::kNoHandle;
  }
  note_change();
  return h;
}

// A file the transaction is about to change for the first time: its length
// and modification time as they are, for a rollback to give back (the
// only time the transaction looks at the file's time).
bool Pager::first_touch(FileState& fs) {
  if (dos::file_modified(fs.handle, fs.modified) != 0) return false;
  fs.touched = true;
  fs.original = fs.disk;
  return true;
}

bool Pager::mark_created(int file) {
  FileState* fs = state(file);
  if (fs == nullptr || !fs->attached || fs->journaled) return false;
  fs->touched = fs->created = true;
  fs->original = 0;
  if (state_ == TxState::Idle) state_ = TxState::Changed;
  return true;
}

bool Pager::empty_file(int file) {
  FileState* fs = state(file);
  if (fs == nullptr || !fs->attached) return false;
  if (!fs->touched && !first_touch(*fs)) {
    fail();
    return false;
  }
  for (int f = 0; f < frame_count_; ++f)
    if (frames_[std::size_t(f)].file == file) drop_frame(f);
  fs->emptied = true;
  fs->valid = 0;
  fs->length = 0;
  note_change();
  return true;
}

long Pager::length(int file) const {
  FileState* fs = state(file);
  if (fs == nullptr || !fs->attached) return -1;
  return static_cast<long>(fs->length);
}

bool Pager::view(int file, std::string& bytes) const {
  FileState* fs = state(file);
  if (fs == nullptr || !fs->attached) return false;
  bytes.resize(fs->length, '\0');
  for (int f = 0; f < frame_count_; ++f) {
    const Frame& fr = frames_[std::size_t(f)];
    if (fr.file != file) continue;
    const std::size_t start = std::size_t(fr.block) << kBlockShift;
    if (start >= bytes.size()) continue;
    const std::size_t n = std::min(kPagerBlock, bytes.size() - start);
    std::memcpy(bytes.data() + start, data_.get() + std::size_t(f) * kPagerBlock, n);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Frames.

int Pager::find_frame(int file, std::uint32_t block) const {
  const std::uint32_t h = spread(block_key(file, block));
  for (int f = buckets_[h & std::uint32_t(bucket_mask_)]; f >= 0;
       f = frames_[std::size_t(f)].hnext) {
    const Frame& fr = frames_[std::size_t(f)];
    if (fr.file == file && fr.block == block) return f;
  }
  return -1;
}

void Pager::hash_insert(int f) {
  Frame& fr = frames_[std::size_t(f)];
  const std::uint32_t h = spread(block_key(fr.file, fr.block)) & std::uint32_t(bucket_mask_);
  fr.hnext = buckets_[h];
  buckets_[h] = f;
  ++files_[std::size_t(fr.file)].frames;
}

void Pager::hash_remove(int f) {
  Frame& fr = frames_[std::size_t(f)];
  const std::uint32_t h = spread(block_key(fr.file, fr.block)) & std::uint32_t(bucket_mask_);
  int* link = &buckets_[h];
  while (*link >= 0 && *link != f) link = &frames_[std::size_t(*link)].hnext;
  if (*link == f) {
    *link = fr.hnext;
    --files_[std::size_t(fr.file)].frames;
  }
  fr.hnext = -1;
}

void Pager::list_unlink(int f) {
  Frame& fr = frames_[std::size_t(f)];
  if (fr.dirty) {
    if (fr.prev >= 0)
      frames_[std::size_t(fr.prev)].next = fr.next;
    else
      dirty_head_ = fr.next;
    if (fr.next >= 0) frames_[std::size_t(fr.next)].prev = fr.prev;
    --dirty_count_;
  } else {
    int& head = fr.again ? protected_head_ : probation_head_;
    int& tail = fr.again ? protected_tail_ : probation_tail_;
    if (fr.prev >= 0)
      frames_[std::size_t(fr.prev)].next = fr.next;
    else
      head = fr.next;
    if (fr.next >= 0)
      frames_[std::size_t(fr.next)].prev = fr.prev;
    else
      tail = fr.prev;
    if (fr.again) --protected_count_;
  }
  fr.prev = fr.next = -1;
}

// At the head of its list: protected when asked for again, else probation.
void Pager::list_push_clean(int f) {
  list_push_head(f);
  keep_protected_share();
}

void Pager::list_push_head(int f) {
  Frame& fr = frames_[std::size_t(f)];
  int& head = fr.again ? protected_head_ : probation_head_;
  int& tail = fr.again ? protected_tail_ : probation_tail_;
  fr.dirty = false;
  fr.prev = -1;
  fr.next = head;
  if (head >= 0) frames_[std::size_t(head)].prev = f;
  head = f;
  if (tail < 0) tail = f;
  if (fr.again) ++protected_count_;
}

// The protected list takes at most its share of the frames that hold no
// held write; its least recent frames go back to the head of probation,
// to be asked for again there.
void Pager::keep_protected_share() {
  const int share = (frame_count_ - dirty_count_) * kProtectedPercent / 100;
  while (protected_count_ > share) {
    const int f = protected_tail_;
    list_unlink(f);
    frames_[std::size_t(f)].again = false;
    list_push_head(f);
  }
}

void Pager::list_push_dirty(int f) {
  Frame& fr = frames_[std::size_t(f)];
  fr.dirty = true;
  fr.prev = -1;
  fr.next = dirty_head_;
  if (dirty_head_ >= 0) frames_[std::size_t(dirty_head_)].prev = f;
  dirty_head_ = f;
  ++dirty_count_;
  keep_protected_share();
}

void Pager::drop_frame(int f) {
  Frame& fr = frames_[std::size_t(f)];
  if (fr.file < 0) return;
  if (notice_ != nullptr) notice_(fr.file, fr.block << kBlockShift, kPagerBlock);
  hash_remove(f);
  list_unlink(f);
  fr = Frame{};
  fr.next = free_head_;
  free_head_ = f;
}

// A frame with no page in it: a free one, else the least recent clean one
// in probation, else in the protected list; when every frame holds a held
// write, they are spilled first.
int Pager::take_frame() {
  if (free_head_ < 0 && probation_tail_ < 0 && protected_tail_ < 0 && !spill(-1)) return -1;
  if (free_head_ < 0) drop_frame(probation_tail_ >= 0 ? probation_tail_ : protected_tail_);
  const int f = free_head_;
  free_head_ = frames_[std::size_t(f)].next;
  frames_[std::size_t(f)] = Frame{};
  return f;
}

// A held block asked for again: protected from now on (a frame with a
// held write keeps the mark until the block is written), at the head of
// the protected list when clean.
void Pager::touch_frame(int f) {
  Frame& fr = frames_[std::size_t(f)];
  if (fr.dirty) {
    fr.again = true;
  } else if (!fr.again || protected_head_ != f) {
    list_unlink(f);
    fr.again = true;
    list_push_clean(f);
  }
}

// The frame of a block, loaded when it is not cached (its bytes from the
// file as far as the file reaches on disk, zeros after; nothing read when
// `whole`, the caller replacing every byte).  -1 when the read fails.
// When the read comes short, *short_got receives the bytes that came and
// the frame returned is not kept: the caller gives it back with drop.
int Pager::load_frame(int file, std::uint32_t block, bool whole, long* short_got) {
  *short_got = -1;
  int f = find_frame(file, block);
  if (f >= 0) {
    touch_frame(f);
    return f;
  }
  FileState& fs = files_[static_cast<std::size_t>(file)];
  f = take_frame();
  if (f < 0) return -1;
  unsigned char* d = data_.get() + std::size_t(f) * kPagerBlock;
  const std::uint64_t start = std::uint64_t(block) << kBlockShift;
  std::size_t want = 0;
  const std::uint32_t on_disk = fs.emptied ? std::min(fs.disk, fs.valid) : fs.disk;
  if (!whole && start < on_disk) want = std::min<std::uint64_t>(kPagerBlock, on_disk - start);
  if (want < kPagerBlock) std::memset(d + want, 0, kPagerBlock - want);
  if (want > 0) {
    long got = -1;
    if (dos::seek_file(fs.handle, static_cast<std::uint32_t>(start)) >= 0)
      got = dos::read_file(fs.handle, d, want);
    if (got < 0 || static_cast<std::size_t>(got) < want) {
      Frame& fr = frames_[std::size_t(f)];
      fr.next = free_head_;
      free_head_ = f;
      if (got < 0) return -1;
      *short_got = got;
      return f;
    }
  }
  Frame& fr = frames_[std::size_t(f)];
  fr.file = file;
  fr.block = block;
  // Bytes not read in are not the block's: the write that follows must
  // count every piece as changed.
  if (whole) fr.changed = kAllPieces;
  hash_insert(f);
  list_push_clean(f);
  return f;
}

long Pager::read(int file, std::uint32_t offset, void* buffer, std::size_t count) {
  FileState* fs = state(file);
  if (fs == nullptr || !fs->attached) {
    dos::set_last_error(dos::kErrBadHandle);
    return -1;
  }
  ++counters_.reads;
  if (offset >= fs->length) return 0;
  const std::size_t avail = std::min<std::uint64_t>(count, fs->length - offset);
  auto* out = static_cast<unsigned char*>(buffer);
  // Most reads lie in one block that a frame holds: the frame's place in
  // its list is kept as load_frame keeps it, and the bytes are copied.
  if (const std::size_t in = offset & (kPagerBlock - 1); avail > 0 && in + avail <= kPagerBlock) {
    const int f = find_frame(file, offset >> kBlockShift);
    if (f >= 0) {
      touch_frame(f);
      std::memcpy(out, data_.get() + std::size_t(f) * kPagerBlock + in, avail);
      return long(avail);
    }
  }
  std::size_t moved = 0;
  while (moved < avail) {
    const std::uint32_t at = offset + static_cast<std::uint32_t>(moved);
    const std::uint32_t block = at >> kBlockShift;
    const std::size_t in = at & (kPagerBlock - 1);
    const std::size_t take = std::min(kPagerBlock - in, avail - moved);
    long short_got;
    const int f = load_frame(file, block, false, &short_got);
    if (f < 0) return moved > 0 ? long(moved) : -1;
    const unsigned char* d = data_.get() + std::size_t(f) * kPagerBlock;
    if (short_got >= 0) {  // a frame not kept: what came, and no more
      const std::size_t got = static_cast<std::size_t>(short_got);
      if (got > in) {
        const std::size_t part = std::min(take, got - in);
        std::memcpy(out + moved, d + in, part);
        moved += part;
      }
      return long(moved);
    }
    std::memcpy(out + moved, d + in, take);
    moved += take;
  }
  return long(moved);
}

const unsigned char* Pager::held(int file, std::uint32_t offset, std::size_t count) const {
  if (!files_ || file < 0 || file >= file_count_ || count == 0) return nullptr;
  const FileState& fs = files_[static_cast<std::size_t>(file)];
  if (!fs.attached || std::uint64_t(offset) + count > fs.length) return nullptr;
  const std::uint32_t first = offset >> kBlockShift;
  const std::uint32_t last = static_cast<std::uint32_t>((offset + count - 1) >> kBlockShift);
  const unsigned char* at = nullptr;
  for (std::uint32_t b = first; b <= last; ++b) {
    const int f = find_frame(file, b);
    if (f < 0) return nullptr;
    if (b == first) at = data_.get() + std::size_t(f) * kPagerBlock + (offset & (kPagerBlock - 1));
  }
  return at;
}

// Frames hold blocks within the file's length only, each once: as many as
// the file has blocks, and every block is held.
bool Pager::every_block_held(const FileState& fs) {
  return fs.frames == (std::uint64_t(fs.length) + kPagerBlock - 1) >> kBlockShift;
}

bool Pager::holds(int file, std::uint32_t offset, std::size_t count) const {
  if (!files_ || file < 0 || file >= file_count_ || count == 0) return false;
  const FileState& fs = files_[static_cast<std::size_t>(file)];
  if (!fs.attached || std::uint64_t(offset) + count > fs.length) return false;
  if (every_block_held(fs)) return true;
  return held(file, offset, count) != nullptr;
}

long Pager::held_whole(int file) const {
  if (!files_ || file < 0 || file >= file_count_) return -1;
  const FileState& fs = files_[static_cast<std::size_t>(file)];
  return fs.attached && every_block_held(fs) ? long(fs.length) : -1;
}

void Pager::prefetch(int file, std::uint32_t offset, std::size_t count) const {
  if (!files_ || file < 0 || file >= file_count_ || count == 0) return;
  const int f = find_frame(file, offset >> kBlockShift);
  if (f < 0) return;
  const std::size_t in = offset & (kPagerBlock - 1);
  const unsigned char* d = data_.get() + std::size_t(f) * kPagerBlock + in;
  const std::size_t n = std::min(count, kPagerBlock - in);
  for (std::size_t at = 0; at < n; at += 64) __builtin_prefetch(d + at);
}

bool Pager::copy_held(int file, std::uint32_t offset, void* buffer, std::size_t count) const {
  if (held(file, offset, count) == nullptr) return false;
  auto* out = static_cast<unsigned char*>(buffer);
  for (std::size_t moved = 0; moved < count;) {
    const std::uint32_t at = offset + static_cast<std::uint32_t>(moved);
    const std::size_t in = at & (kPagerBlock - 1);
    const std::size_t take = std::min(kPagerBlock - in, count - moved);
    const int f = find_frame(file, at >> kBlockShift);
    std::memcpy(out + moved, data_.get() + std::size_t(f) * kPagerBlock + in, take);
    moved += take;
  }
  return true;
}

long Pager::peek(int file, std::uint32_t offset, void* buffer, std::size_t count) {
  const long got = read(file, offset, buffer, count);
  --counters_.reads;
  return got;
}

bool Pager::write(int file, std::uint32_t offset, const void* buffer, std::size_t count) {
  FileState* fs = state(file);
  if (fs == nullptr || !fs->attached) {
    dos::set_last_error(dos::kErrBadHandle);
    fail();
    return false;
  }
  ++counters_.writes;
  if (count == 0) return true;
  if (notice_ != nullptr) notice_(file, offset, count);
  if (std::uint64_t(offset) + count > 0xFFFFFFFFu) {
    dos::set_last_error(dos::kErrDiskFull);
    fail();
    return false;
  }
  if (!fs->touched && !first_touch(*fs)) {
    fail();
    return false;
  }
  const std::uint32_t old_length = fs->length;
  const std::uint32_t end = offset + static_cast<std::uint32_t>(count);
  if (end > fs->length) fs->length = end;  // before any spill writes a block
  note_change();
  const auto* in = static_cast<const unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < count) {
    const std::uint32_t at = offset + static_cast<std::uint32_t>(done);
    const std::uint32_t block = at >> kBlockShift;
    const std::size_t within = at & (kPagerBlock - 1);
    const std::size_t take = std::min(kPagerBlock - within, count - done);
    const std::uint64_t start = std::uint64_t(block) << kBlockShift;
    const bool whole = (within == 0 && take == kPagerBlock) || start >= old_length;
    long short_got;
    const int f = load_frame(file, block, whole, &short_got);
    if (f < 0 || short_got >= 0) {
      if (f >= 0) dos::set_last_error(dos::kErrReadFault);  // the file came short
      fail();
      return false;
    }
    Frame& fr = frames_[std::size_t(f)];
    unsigned char* d = data_.get() + std::size_t(f) * kPagerBlock;
    // Pieces are told apart only where they can be journaled one by one:
    // within the original length of a file not emptied (an emptied one
    // journals its original blocks whole).
    fr.changed |= changed_pieces(d, within, in + done, take, start < fs->original && !fs->emptied);
    std::memcpy(d + within, in + done, take);
    if (!fr.dirty) {
      list_unlink(f);
      list_push_dirty(f);
    }
    done += take;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Spill and commit.

bool Pager::spill(int only_file) {
  ++counters_.spills;
  if (!journal_dirty(only_file) || !journal_emptied() || !journal_sync() ||
      !write_dirty(only_file)) {
    fail();
    return false;
  }
  if (state_ == TxState::Changed) state_ = TxState::Spilled;
  return true;
}

void Pager::note_change() {
  ++changes_;
  if (state_ == TxState::Idle) state_ = TxState::Changed;
}

void Pager::begin_commit() {
  if (state_ == TxState::Idle || state_ == TxState::Changed || state_ == TxState::Spilled)
    state_ = TxState::Committing;
}

bool Pager::journal_file(FileState& fs) {
  if (fs.journaled) return true;
  journal::FileRecord record;
  record.original = fs.original;
  record.created = fs.created;
  record.has_time = !fs.created;
  record.time = fs.modified;
  std::uint32_t a = 0, b = 0;
  unsigned char payload[journal::kFileTimeSize];
  const std::size_t length = journal::encode_file(record, a, b, payload);
  if (!journal_append(kFileRecord, fs.name, a, b, payload, length)) return false;
  fs.journaled = true;
  return true;
}

// The journal records that must precede the writes of the held blocks: the
// file records of the files concerned and the original bytes of every
// block not journaled yet that lies within its file's original length.
bool Pager::journal_dirty(int only_file) {
  if (dirty_count_ == 0) return true;
  if (!journal_open()) return false;
  for (int f = dirty_head_; f >= 0; f = frames_[std::size_t(f)].next) {
    const Frame& fr = frames_[std::size_t(f)];
    if (only_file >= 0 && fr.file != only_file) continue;
    FileState& fs = files_[std::size_t(fr.file)];
    if (!journal_file(fs)) return false;
    if (!journal_original(fr.file, fs, fr.block, fr.changed)) return false;
  }
  return true;
}

// The original bytes of the given pieces of one block (as far as the file
// reached before the transaction) into the journal, those that are not
// there already, a record for each run of neighbouring pieces.  The file
// still holds them: a piece reaches the file only after it is journaled,
// and bytes of a piece that no write changed are written back as the
// file had them.
bool Pager::journal_original(int file, FileState& fs, std::uint32_t block,
                             std::uint64_t pieces) {
  const std::uint64_t start = std::uint64_t(block) << kBlockShift;
  if (start >= fs.original) return true;
  const std::uint32_t key = block_key(file, block);
  const std::size_t extent = std::min<std::uint64_t>(kPagerBlock, fs.original - start);
  const std::size_t within = (extent + kPieceSize - 1) >> kPieceShift;
  if (within < 64) pieces &= (std::uint64_t(1) << within) - 1;
  pieces &= ~set_pieces(key);
  if (pieces == 0) return true;
  const std::size_t first = std::size_t(std::countr_zero(pieces)) << kPieceShift;
  const std::size_t last = std::min(extent, std::size_t(64 - std::countl_zero(pieces)) << kPieceShift);
  unsigned char* at = stage_.get();
  if (!read_at(fs.handle, static_cast<std::uint32_t>(start + first), at + first, last - first))
    return false;
  for (std::uint64_t rest = pieces; rest != 0;) {
    const unsigned lo = unsigned(std::countr_zero(rest));
    const unsigned hi = lo + unsigned(std::countr_one(rest >> lo));
    const std::size_t from = std::size_t(lo) << kPieceShift;
    const std::size_t to = std::min(extent, std::size_t(hi) << kPieceShift);
    if (!journal_append(kBytesRecord, fs.name, static_cast<std::uint32_t>(start + from),
                        static_cast<std::uint32_t>(to - from), at + from, to - from))
      return false;
    rest = hi >= 64 ? 0 : rest & ~((std::uint64_t(1) << hi) - 1);
  }
  return set_insert(key, pieces);
}

// The held blocks written to their files in file order, neighbouring blocks
// in one write; they are clean afterwards.
bool Pager::write_dirty(int only_file) {
  int n = 0;
  for (int f = dirty_head_; f >= 0; f = frames_[std::size_t(f)].next)
    if (only_file < 0 || frames_[std::size_t(f)].file == only_file) order_[std::size_t(n++)] = f;
  std::sort(order_.get(), order_.get() + n, [this](int a, int b) {
    const Frame& x = frames_[std::size_t(a)];
    const Frame& y = frames_[std::size_t(b)];
    return x.file != y.file ? x.file < y.file : x.block < y.block;
  });
  int i = 0;
  while (i < n) {
    const Frame& first = frames_[std::size_t(order_[std::size_t(i)])];
    FileState& fs = files_[std::size_t(first.file)];
    const std::uint64_t run_start = std::uint64_t(first.block) << kBlockShift;
    std::size_t bytes = 0;
    int j = i;
    while (j < n && bytes + kPagerBlock <= stage_size_) {
      const Frame& fr = frames_[std::size_t(order_[std::size_t(j)])];
      if (fr.file != first.file || fr.block != first.block + std::uint32_t(j - i)) break;
      const std::uint64_t start = std::uint64_t(fr.block) << kBlockShift;
      const std::size_t extent =
          start >= fs.length ? 0 : std::min<std::uint64_t>(kPagerBlock, fs.length - start);
      std::memcpy(stage_.get() + bytes,
                  data_.get() + std::size_t(order_[std::size_t(j)]) * kPagerBlock, extent);
      bytes += extent;
      ++j;
      if (extent < kPagerBlock) break;  // the file's last block
    }
    if (bytes > 0 &&
        !write_at(fs.handle, static_cast<std::uint32_t>(run_start), stage_.get(), bytes))
      return false;
    fs.written = true;
    if (run_start + bytes > fs.disk) fs.disk = static_cast<std::uint32_t>(run_start + bytes);
    if (fs.emptied && run_start <= fs.valid && run_start + bytes > fs.valid)
      fs.valid = static_cast<std::uint32_t>(run_start + bytes);
    for (int k = i; k < j; ++k) {
      const int f = order_[std::size_t(k)];
      frames_[std::size_t(f)].changed = 0;  // journaled before the write
      list_unlink(f);
      list_push_clean(f);
    }
    counters_.blocks_written += std::uint64_t(j - i);
    i = j;
  }
  return true;
}

// Every original block of an emptied file not journaled yet: the commit
// overwrites some and cuts the rest away.
bool Pager::journal_emptied() {
  for (int i = 0; i < file_count_; ++i) {
    FileState& fs = files_[std::size_t(i)];
    if (!fs.emptied || !fs.attached) continue;
    if (!journal_file(fs)) return false;
    for (std::uint64_t start = 0; start < fs.original; start += kPagerBlock)
      if (!journal_original(i, fs, static_cast<std::uint32_t>(start >> kBlockShift), kAllPieces))
        return false;
  }
  return true;
}

// Emptied files cut to their new length once it is written.
bool Pager::cut_emptied() {
  for (int i = 0; i < file_count_; ++i) {
    FileState& fs = files_[std::size_t(i)];
    if (!fs.emptied || !fs.attached || fs.disk <= fs.length) continue;
    if (dos::truncate_file(fs.handle, fs.length) != 0) return false;
    fs.disk = fs.length;
    fs.written = true;
  }
  return true;
}

bool Pager::sync_touched() {
  for (int i = 0; i < file_count_; ++i) {
    FileState& fs = files_[std::size_t(i)];
    if (!fs.written || !fs.attached) continue;
    ++counters_.syncs;
    if (dos::sync_file(fs.handle) != 0) return false;
    fs.written = false;
  }
  return true;
}

bool Pager::delete_after_commit(const char* path) {
  if (path == nullptr || pending_count_ >= kPagerPendingMax) return false;
  const std::size_t len = strnlen(path, kPagerPathSize);
  if (len == 0 || len >= kPagerPathSize) return false;
  char* slot = pending_.get() + std::size_t(pending_count_) * kPagerPathSize;
  std::memcpy(slot, path, len);
  slot[len] = '\0';
  ++pending_count_;
  return true;
}

bool Pager::append_after_commit(const char* name, const void* bytes, std::size_t count) {
  if (!appends_ || name == nullptr || (bytes == nullptr && count > 0)) return false;
  if (!append_name_ok(name, kPagerNameSize + 1) ||
      strnlen(name, kPagerNameSize + 1) > kPagerNameSize)
    return false;
  if (count > kPagerAppendBudget - append_used_) return false;
  Append* last = append_count_ > 0 ? &appends_[std::size_t(append_count_ - 1)] : nullptr;
  if (last == nullptr || std::strncmp(last->name, name, kPagerNameSize) != 0) {
    if (append_count_ >= kAppendMax) return false;
    last = &appends_[std::size_t(append_count_++)];
    *last = Append{};
    std::memcpy(last->name, name, strnlen(name, kPagerNameSize));
    last->start = append_used_;
  }
  if (count > 0) std::memcpy(append_bytes_.get() + append_used_, bytes, count);
  append_used_ += count;
  last->count += count;
  return true;
}

// The A records: each run of appends with the length its file will have
// when they start (the file's length now, or the end of an earlier run to
// the same file), a block of bytes a record.
bool Pager::journal_appends() {
  for (int i = 0; i < append_count_; ++i) {
    Append& ap = appends_[std::size_t(i)];
    bool earlier = false;
    for (int k = i - 1; k >= 0 && !earlier; --k) {
      const Append& prev = appends_[std::size_t(k)];
      if (std::strncmp(prev.name, ap.name, kPagerNameSize) != 0) continue;
      ap.before = prev.before + static_cast<std::uint32_t>(prev.count);
      ap.absent = prev.absent && prev.count == 0;
      earlier = true;
    }
    if (!earlier) {
      char path[kPagerPathSize];
      if (!build_path(ap.name, path)) return false;
      ap.absent = !dos::find_first(path);
      ap.before = 0;
      if (!ap.absent) {
        const dos::Handle h = dos::open_file(path, dos::kReadOnly);
        if (h == dos::kNoHandle) return false;
        const long len = length_of(h);
        dos::close_file(h);
        if (len < 0) return false;
        ap.before = static_cast<std::uint32_t>(len);
      }
    }
    if (std::uint64_t(ap.before) + ap.count > 0xFFFFFFFFu) {
      dos::set_last_error(dos::kErrDiskFull);
      return false;
    }
    for (std::size_t done = 0; done < ap.count; done += kPagerBlock) {
      const std::size_t n = std::min(kPagerBlock, ap.count - done);
      if (!journal_append(kAppendRecord, ap.name, ap.before + static_cast<std::uint32_t>(done),
                          static_cast<std::uint32_t>(n), append_bytes_.get() + ap.start + done, n))
        return false;
    }
  }
  return true;
}

// After the commit point: the appends written and their files synced (and
// the directory, when one was made).  False at the first failure, the
// error kept for the caller; the journal still holds them all.
bool Pager::write_appends() {
  bool made = false;
  for (int i = 0; i < append_count_; ++i) {
    const Append& ap = appends_[std::size_t(i)];
    if (ap.count == 0) continue;
    char path[kPagerPathSize];
    if (!build_path(ap.name, path)) return false;
    const dos::Handle h = dos::open_append(path);
    if (h == dos::kNoHandle) return false;
    const long put = dos::write_file(h, append_bytes_.get() + ap.start, ap.count);
    ++counters_.syncs;
    const bool ok = put >= 0 && static_cast<std::size_t>(put) == ap.count && dos::sync_file(h) == 0;
    if (put >= 0 && static_cast<std::size_t>(put) != ap.count)
      dos::set_last_error(dos::kErrWriteFault);
    dos::close_file(h);
    if (!ok) return false;
    made = made || ap.absent;
  }
  return !made || sync_directory();
}

bool Pager::commit() {
  after_commit_error_ = 0;
  if (state_ == TxState::Failed || state_ == TxState::Unusable) return false;
  bool touched = false;
  for (int i = 0; i < file_count_; ++i) touched = touched || files_[std::size_t(i)].touched;
  if (!touched && dirty_count_ == 0 && pending_count_ == 0 && append_count_ == 0 &&
      journal_ == dos::kNoHandle) {
    state_ = TxState::Idle;
    return true;
  }
  if (!journal_open() || !journal_dirty(-1) || !journal_emptied()) {
    fail();
    return false;
  }
  // Files changed but with nothing held now (spilled, or only created):
  // their records too, so that the journal knows every file it must undo.
  for (int i = 0; i < file_count_; ++i) {
    FileState& fs = files_[std::size_t(i)];
    if (fs.touched && !journal_file(fs)) {
      fail();
      return false;
    }
  }
  for (int p = 0; p < pending_count_; ++p) {
    const char* path = pending_.get() + std::size_t(p) * kPagerPathSize;
    const std::size_t len = std::strlen(path);
    if (!journal_append(kDeleteRecord, "", 0, static_cast<std::uint32_t>(len), path, len)) {
      fail();
      return false;
    }
  }
  // The names of created files durable too, before the commit point.
  if (!journal_sync() || !write_dirty(-1) || !cut_emptied() || !sync_touched() ||
      (created_any() && !sync_directory())) {
    fail();
    return false;
  }
  if (pending_count_ > 0 || append_count_ > 0) {
    if (!journal_appends() || !journal_append(kCommitRecord, "", 0, 0, nullptr, 0) ||
        !journal_sync()) {
      fail();
      return false;
    }
    // Committed: what follows can only be finished, never undone.  The
    // appends and deletions are made durable before the journal that holds
    // them goes.
    const bool appended = write_appends();
    if (!appended) after_commit_error_ = dos::last_error() != 0 ? dos::last_error() : 1;
    // The deletions in batches, which the environment may carry out side
    // by side: in what order they happen is of no matter now (a crash
    // among them leaves the rest to the next recover()).
    constexpr int kDeleteBatch = 1024;
    const char* batch[kDeleteBatch];
    int batch_errors[kDeleteBatch];
    for (int first = 0; first < pending_count_; first += kDeleteBatch) {
      const int n = std::min(kDeleteBatch, pending_count_ - first);
      for (int k = 0; k < n; ++k)
        batch[k] = pending_.get() + std::size_t(first + k) * kPagerPathSize;
      dos::delete_files(batch, std::size_t(n), batch_errors);
    }
    // Each directory once (held files mostly share one): the directories
    // synced so far are remembered, the first kSyncedDirs of them.
    char synced[kSyncedDirs][kPagerPathSize];
    int synced_count = 0;
    for (int p = 0; p < pending_count_; ++p) {
      char dir[kPagerPathSize];
      directory_of(pending_.get() + std::size_t(p) * kPagerPathSize, dir);
      bool seen = false;
      for (int q = 0; q < synced_count && !seen; ++q) seen = std::strcmp(dir, synced[q]) == 0;
      if (seen) continue;
      if (synced_count < kSyncedDirs) std::strcpy(synced[synced_count++], dir);
      ++counters_.syncs;
      dos::sync_directory(dir);
    }
    // An append that failed here is not retried: a message file that
    // cannot be written must not hold the database for ever.  The caller
    // reports what did not reach it.
    journal_remove();  // a journal left over is finished by the next recover()
    reset_transaction();
    return true;
  }
  if (!journal_remove()) {
    fail();
    return false;
  }
  reset_transaction();
  return true;
}

bool Pager::created_any() const {
  for (int i = 0; i < file_count_; ++i)
    if (files_[std::size_t(i)].created) return true;
  return false;
}

void Pager::reset_transaction() {
  for (int i = 0; i < file_count_; ++i) {
    FileState& fs = files_[std::size_t(i)];
    fs.touched = fs.journaled = fs.created = fs.emptied = false;
    fs.original = fs.disk;
    if (fs.length < fs.disk) fs.length = fs.disk;
  }
  std::fill(std::begin(set_runs_), std::end(set_runs_), 0u);
  set_count_ = 0;
  pending_count_ = 0;
  append_count_ = 0;
  append_used_ = 0;
  state_ = TxState::Idle;
}

bool Pager::rollback() {
  if (!frames_) return false;
  if (notice_ != nullptr) notice_(-1, 0, 0);
  for (int f = 0; f < frame_count_; ++f) {
    frames_[std::size_t(f)] = Frame{};
    frames_[std::size_t(f)].next = f + 1 < frame_count_ ? f + 1 : -1;
  }
  std::fill(buckets_.get(), buckets_.get() + bucket_mask_ + 1, -1);
  free_head_ = 0;
  probation_head_ = probation_tail_ = protected_head_ = protected_tail_ = dirty_head_ = -1;
  protected_count_ = 0;
  dirty_count_ = 0;
  // Files created by the transaction hold nothing of a commit: they go,
  // whether or not the journal got to know them.
  for (int i = 0; i < file_count_; ++i) {
    FileState& fs = files_[std::size_t(i)];
    char path[kPagerPathSize];
    if (fs.created && fs.name[0] != '\0' && build_path(fs.name, path)) dos::delete_file(path);
    fs = FileState{};
  }
  jbuf_used_ = 0;
  dos::Handle j = journal_;
  journal_ = dos::kNoHandle;
  journal_named_ = false;
  reset_transaction();
  const bool ok = undo_journal(j);
  if (!ok) state_ = TxState::Unusable;
  return ok;
}

// The rollback's work on the disk: the transaction's journal (held, or
// found beside the database) undone and released.
bool Pager::undo_journal(dos::Handle j) {
  bool ok = true;
  if (j == dos::kNoHandle && dos::find_first(journal_path_)) {
    j = dos::open_shared(journal_path_, dos::kReadWrite, dos::kShareDenyReadWrite);
    if (j == dos::kNoHandle) ok = false;
  }
  if (j != dos::kNoHandle) {
    bool committed = false;
    if (undo_from_journal(j, &committed)) {
      ok = release_journal(j);
    } else {
      dos::close_file(j);
      ok = false;
    }
  }
  return ok;
}

Pager::Recovery Pager::recover() {
  if (!frames_) return Recovery::Failed;
  if (!dos::find_first(journal_path_)) return Recovery::None;
  dos::Handle j = dos::open_shared(journal_path_, dos::kReadWrite, dos::kShareDenyReadWrite);
  if (j == dos::kNoHandle) {
    const int code = dos::last_error();
    if (code == dos::kErrFileNotFound) return Recovery::None;
    return code == dos::kErrSharingViolation || code == dos::kErrLockViolation ? Recovery::Busy
                                                                               : Recovery::Failed;
  }
  bool committed = false;
  acted_ = false;
  if (!undo_from_journal(j, &committed)) {
    dos::close_file(j);
    return Recovery::Failed;
  }
  if (!release_journal(j)) return Recovery::Failed;
  if (!acted_) return Recovery::None;
  return committed ? Recovery::Finished : Recovery::RolledBack;
}

// ---------------------------------------------------------------------------
// The journal.

bool Pager::journal_open() {
  if (journal_ != dos::kNoHandle) return true;
  journal_ = dos::create_file(journal_path_);
  if (journal_ == dos::kNoHandle) return false;
  journal_named_ = false;
  journal_end_ = 0;
  std::memcpy(jbuf_.get(), kMagic, journal::kMagicSize);
  jbuf_used_ = journal::kMagicSize;
  return true;
}

bool Pager::journal_append(char type, const char* name, std::uint32_t a, std::uint32_t b,
                           const void* payload, std::size_t length) {
  const std::size_t size = kHeadSize + length + kSumSize;
  if (length > kPagerBlock || size > kJournalBuffer) return false;
  if (jbuf_used_ + size > kJournalBuffer && !journal_flush()) return false;
  unsigned char* r = jbuf_.get() + jbuf_used_;
  journal::put_head(r, type, name, a, b, length);
  if (length > 0) std::memcpy(r + kHeadSize, payload, length);
  put32(r + kHeadSize + length, journal_record_sum(r, kHeadSize + length));
  jbuf_used_ += size;
  counters_.journal_bytes += size;
  return true;
}

bool Pager::journal_flush() {
  if (jbuf_used_ == 0) return true;
  if (!write_at(journal_, journal_end_, jbuf_.get(), jbuf_used_)) return false;
  journal_end_ += static_cast<std::uint32_t>(jbuf_used_);
  jbuf_used_ = 0;
  return true;
}

// The journal on the disk, its name too the first time.
bool Pager::journal_sync() {
  if (!journal_flush()) return false;
  ++counters_.syncs;
  if (dos::sync_file(journal_) != 0) return false;
  if (!journal_named_) {
    if (!sync_directory()) return false;
    journal_named_ = true;
  }
  return true;
}

bool Pager::journal_remove() {
  const dos::Handle j = journal_;
  journal_ = dos::kNoHandle;
  jbuf_used_ = 0;
  journal_named_ = false;
  return release_journal(j);
}

// The journal made void while this task still holds it (its magic
// overwritten, on the disk), then closed and deleted: a task that opens it
// between the close and the deletion finds nothing to undo.  Voiding is the
// commit point; the deletion only tidies, and a void journal left behind
// is deleted by the next recover().
bool Pager::release_journal(dos::Handle j) {
  const unsigned char none[journal::kMagicSize] = {};
  unsigned char magic[journal::kMagicSize];
  const bool known = read_at(j, 0, magic, sizeof magic);
  ++counters_.syncs;
  const bool voided = write_at(j, 0, none, sizeof none) && dos::sync_file(j) == 0;
  // Not known to be void on the disk (the voiding written but not synced):
  // its magic goes back, so that the rollback that follows a failed commit,
  // or the next open, still finds the journal whole, rather than taking the
  // transaction for committed when this task reports it failed.
  if (!voided && known) write_at(j, 0, magic, sizeof magic);
  dos::close_file(j);
  if (!voided) return false;
  dos::delete_file(journal_path_);
  return true;
}

// A file deleted, and the deletion on the disk: its directory synced.
void Pager::delete_durably(const char* path) {
  dos::delete_file(path);
  char dir[kPagerPathSize];
  directory_of(path, dir);
  ++counters_.syncs;
  dos::sync_directory(dir);
}

// The directory that holds `path`, as the platform takes it ("." for none).
void Pager::directory_of(const char* path, char* dir) {
  const std::size_t len = strnlen(path, kPagerPathSize - 1);
  std::size_t cut = len;
  while (cut > 0 && path[cut - 1] != '\\' && path[cut - 1] != '/' && path[cut - 1] != ':') --cut;
  if (cut == 0) {
    std::strcpy(dir, ".");
  } else {
    // The directory without its last separator ("X:" and "\" kept whole).
    std::size_t keep = cut;
    if (keep > 1 && (path[keep - 1] == '\\' || path[keep - 1] == '/') && path[keep - 2] != ':')
      --keep;
    std::memcpy(dir, path, keep);
    dir[keep] = '\0';
  }
}

bool Pager::sync_directory() {
  ++counters_.syncs;
  return dos::sync_directory(directory_[0] != '\0' ? directory_ : ".") == 0;
}

// Where a block's key is looked for first in the set of journaled blocks:
// the blocks of a file in runs of 64 side by side, each run at a place of
// its own.  A commit journals runs of neighbouring blocks, so that the
// set's memory is touched a run at a time, not all over.
std::uint32_t Pager::set_home(std::uint32_t key) const {
  const std::uint32_t run = (key - 1) >> 6;
  return (spread(run + 1) << 6 | ((key - 1) & 63)) & set_mask_;
}

// The key in slot i: 0 (none) in a run that no key has taken yet.
std::uint32_t Pager::set_key(std::uint32_t i) const {
  return (set_runs_[i >> 12] >> ((i >> 6) & 63) & 1) != 0 ? set_[i] : 0;
}

std::uint64_t Pager::set_pieces(std::uint32_t key) const {
  for (std::uint32_t i = set_home(key);; i = (i + 1) & set_mask_) {
    const std::uint32_t k = set_key(i);
    if (k == key) return set_pieces_[i];
    if (k == 0) return 0;
  }
}

bool Pager::set_insert(std::uint32_t key, std::uint64_t pieces) {
  std::uint32_t i = set_home(key);
  while (set_key(i) != 0 && set_key(i) != key) i = (i + 1) & set_mask_;
  if (set_key(i) == 0) {
    if (set_count_ >= kSetSlots / 2) {
      dos::set_last_error(dos::kErrNoMemory);
      return false;
    }
    std::uint64_t& run_bits = set_runs_[i >> 12];
    const std::uint64_t run_bit = std::uint64_t(1) << ((i >> 6) & 63);
    if ((run_bits & run_bit) == 0) {  // the run's first key: its slots cleared
      std::fill(set_.get() + (i & ~63u), set_.get() + (i & ~63u) + 64, 0u);
      run_bits |= run_bit;
    }
    set_[i] = key;
    set_pieces_[i] = 0;
    ++set_count_;
  }
  set_pieces_[i] |= pieces;
  return true;
}

// A file an append may go to: a plain name beside the database, none of
// the database's own files (a damaged journal never grows those).
bool Pager::append_name_ok(const char* name, std::size_t length) const {
  const std::size_t plen = std::strlen(prefix_);
  if (plen > 0 && strnlen(name, length) >= plen && std::memcmp(name, prefix_, plen) == 0)
    return false;
  return plain_name(name, length);
}

bool Pager::name_ok(const char* name, std::size_t length) const {
  const std::size_t n = strnlen(name, length);
  const std::size_t plen = std::strlen(prefix_);
  if (n == 0 || n < plen || std::memcmp(name, prefix_, plen) != 0) return false;
  return plain_name(name, length);
}

// One A record finished: the bytes at `at` in the file compared with the
// record's, and only what is missing appended (all of it once the file was
// found to differ: *shifted, for the file's later records too).
bool Pager::finish_append(const char* name, std::uint32_t at, const unsigned char* bytes,
                          std::size_t count, bool* shifted) {
  char path[kPagerPathSize];
  if (!build_path(name, path)) return false;
  // What the file holds, through a handle that reads (an append handle
  // does not); then the missing bytes through one that appends.
  long now = 0;
  std::size_t from = 0;  // the record's bytes already in the file
  if (dos::find_first(path)) {
    const dos::Handle r = dos::open_file(path, dos::kReadOnly);
    if (r == dos::kNoHandle) return false;
    now = length_of(r);
    bool ok = now >= 0;
    if (ok && !*shifted && std::uint64_t(now) >= at) {
      const std::size_t there = std::min<std::uint64_t>(count, std::uint64_t(now) - at);
      unsigned char* seen = stage_.get() + 2 * kPagerBlock;
      if (there > 0 && !read_at(r, at, seen, there)) {
        ok = false;
      } else {
        while (from < there && seen[from] == bytes[from]) ++from;
        if (from < there) {
          from = 0;  // something else stands there
          *shifted = true;
        }
      }
    } else {
      *shifted = true;
    }
    dos::close_file(r);
    if (!ok) return false;
  } else {
    *shifted = at != 0 || *shifted;
  }
  if (from == count) return true;
  const dos::Handle h = dos::open_append(path);
  if (h == dos::kNoHandle) return false;
  bool ok = true;
  {
    const long put = dos::write_file(h, bytes + from, count - from);
    if (put < 0 || static_cast<std::size_t>(put) != count - from) {
      if (put >= 0) dos::set_last_error(dos::kErrWriteFault);
      ok = false;
    }
    ++counters_.syncs;
    if (ok && dos::sync_file(h) != 0) ok = false;
  }
  dos::close_file(h);
  return ok;
}

// A plain file name: letters, digits and . _ $ - only, no "..".
bool Pager::plain_name(const char* name, std::size_t length) const {
  const std::size_t n = strnlen(name, length);
  if (n == 0) return false;
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    const bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                       c == '.' || c == '_' || c == '$' || c == '-';
    if (!plain) return false;
  }
  return std::strstr(name, "..") == nullptr;
}

bool Pager::build_path(const char* name, char* out) const {
  const std::size_t dlen = std::strlen(directory_);
  const std::size_t nlen = strnlen(name, kPagerNameSize);
  if (dlen + nlen >= kPagerPathSize) return false;
  std::memcpy(out, directory_, dlen);
  std::memcpy(out + dlen, name, nlen);
  out[dlen + nlen] = '\0';
  return true;
}

// Reads the journal's records up to the first that is incomplete or does
// not check (the tail of a journal cut by a crash before its sync, behind
// which no file was written).  With a K record the deletions are finished;
// otherwise the original bytes go back, every file gets its original length
// and created files are deleted.  Files are synced before the caller
// removes the journal.
bool Pager::undo_from_journal(dos::Handle journal, bool* committed) {
  *committed = false;
  const long size = length_of(journal);
  if (size < 0) return false;
  unsigned char* buf = stage_.get();
  std::uint32_t end = 0;  // end of the last good record
  std::uint32_t (*sum)(const unsigned char*, std::size_t) = journal_record_sum;
  journal::Version version = journal::Version::None;
  if (size >= long(journal::kMagicSize) && read_at(journal, 0, buf, journal::kMagicSize))
    version = journal::version_of(buf);
  if (version != journal::Version::None) end = journal::kMagicSize;
  if (version == journal::Version::Bytewise) sum = bytewise_sum;
  // No magic: a journal made void by its commit (the files hold the
  // commit), or one cut before its first sync (nothing was written to the
  // files).  Nothing to undo either way.
  if (end == 0) return true;
  acted_ = true;

  // First pass: the good records' extent, and whether K stands among them.
  std::uint32_t at = end;
  for (;;) {
    if (std::uint64_t(at) + kHeadSize + kSumSize > std::uint64_t(size)) break;
    if (!read_at(journal, at, buf, kHeadSize)) return false;
    const journal::Head head = journal::get_head(buf);
    const std::size_t len = head.length;
    const char type = head.type;
    const bool known = type == kFileRecord || type == kBytesRecord || type == kDeleteRecord ||
                       type == kCommitRecord || type == kAppendRecord;
    if (!known || !head.zero_ok || len > kPagerBlock ||
        std::uint64_t(at) + kHeadSize + len + kSumSize > std::uint64_t(size))
      break;
    if (!read_at(journal, at + kHeadSize, buf + kHeadSize, len + kSumSize)) return false;
    if (get32(buf + kHeadSize + len) != sum(buf, kHeadSize + len)) break;
    if (type == kCommitRecord) *committed = true;
    at += static_cast<std::uint32_t>(kHeadSize + len + kSumSize);
    end = at;
  }

  // Second pass: act on them.  One file is kept open at a time.
  char path[kPagerPathSize];
  char open_name[kPagerNameSize + 1] = {};
  dos::Handle h = dos::kNoHandle;
  bool ok = true;
  auto close_open = [&]() {
    if (h == dos::kNoHandle) return;
    if (dos::sync_file(h) != 0) ok = false;
    dos::close_file(h);
    h = dos::kNoHandle;
  };
  // The file of a record, opened (false: it is absent or unusable).
  auto open_named = [&](const char* name) -> bool {
    if (h != dos::kNoHandle && std::strncmp(open_name, name, kPagerNameSize) == 0) return true;
    close_open();
    if (!build_path(name, path) || !dos::find_first(path)) return false;
    h = dos::open_file(path, dos::kReadWrite);
    if (h == dos::kNoHandle) {
      ok = false;
      return false;
    }
    std::memcpy(open_name, name, kPagerNameSize);
    return true;
  };

  char append_name[kPagerNameSize + 1] = {};  // the file of the last A record
  bool shifted = false;
  bool made = false;
  for (at = journal::kMagicSize; ok && at < end;) {
    if (!read_at(journal, at, buf, kHeadSize)) return false;
    const journal::Head head = journal::get_head(buf);
    const std::size_t len = head.length;
    const char type = head.type;
    const char* name = head.name;
    const std::uint32_t a = head.a;
    const std::uint32_t b = head.b;
    if (len > 0 && !read_at(journal, at + kHeadSize, buf + kHeadSize, len)) return false;
    at += static_cast<std::uint32_t>(kHeadSize + len + kSumSize);
    if (*committed && type == kAppendRecord) {
      if (!append_name_ok(name, kPagerNameSize) || b != len || len == 0) continue;
      if (std::strncmp(append_name, name, kPagerNameSize) != 0) {
        std::memcpy(append_name, name, sizeof append_name);
        shifted = false;
        char target[kPagerPathSize];
        if (build_path(name, target) && !dos::find_first(target)) made = true;
      }
      // One that cannot be finished is given up (the database has
      // committed; a message file that cannot be written must not keep
      // it from opening).
      finish_append(name, a, buf + kHeadSize, len, &shifted);
      continue;
    }
    if (*committed) {
      if (type != kDeleteRecord || len == 0 || len >= kPagerPathSize || b != len) continue;
      char target[kPagerPathSize];
      std::memcpy(target, buf + kHeadSize, len);
      target[len] = '\0';
      if (std::strlen(target) != len) continue;  // a NUL inside: not a path we wrote
      delete_durably(target);
      continue;
    }
    if (type != kBytesRecord) continue;
    if (!name_ok(name, kPagerNameSize) || b != len || len == 0) continue;
    if (!open_named(name)) continue;
    if (!write_at(h, a, buf + kHeadSize, len)) ok = false;
  }
  close_open();
  if (ok && made) sync_directory();
  if (!ok || *committed) return ok;

  // Lengths, times and created files, in a last pass over the file
  // records: a file's time goes back after its bytes and its length (which
  // change it), and reaches the disk with them.
  for (at = journal::kMagicSize; ok && at < end;) {
    if (!read_at(journal, at, buf, kHeadSize)) return false;
    const journal::Head head = journal::get_head(buf);
    const std::size_t len = head.length;
    if (head.type == kFileRecord && len > 0 &&
        !read_at(journal, at + kHeadSize, buf + kHeadSize, len))
      return false;
    at += static_cast<std::uint32_t>(kHeadSize + len + kSumSize);
    if (head.type != kFileRecord) continue;
    if (!name_ok(head.name, kPagerNameSize) || !build_path(head.name, path) ||
        !dos::find_first(path))
      continue;
    const journal::FileRecord file = journal::decode_file(head, buf + kHeadSize, version);
    if (file.created) {
      if (dos::delete_file(path) != 0) ok = false;
      continue;
    }
    dos::Handle t = dos::open_file(path, dos::kReadWrite);
    if (t == dos::kNoHandle) {
      ok = false;
      continue;
    }
    const long now = length_of(t);
    const bool cut = now >= 0 && std::uint64_t(now) > file.original;
    if (now < 0 || (cut && dos::truncate_file(t, file.original) != 0) ||
        (file.has_time && dos::set_file_modified(t, file.time) != 0) ||
        ((cut || file.has_time) && dos::sync_file(t) != 0))
      ok = false;
    dos::close_file(t);
  }
  if (ok && !sync_directory()) ok = false;
  return ok;
}

// Four lanes over 32-byte stripes, each word mixed in by xor and an odd
// multiplier (so that any change of one word changes its lane), then the
// lanes, the length and the tail folded together.
std::uint32_t journal_record_sum(const unsigned char* p, std::size_t n) {
  constexpr std::uint64_t kOdd = 0x9E3779B97F4A7C15ull;
  std::uint64_t h[4] = {0x243F6A8885A308D3ull, 0x13198A2E03707344ull, 0xA4093822299F31D0ull,
                        0x082EFA98EC4E6C89ull};
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32)
    for (int l = 0; l < 4; ++l) h[l] = (h[l] ^ get64(p + i + 8 * std::size_t(l))) * kOdd;
  for (; i + 8 <= n; i += 8) h[0] = (h[0] ^ get64(p + i)) * kOdd;
  for (; i < n; ++i) h[1] = (h[1] ^ p[i]) * kOdd;
  std::uint64_t x = h[0] ^ std::rotl(h[1], 17) ^ std::rotl(h[2], 31) ^ std::rotl(h[3], 47) ^ n;
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDull;
  x ^= x >> 33;
  return static_cast<std::uint32_t>(x ^ (x >> 32));
}

}  // namespace engine
