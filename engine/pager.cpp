// The pager: the files of a transaction, its held writes, the spill and
// the commit protocol, and the rollback.  The frame cache is in
// pager_frames.cpp, the recovery of a journal in pager_recovery.cpp; the
// journal's bytes are the journal writer's and reader's.
#include "engine/pager.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "engine/file_io.h"
#include "engine/journal_format.h"
#include "engine/layout.h"

namespace engine {

namespace {

constexpr std::size_t kMinFrames = 16;
constexpr std::size_t kStageBlocks = 64;     // one coalesced write at most
constexpr std::size_t kSetSlots = 1u << 17;  // journaled blocks: half of it usable
static_assert(kSetSlots / 64 / 64 == Pager::kSetRunWords);
constexpr int kSyncedDirs = 8;  // directories remembered as synced at a commit
constexpr std::size_t kPieceSize = std::size_t(1) << Pager::kPieceShift;
static_assert(kPagerBlock / kPieceSize == 64);
constexpr std::uint32_t kMaxFiles = 1u << (32 - 20);

static_assert(journal::kNameSize == kPagerNameSize);
static_assert(journal::kPathSize == kPagerPathSize);
static_assert(journal::kMaxPayload == kPagerBlock);
// The stage holds a whole record when the reader reads into it.
static_assert(kStageBlocks * kPagerBlock >= journal::kMaxRecord);

// The pieces of a block that bytes [within, within + count) of it become
// when `bytes` are written there over `block`: when `compare`, only the
// pieces whose bytes change; else every piece the range touches.
std::uint64_t changed_pieces(const unsigned char* block, std::size_t within,
                             const unsigned char* bytes, std::size_t count, bool compare) {
  std::uint64_t pieces = 0;
  const std::size_t end = within + count;
  for (std::size_t at = within; at < end;) {
    const std::size_t piece = at >> Pager::kPieceShift;
    const std::size_t stop = std::min(end, (piece + 1) << Pager::kPieceShift);
    if (!compare || std::memcmp(block + at, bytes + (at - within), stop - at) != 0)
      pieces |= std::uint64_t(1) << piece;
    at = stop;
  }
  return pieces;
}

}  // namespace

Pager::Pager() = default;
Pager::~Pager() { close(); }

bool Pager::open(const char* directory, const char* prefix, const char* journal_name, int files,
                 std::size_t budget, const char* append_stem) {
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
    set_.reset(new std::uint32_t[kSetSlots]);         // a run's slots, cleared as it is first used
    set_pieces_.reset(new std::uint64_t[kSetSlots]);  // a slot's, written with its key
    journal_.allocate(journal_path_, directory_, &counters_.journal_bytes, &counters_.syncs);
    pending_.reset(new char[std::size_t(kPagerPendingMax) * kPagerPathSize]);  // touched as used
    deleting_.reset(new const char*[std::size_t(kPagerPendingMax)]);
    deleting_errors_.reset(new int[std::size_t(kPagerPendingMax)]);
    append_bytes_.reset(new unsigned char[kPagerAppendBudget]);
  } catch (const std::bad_alloc&) {
    close();
    dos::set_last_error(dos::kErrNoMemory);
    return false;
  }
  // The judge of a journal found beside the database: the tables of
  // files / 2 record types, deletions never in the database's directory.
  {
    std::string host;
    if (dos::resolved_host_path(journal_path_, host)) host.erase(host.find_last_of('/'));
    journal::Board board;
    board.prefix = prefix_;
    board.record_types = files / 2;
    board.directory_host = host.c_str();
    board.append_stem = append_stem != nullptr && append_stem[0] != '\0' ? append_stem : nullptr;
    if (!judge_.open(board)) {
      close();
      dos::set_last_error(dos::kErrNoMemory);
      return false;
    }
  }
  static_assert(kPendingScratch <= kStageBlocks * kPagerBlock);
  if (!kept_.bind(directory_, prefix_, stage_.get())) {
    close();
    return false;
  }
  kept_state_ = PendingAppends::State{};
  kept_scanned_ = false;
  journal_left_ = false;
  append_outcome_ = PendingAppends::Outcome{};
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
  pending_count_ = carried_count_ = undeleted_count_ = 0;
  append_used_ = 0;
  append_records_ = 0;
  append_target_count_ = 0;
  kept_journaled_ = kept_spilled_ = deliver_waiting_ = false;
  state_ = TxState::Idle;
  changes_ = 0;
  counters_ = Counters{};
  return true;
}

void Pager::close() {
  state_ = TxState::Closed;
  journal_.release();
  files_.reset();
  frames_.reset();
  data_.reset();
  buckets_.reset();
  order_.reset();
  stage_.reset();
  set_.reset();
  set_pieces_.reset();
  pending_.reset();
  deleting_.reset();
  deleting_errors_.reset();
  append_bytes_.reset();
  judge_.close();
  file_count_ = frame_count_ = 0;
  dirty_count_ = 0;
  pending_count_ = carried_count_ = 0;
  append_used_ = 0;
  append_records_ = 0;
}

// ---------------------------------------------------------------------------
// Files.

Pager::FileState* Pager::file_state(int file) const {
  if (!files_ || file < 0 || file >= file_count_) {
    dos::set_last_error(dos::kErrBadHandle);
    return nullptr;
  }
  return &files_[static_cast<std::size_t>(file)];
}

bool Pager::attach(int file, dos::Handle h, const char* name) {
  FileState* fs = file_state(file);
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
  FileState* fs = file_state(file);
  if (fs == nullptr || !fs->attached) return false;
  fs->handle = h;
  return true;
}

bool Pager::detach(int file) {
  FileState* fs = file_state(file);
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
  FileState* fs = file_state(file);
  if (fs == nullptr || path == nullptr || name == nullptr) return dos::kNoHandle;
  char copy[kPagerNameSize + 1] = {};
  std::memcpy(copy, name, strnlen(name, kPagerNameSize));
  dos::Handle h = dos::create_new_file(path);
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
  FileState* fs = file_state(file);
  if (fs == nullptr || !fs->attached || fs->journaled) return false;
  fs->touched = fs->created = true;
  fs->original = 0;
  if (state_ == TxState::Idle) state_ = TxState::Changed;
  return true;
}

bool Pager::empty_file(int file) {
  FileState* fs = file_state(file);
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
  FileState* fs = file_state(file);
  if (fs == nullptr || !fs->attached) return -1;
  return static_cast<long>(fs->length);
}

bool Pager::TEST_view(int file, std::string& bytes) const {
  FileState* fs = file_state(file);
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

bool Pager::write(int file, std::uint32_t offset, const void* buffer, std::size_t count) {
  FileState* fs = file_state(file);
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
  if (!journal_dirty(only_file) || !journal_emptied() || !journal_.sync() ||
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
  std::memcpy(record.name, fs.name, sizeof record.name);
  record.original = fs.original;
  record.created = fs.created;
  record.has_time = !fs.created;
  record.time = fs.modified;
  if (!journal_.add_file(record)) return false;
  fs.journaled = true;
  return true;
}

// The journal records that must precede the writes of the held blocks: the
// file records of the files concerned and the original bytes of every
// block not journaled yet that lies within its file's original length.
bool Pager::journal_dirty(int only_file) {
  if (dirty_count_ == 0) return true;
  if (!open_journal()) return false;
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
bool Pager::journal_original(int file, FileState& fs, std::uint32_t block, std::uint64_t pieces) {
  const std::uint64_t start = std::uint64_t(block) << kBlockShift;
  if (start >= fs.original) return true;
  const std::uint32_t key = block_key(file, block);
  const std::size_t extent = std::min<std::uint64_t>(kPagerBlock, fs.original - start);
  const std::size_t within = (extent + kPieceSize - 1) >> kPieceShift;
  if (within < 64) pieces &= (std::uint64_t(1) << within) - 1;
  pieces &= ~set_pieces(key);
  if (pieces == 0) return true;
  const std::size_t first = std::size_t(std::countr_zero(pieces)) << kPieceShift;
  const std::size_t last =
      std::min(extent, std::size_t(64 - std::countl_zero(pieces)) << kPieceShift);
  unsigned char* at = stage_.get();
  if (!read_at(fs.handle, static_cast<std::uint32_t>(start + first), at + first, last - first))
    return false;
  for (std::uint64_t rest = pieces; rest != 0;) {
    const unsigned lo = unsigned(std::countr_zero(rest));
    const unsigned hi = lo + unsigned(std::countr_one(rest >> lo));
    const std::size_t from = std::size_t(lo) << kPieceShift;
    const std::size_t to = std::min(extent, std::size_t(hi) << kPieceShift);
    if (!journal_.add_bytes(
            {fs.name, static_cast<std::uint32_t>(start + from), at + from, to - from}))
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

// The touched files synced in one batch (side by side where the platform
// can): all of them must reach the disk before the commit point, and none
// waits on another.  Those synced before the first that fails are no
// longer written.
bool Pager::sync_touched() {
  constexpr std::size_t kBatch = 64;
  dos::Handle handles[kBatch];
  int touched[kBatch];
  for (int i = 0; i < file_count_;) {
    std::size_t count = 0;
    for (; i < file_count_ && count < kBatch; ++i) {
      const FileState& fs = files_[std::size_t(i)];
      if (!fs.written || !fs.attached) continue;
      handles[count] = fs.handle;
      touched[count++] = i;
    }
    const std::size_t synced = dos::sync_files(handles, count);
    counters_.syncs += synced < count ? synced + 1 : synced;
    for (std::size_t k = 0; k < synced; ++k) files_[std::size_t(touched[k])].written = false;
    if (synced < count) return false;
  }
  return true;
}

// A pending deletion's path split into its directory (the length) and its
// name; false for a path that is not an absolute directory and a plain
// name that fits a record.
bool split_deletion(const char* path, std::size_t* dir_length, const char** name) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return false;
  *dir_length = std::size_t(slash - path);
  *name = slash + 1;
  return journal::absolute_directory(path, *dir_length) &&
         journal::plain_name(*name, kPagerNameSize + 1);
}

bool Pager::delete_after_commit(const char* path) {
  if (path == nullptr || pending_count_ >= kPagerPendingMax) return false;
  const std::size_t len = strnlen(path, kPagerPathSize);
  std::size_t dir_length = 0;
  const char* name = nullptr;
  if (len == 0 || len >= kPagerPathSize || !split_deletion(path, &dir_length, &name) ||
      !judge_.deletion_ok(path, dir_length, name))
    return false;
  char* slot = pending_.get() + std::size_t(pending_count_) * kPagerPathSize;
  std::memcpy(slot, path, len);
  slot[len] = '\0';
  ++pending_count_;
  return true;
}

// A deletion that failed kept pending, carried into the next journals
// (once: one already carried stays as it is).  False when there is no
// room for it.
bool Pager::keep_pending(const char* path, int error) {
  if (undeleted_count_ < kUndeletedKept) {
    std::strncpy(undeleted_paths_[undeleted_count_], path, kPagerPathSize - 1);
    undeleted_errors_[undeleted_count_] = error;
  }
  ++undeleted_count_;
  for (int p = 0; p < carried_count_; ++p)
    if (std::strcmp(pending_.get() + std::size_t(p) * kPagerPathSize, path) == 0) return true;
  if (carried_count_ >= kPagerPendingMax) return false;
  // Room at the front: a transaction's own deletions, behind the carried
  // ones, move one place on.
  if (pending_count_ >= kPagerPendingMax) return false;
  char* first = pending_.get() + std::size_t(carried_count_) * kPagerPathSize;
  std::memmove(first + kPagerPathSize, first,
               std::size_t(pending_count_ - carried_count_) * kPagerPathSize);
  std::strncpy(first, path, kPagerPathSize - 1);
  first[kPagerPathSize - 1] = '\0';
  ++carried_count_;
  ++pending_count_;
  return true;
}

const char* Pager::undeleted(int i, int* error) const {
  if (i < 0 || i >= undeleted_count_ || i >= kUndeletedKept) return nullptr;
  if (error != nullptr) *error = undeleted_errors_[i];
  return undeleted_paths_[i];
}

// The journal made (when it is not open yet), the deletions carried from
// earlier commits first in it.
bool Pager::journal_open() {
  if (journal_.is_open()) return true;
  if (!journal_.open()) return false;
  for (int p = 0; p < carried_count_; ++p) {
    const char* path = pending_.get() + std::size_t(p) * kPagerPathSize;
    std::size_t dir_length = 0;
    const char* name = nullptr;
    if (split_deletion(path, &dir_length, &name) &&
        !journal_.add_delete(path, dir_length, name, true))
      return false;
  }
  return true;
}

// After the commit point: the pending deletions made, in one batch that
// the environment may carry out side by side (in what order they happen is of
// no matter now: a crash among them leaves the rest to the next
// recover()), and their directories synced.  Those that fail (a file
// already gone does not) stay pending, moved to the front: how many.
int Pager::make_pending_deletions() {
  const int total = pending_count_;
  undeleted_count_ = 0;
  const char** batch = deleting_.get();
  int* errors = deleting_errors_.get();
  char* slots = pending_.get();
  for (int k = 0; k < total; ++k) batch[k] = slots + std::size_t(k) * kPagerPathSize;
  dos::delete_files(batch, std::size_t(total), errors);
  // Each directory once (held files mostly share one): the directories
  // synced so far are remembered, the first kSyncedDirs of them.
  char synced[kSyncedDirs][kPagerPathSize];
  int synced_count = 0;
  for (int k = 0; k < total; ++k) {
    char dir[kPagerPathSize];
    directory_of(batch[k], dir);
    bool seen = false;
    for (int q = 0; q < synced_count && !seen; ++q) seen = std::strcmp(dir, synced[q]) == 0;
    if (seen) continue;
    if (synced_count < kSyncedDirs) std::strcpy(synced[synced_count++], dir);
    ++counters_.syncs;
    dos::sync_directory(dir);
  }
  int kept = 0;
  for (int k = 0; k < total; ++k) {
    const int code = errors[k];
    const int error = code == dos::kErrFileNotFound || code == dos::kErrPathNotFound ? 0 : code;
    if (error == 0) continue;
    char* path = slots + std::size_t(k) * kPagerPathSize;
    // Only a regular file is a held file to delete: a directory (or
    // anything else) standing in its place is left, and not pending.
    if (!dos::find_first(path) && dos::last_error() == dos::kErrNoMoreFiles) continue;
    if (undeleted_count_ < kUndeletedKept) {
      std::strncpy(undeleted_paths_[undeleted_count_], path, kPagerPathSize - 1);
      undeleted_errors_[undeleted_count_] = error;
    }
    ++undeleted_count_;
    // Moved towards the front, over slots already done with.
    if (kept != k) std::memmove(slots + std::size_t(kept) * kPagerPathSize, path, kPagerPathSize);
    ++kept;
  }
  return kept;
}

bool Pager::append_after_commit(const char* name, const void* bytes, std::size_t count) {
  if (!append_bytes_ || name == nullptr || (bytes == nullptr && count > 0)) return false;
  if (!append_name_ok(name, kPagerNameSize + 1) ||
      strnlen(name, kPagerNameSize + 1) > kPagerNameSize || count > kPendingRecordMax)
    return false;
  if (count == 0) return true;
  int t = 0;
  while (t < append_target_count_ &&
         std::strncmp(append_targets_[t].name, name, kPagerNameSize) != 0)
    ++t;
  if (t == append_target_count_) {
    if (append_target_count_ >= kPendingTargetMax) return false;
    append_targets_[t] = PendingAppends::Cursor{};
    std::memcpy(append_targets_[t].name, name, strnlen(name, kPagerNameSize));
    ++append_target_count_;
  }
  const std::size_t size = kPendingRecordHead + count + kPendingSumSize;
  if (size > kPagerAppendBudget - append_used_ && !spill_appends()) return false;
  append_used_ += PendingAppends::encode(append_bytes_.get() + append_used_, name, bytes, count);
  ++append_records_;
  return true;
}

// The pending file as it is on disk, read once after the open (and again
// after each commit or rollback).
bool Pager::scan_kept() {
  if (kept_scanned_) return true;
  kept_scanned_ = kept_.scan(kept_state_);
  if (!kept_scanned_) kept_state_ = PendingAppends::State{};
  return kept_scanned_;
}

void Pager::rescan_kept() {
  kept_scanned_ = false;
  scan_kept();
}

// Whether the commit appends: its own appends, or (when asked for) those
// that wait from earlier commits.  Those that wait always go first.
bool Pager::appending() const {
  return append_used_ > 0 || kept_spilled_ || (deliver_waiting_ && kept_state_.waiting() > 0);
}

// The pending file's length before the transaction, in the journal before
// anything of the transaction reaches it: a rollback cuts it back (or
// deletes it when the transaction made it).
bool Pager::journal_kept(bool sync) {
  if (kept_journaled_) return true;
  if (!scan_kept() || !open_journal()) return false;
  journal::FileRecord f;
  std::memcpy(f.name, kept_.name(), std::strlen(kept_.name()) + 1);
  f.original = kept_state_.exists && kept_state_.header_sound ? kept_state_.end : 0;
  f.created = !kept_state_.exists;
  if (!journal_.add_file(f) || (sync && !journal_.sync())) return false;
  kept_journaled_ = true;
  return true;
}

// The appends held, gone early to the pending file to make room.
bool Pager::spill_appends() {
  if (!journal_kept(true) || !add_appends()) return false;
  kept_spilled_ = true;
  return true;
}

bool Pager::add_appends() {
  if (append_records_ > 0 &&
      !kept_.add_encoded(kept_state_, append_bytes_.get(), append_used_, append_records_))
    return false;
  append_used_ = 0;
  append_records_ = 0;
  return true;
}

// Before K: where the delivery starts in the pending file (the count its
// header gives), and every file it appends to with its length now, so that
// recovery finds what reached each of them.
bool Pager::journal_append_targets() {
  if (!journal_.add_append_mark({kept_.name(), kept_state_.delivered})) return false;
  for (int k = 0; k < kept_state_.target_count; ++k) {
    const char* name = kept_state_.targets[k].name;
    int t = 0;
    while (t < append_target_count_ &&
           std::strncmp(append_targets_[t].name, name, kPagerNameSize) != 0)
      ++t;
    if (t < append_target_count_ || append_target_count_ >= 2 * kPendingTargetMax) continue;
    append_targets_[append_target_count_++] = kept_state_.targets[k];
  }
  for (int t = 0; t < append_target_count_; ++t) {
    PendingAppends::Cursor& c = append_targets_[t];
    char path[kPagerPathSize];
    if (!build_path(c.name, path)) return false;
    c.at = 0;
    if (dos::find_first(path)) {
      const dos::Handle h = dos::open_file(path, dos::kReadOnly);
      if (h == dos::kNoHandle) return false;
      const long len = length_of(h);
      dos::close_file(h);
      if (len < 0) return false;
      c.at = static_cast<std::uint32_t>(len);
    } else if (!dos::is_absence(dos::last_error())) {
      return false;  // a search that failed tells nothing of the file
    }
    if (!journal_.add_append_mark({c.name, c.at})) return false;
  }
  return true;
}

// After K: the pending file's appends delivered, the oldest first.  What
// its files do not take waits there; the outcome tells the caller.  False
// when the pending file itself could not be read or its count written: the
// journal must then stay, so that its recovery tells what was delivered.
bool Pager::deliver_appends() {
  PendingAppends::Outcome out;
  const bool ok = kept_.deliver(kept_state_.delivered, append_targets_, append_target_count_, out);
  if (!ok && out.error == 0)
    out.error = dos::last_error() != 0 ? dos::last_error() : dos::kErrWriteFault;
  append_outcome_ = out;
  rescan_kept();
  append_outcome_.waiting = kept_state_.waiting();
  ++counters_.syncs;
  return ok;
}

// The transaction's journal, made when it is not open yet; a committed one
// left behind is finished first.
bool Pager::open_journal() {
  if (journal_left_ && !journal_.is_open() && !finish_left_journal()) return false;
  return journal_open();
}

// A committed journal left by a commit whose delivery could not be written
// down: finished (its appends recognised where they reached their files)
// before a new journal takes its place.
bool Pager::finish_left_journal() {
  const dos::Handle j =
      dos::open_shared(journal_path_, dos::kReadWrite, dos::kShareDenyReadWrite | dos::kOwnFile);
  if (j == dos::kNoHandle) return false;
  // Deletions it could not make are carried by the next journal, which
  // takes its place.
  const Undo undo = settle_journal(j);
  if (undo == Undo::Refused || undo == Undo::Failed) return false;
  journal_left_ = false;
  rescan_kept();
  return true;
}

void Pager::journal_left(int code, const char* doing) {
  journal_left_error_ = code != 0 ? code : dos::kErrGeneralFailure;
  dos::errf(
      "Rollback journal %s: cannot %s after the commit (%s); the commit stands, and the "
      "next open of the database finishes and removes it.\n",
      dos::shown_host_path(journal_path_).c_str(), doing, dos::error_reason(journal_left_error_));
}

bool Pager::commit() {
  append_outcome_ = PendingAppends::Outcome{};
  journal_left_error_ = 0;
  undeleted_count_ = 0;
  if (state_ == TxState::Failed || state_ == TxState::Unusable) return false;
  bool touched = false;
  for (int i = 0; i < file_count_; ++i) touched = touched || files_[std::size_t(i)].touched;
  if (deliver_waiting_ && !scan_kept()) {
    fail();
    return false;
  }
  const bool appends = appending();
  if (!touched && dirty_count_ == 0 && pending_count_ == 0 && !appends && !journal_.is_open()) {
    append_outcome_.waiting = kept_state_.waiting();
    deliver_waiting_ = false;
    state_ = TxState::Idle;
    return true;
  }
  if (!open_journal() || !journal_dirty(-1) || !journal_emptied()) {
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
  // This transaction's deletions (the carried ones stand first in the
  // journal already).
  for (int p = carried_count_; p < pending_count_; ++p) {
    const char* path = pending_.get() + std::size_t(p) * kPagerPathSize;
    std::size_t dir_length = 0;
    const char* name = nullptr;
    if (split_deletion(path, &dir_length, &name) &&
        !journal_.add_delete(path, dir_length, name, false)) {
      fail();
      return false;
    }
  }
  if (appends && !journal_kept(false)) {
    fail();
    return false;
  }
  // The names of created files durable too, before the commit point.
  if (!journal_.sync() || !write_dirty(-1) || !cut_emptied() || !sync_touched() ||
      (created_any() && !sync_directory())) {
    fail();
    return false;
  }
  if (pending_count_ > 0 || appends) {
    if ((appends && (!add_appends() || !journal_append_targets())) || !journal_.add_commit() ||
        !journal_.sync()) {
      fail();
      return false;
    }
    // Committed: what follows can only be finished, never undone.  The
    // appends and deletions are made durable before the journal that holds
    // them goes.
    const bool delivered = !appends || deliver_appends();
    const int kept = make_pending_deletions();
    // An append that its file did not take waits in the pending file: the
    // caller reports it, a later commit delivers it.  A deletion that failed
    // stays pending: the journal that holds it (committed) stays on the disk
    // until the next transaction's journal carries it, or the next recover()
    // tries it again.  When what was delivered could not be written down,
    // the journal stays too, finished before the next transaction's journal
    // is made (or by the next open).
    if (kept > 0 || !delivered) {
      dos::close_file(journal_.take());
      journal_left_ = !delivered;
      if (!delivered) journal_left(append_outcome_.error, "write down what its appends delivered");
    } else {
      // A journal left over is finished by the next recover().
      int left = 0;
      if (!journal_.remove(&left)) left = dos::last_error();
      if (left != 0) journal_left(left, "remove it");
    }
    reset_transaction();
    pending_count_ = carried_count_ = kept;
    return true;
  }
  int left = 0;
  if (!journal_.remove(&left)) {
    fail();
    return false;
  }
  if (left != 0) journal_left(left, "remove it");
  undeleted_count_ = 0;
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
  pending_count_ = carried_count_;  // the carried deletions stay
  append_used_ = 0;
  append_records_ = 0;
  append_target_count_ = 0;
  kept_journaled_ = kept_spilled_ = deliver_waiting_ = false;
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
  dos::Handle j = journal_.take();
  reset_transaction();
  const bool ok = undo_journal(j);
  if (!ok) state_ = TxState::Unusable;
  journal_left_ = false;  // finished by the undo, or left for the next open
  rescan_kept();          // cut back to what it held before the transaction
  return ok;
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

}  // namespace engine
