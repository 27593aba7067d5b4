// The pager's frame cache: blocks of the files held in frames, found by a
// hash of file and block, clean frames in probation and protected lists
// (the order is described in pager.h), and the reads served from them.
#include <algorithm>
#include <cstring>

#include "engine/pager.h"

namespace engine {

namespace {

// The protected share of the frames that hold no held write, in percent.
// On the largest board's nightly run, where held writes take most frames,
// a half cut the block reads most (a fifth to four fifths cut fewer, none
// leaves plain recency, all of them makes new blocks go first and reads
// far more).
constexpr int kProtectedPercent = 50;

}  // namespace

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
  FileState* fs = file_state(file);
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

}  // namespace engine
