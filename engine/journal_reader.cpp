// The journal reader: the good records' extent, then passes over them.
#include "engine/journal_reader.h"

#include "engine/file_io.h"

namespace engine {

bool JournalReader::scan() {
  using namespace journal;
  const long size = length_of(handle_);
  if (size < 0) return false;
  version_ = Version::None;
  committed_ = false;
  end_ = 0;
  // A read that fails is no journal without magic: the scan fails.
  if (size >= long(kMagicSize)) {
    if (!read_at(handle_, 0, buffer_, kMagicSize)) return false;
    version_ = version_of(buffer_);
  }
  // end_ is still 0 here, so next() returns 0 at once, wherever at_ stands.
  if (version_ == Version::None) return true;
  end_ = kMagicSize;
  for (std::uint32_t at = end_;;) {
    // Summed in 64 bits, so a position near 4 GiB cannot wrap and pass the size test.
    if (std::uint64_t(at) + kHeadSize + kSumSize > std::uint64_t(size)) break;
    if (!read_at(handle_, at, buffer_, kHeadSize)) return false;
    const char kind = static_cast<char>(buffer_[field::kKind]);
    const std::size_t len = head_length(buffer_);
    // A bad record ends the extent without failing the scan. len is bounded before the payload is
    // read, because the buffer may hold no more than kMaxRecord bytes.
    if (!known_kind(kind) || !head_zero_ok(buffer_) || len > kMaxPayload ||
        std::uint64_t(at) + kHeadSize + len + kSumSize > std::uint64_t(size))
      break;
    if (!read_at(handle_, at + kHeadSize, buffer_ + kHeadSize, len + kSumSize)) return false;
    if (get32(buffer_ + kHeadSize + len) != record_sum(version_, buffer_, kHeadSize + len)) break;
    if (kind == kCommitRecord) committed_ = true;
    at += static_cast<std::uint32_t>(kHeadSize + len + kSumSize);
    // Moves only once the sum has matched, which lets next() walk the records without checking
    // them again.
    end_ = at;
  }
  rewind();
  return true;
}

int JournalReader::next(journal::Record& r, char payload_kind) {
  using namespace journal;
  if (at_ >= end_) return 0;
  if (!read_at(handle_, at_, buffer_, kHeadSize)) return -1;
  decode_head(buffer_, r);
  // The payload lies in the shared buffer and lasts only until the next call.
  r.payload = buffer_ + kHeadSize;
  if (r.length > 0 && (payload_kind == 0 || r.kind == payload_kind) &&
      !read_at(handle_, at_ + kHeadSize, buffer_ + kHeadSize, r.length))
    return -1;
  // Steps over the payload whether or not it was read.
  at_ += static_cast<std::uint32_t>(kHeadSize + r.length + kSumSize);
  return 1;
}

}  // namespace engine
