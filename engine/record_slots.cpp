// Record slots of the data files: position, transfer, allocation, freeing.
#include "engine/record_slots.h"

#include <cstring>

#include "engine/engine_state.h"
#include "engine/file_manager.h"
#include "engine/io_trap.h"
#include "platform/dos.h"

namespace engine {
namespace {

constexpr std::uint64_t kBlock = kGrowthBlockSize;

DataFileHeader& header_of(int t) {
  Engine& e = db();
  if (t < 0 || t >= e.record_count()) fail_with(dos::kErrInvalidFunction);
  return e.data_headers[static_cast<std::size_t>(t)];
}

// File offset of slot n, which must be a record number whose slot lies
// within 32-bit offsets.
std::uint32_t slot_offset(const DataFileHeader& h, RecordNumber n) {
  if (n == 0) fail_with(dos::kErrInvalidData);
  const std::uint64_t offset = slot::file_offset(n, h.slot_length);
  if (offset + h.slot_length > 0xFFFFFFFFu) fail_with(dos::kErrInvalidData);
  return static_cast<std::uint32_t>(offset);
}

// Where slot n of t's data file lies, in `file` at `offset`; the file
// reopened if the pool closed it (its header on disk is always current).
// The slot's length is the header's after that.
struct SlotPlace {
  int file;
  std::uint32_t offset;
  std::uint16_t length;
};

SlotPlace place_slot(int t, RecordNumber n) {
  Engine& e = db();
  const DataFileHeader& h = header_of(t);
  const std::uint32_t offset = slot_offset(h, n);
  const int file = e.data_file_index(t);
  if (e.files[std::size_t(file)].handle == dos::kNoHandle) open_data_file(t);
  return SlotPlace{file, offset, header_of(t).slot_length};
}

// Seek to slot n of t's data file.
int seek_slot(int t, RecordNumber n) {
  const SlotPlace at = place_slot(t, n);
  file_seek(at.file, at.offset);
  return at.file;
}

}  // namespace

unsigned slot_length_of(int t) {
  Engine& e = db();
  if (t < 0 || t >= e.record_count()) fail_with(dos::kErrInvalidFunction);
  const RecordDesc& r = e.records[std::size_t(t)];
  return slot::length_of(r);
}

unsigned char* slot_data(int t, unsigned char* image) {
  Engine& e = db();
  if (t < 0 || t >= e.record_count()) fail_with(dos::kErrInvalidFunction);
  const unsigned offset = slot::data_offset(image);
  if (offset + e.records[std::size_t(t)].data_length > static_cast<unsigned>(kWorkBufferSize))
    fail_with(dos::kErrInvalidData);
  return image + offset;
}

void slot_read(int t, RecordNumber n, unsigned char* buffer) {
  const SlotPlace at = place_slot(t, n);
  file_read_at(at.file, at.offset, buffer, at.length);
}

void slot_prefetch(int t, RecordNumber n) {
  Engine& e = db();
  if (t < 0 || t >= e.record_count() || n == 0) return;
  const DataFileHeader& h = e.data_headers[static_cast<std::size_t>(t)];
  const std::uint64_t offset = slot::file_offset(n, h.slot_length);
  if (h.slot_length == 0 || offset + h.slot_length > 0xFFFFFFFFu) return;
  const int file = e.data_file_index(t);
  if (e.files[std::size_t(file)].handle == dos::kNoHandle) return;
  file_prefetch(file, static_cast<std::uint32_t>(offset), h.slot_length);
}

void slot_write(int t, RecordNumber n, const unsigned char* buffer) {
  const int file = seek_slot(t, n);
  file_write(file, buffer, header_of(t).slot_length);
}

RecordNumber slot_alloc(int t) {
  DataFileHeader& h = header_of(t);
  RecordNumber n;
  if (h.free_record != 0) {
    n = h.free_record;
    unsigned char* image = db().work(WorkBuffer::kSecond);
    slot_read(t, n, image);
    h.free_record = slot::free_link(image);
  } else {
    n = h.next_record;
    slot_offset(h, n);  // a number that still has a place in the file
    h.next_record = n + 1;
    const std::uint64_t start = std::uint64_t(n - 1) * h.slot_length;
    const std::uint64_t boundary = (start + kBlock - 1) / kBlock * kBlock;
    if (boundary - start < h.slot_length) extend_data_file(t);
  }
  write_data_header(t);
  return n;
}

void slot_free(int t, RecordNumber n, unsigned char* buffer) {
  DataFileHeader& h = header_of(t);
  slot_offset(h, n);
  // The first free slot freed again (a record deleted twice through a
  // damaged file) would link to itself, and every allocation after that
  // would hand out the same slot.
  if (n == h.free_record) fail_with(dos::kErrInvalidData);
  if (h.free_record != 0) {
    slot::set_free_link(buffer, h.free_record);
    slot_write(t, n, buffer);
  }
  h.free_record = n;
  write_data_header(t);
}

RecordNumber slot_store(int t, const unsigned char* data) {
  const RecordDesc& r = db().records[static_cast<std::size_t>(t)];
  open_data_file(t);
  unsigned char* image = db().work(WorkBuffer::kRecord);
  std::memset(image, 0, kWorkBufferSize);
  slot::set_data_offset(image, static_cast<std::uint16_t>(slot::data_offset_of(r)));
  std::memcpy(slot_data(t, image), data, r.data_length);
  const RecordNumber n = slot_alloc(t);
  slot_write(t, n, image);
  return n;
}

}  // namespace engine
