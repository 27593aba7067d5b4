// The journal writer: records buffered, written, synced; the journal voided.
#include "engine/journal_writer.h"

#include <cstring>

#include "engine/file_io.h"

namespace engine {

// Only the pointers to the path, the directory and the counters are kept, so what they point at
// must outlive the writer's use of them.
void JournalWriter::allocate(const char* path, const char* directory, std::uint64_t* bytes,
                             std::uint64_t* syncs) {
  buffer_.reset(new unsigned char[kBufferSize]);
  path_ = path;
  directory_ = directory;
  bytes_ = bytes;
  syncs_ = syncs;
  handle_ = dos::kNoHandle;
  named_ = false;
  end_ = 0;
  used_ = 0;
}

void JournalWriter::release() {
  if (handle_ != dos::kNoHandle) dos::close_file(handle_);
  handle_ = dos::kNoHandle;
  buffer_.reset();
  used_ = 0;
}

bool JournalWriter::open() {
  if (handle_ != dos::kNoHandle) return true;
  handle_ = dos::create_file(path_);
  if (handle_ == dos::kNoHandle) return false;
  named_ = false;
  end_ = 0;
  // The magic takes the first bytes of the buffer, so the first flush puts it at offset 0, ahead
  // of the records. It is not counted in *bytes_.
  std::memcpy(buffer_.get(), journal::kMagic, journal::kMagicSize);
  used_ = journal::kMagicSize;
  return true;
}

unsigned char* JournalWriter::reserve(std::size_t size) {
  static_assert(journal::kMaxRecord <= JournalWriter::kBufferSize);
  if (size > journal::kMaxRecord) return nullptr;
  // With 65,500 bytes used, a 40-byte record would end at 65,540, past the 65,536 held: the buffer
  // is flushed and the record starts at its front. used_ does not move until added().
  if (used_ + size > kBufferSize && !flush()) return nullptr;
  return buffer_.get() + used_;
}

void JournalWriter::added(std::size_t size) {
  used_ += size;
  *bytes_ += size;
}

template <typename Encode>
bool JournalWriter::add(std::size_t payload, Encode encode) {
  // Tested before the head and sum sizes are added, so a huge payload cannot wrap round to a small
  // size.
  if (payload > journal::kMaxPayload) return false;
  unsigned char* r = reserve(journal::kHeadSize + payload + journal::kSumSize);
  if (r == nullptr) return false;
  // The payload size is an upper bound; the buffer advances by what encode returns.
  added(encode(r));
  return true;
}

bool JournalWriter::add_file(const journal::FileRecord& f) {
  return add(f.has_time ? journal::kFileTimeSize : 0,
             [&](unsigned char* r) { return journal::encode_file(r, f); });
}

bool JournalWriter::add_bytes(const journal::BytesRecord& b) {
  return add(b.count, [&](unsigned char* r) { return journal::encode_bytes(r, b); });
}

bool JournalWriter::add_delete(const char* directory, std::size_t length, const char* name,
                               bool pending) {
  const char kind = pending ? journal::kPendingRecord : journal::kDeleteRecord;
  return add(length, [&](unsigned char* r) {
    return journal::encode_delete(r, kind, directory, length, name);
  });
}

bool JournalWriter::add_append_mark(const journal::AppendMark& m) {
  return add(0, [&](unsigned char* r) { return journal::encode_append_mark(r, m); });
}

bool JournalWriter::add_commit() {
  return add(0, [](unsigned char* r) { return journal::encode_commit(r); });
}

bool JournalWriter::flush() {
  if (used_ == 0) return true;
  // A failed write leaves end_ and used_ alone, so another flush writes the same bytes at the same
  // offset.
  if (!write_at(handle_, end_, buffer_.get(), used_)) return false;
  end_ += static_cast<std::uint32_t>(used_);
  used_ = 0;
  return true;
}

bool JournalWriter::sync_directory() {
  ++*syncs_;
  return dos::sync_directory(directory_[0] != '\0' ? directory_ : ".") == 0;
}

bool JournalWriter::sync() {
  if (!flush()) return false;
  ++*syncs_;
  if (dos::sync_file(handle_) != 0) return false;
  // The directory is synced after the file, once per journal; named_ stays false when that fails,
  // so the next sync() tries again.
  if (!named_) {
    if (!sync_directory()) return false;
    named_ = true;
  }
  return true;
}

bool JournalWriter::remove(int* left) {
  // The handle is given up before the result is known, since release_journal closes it on success
  // and failure alike.
  const dos::Handle j = take();
  return release_journal(j, path_, syncs_, left);
}

dos::Handle JournalWriter::take() {
  const dos::Handle j = handle_;
  handle_ = dos::kNoHandle;
  used_ = 0;
  named_ = false;
  return j;
}

bool release_journal(dos::Handle j, const char* path, std::uint64_t* syncs, int* left) {
  const unsigned char none[journal::kMagicSize] = {};
  unsigned char magic[journal::kMagicSize];
  // Saved before it is overwritten; if this read fails there is nothing to put back.
  const bool known = read_at(j, 0, magic, sizeof magic);
  ++*syncs;
  const bool voided = write_at(j, 0, none, sizeof none) && dos::sync_file(j) == 0;
  // Not known to be void on the disk (the voiding written but not synced):
  // its magic goes back, so that the rollback that follows a failed commit,
  // or the next open, still finds the journal whole, rather than taking the
  // transaction for committed when this task reports it failed.
  if (!voided && known) write_at(j, 0, magic, sizeof magic);
  dos::close_file(j);
  if (!voided) return false;
  // The journal is already void, so a failed deletion still returns true. *left is not written
  // otherwise, so the caller must set it beforehand.
  if (dos::delete_file(path) != 0 && !dos::is_absence(dos::last_error()) && left != nullptr)
    *left = dos::last_error();
  return true;
}

}  // namespace engine
