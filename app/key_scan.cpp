#include "app/key_scan.h"

#include <algorithm>
#include <cstring>

#include "engine/key_compare.h"

namespace app {

KeyScan::KeyScan(const char* record, const char* key, unsigned char* buffer, int offset, int width)
    : record_(record),
      key_(key),
      buffer_(buffer),
      offset_(offset),
      width_(width < 0                   ? 0
             : width > int(sizeof left_) ? int(sizeof left_)
                                         : width) {}

// damaged_ is not reset here, so a scan found damaged restarts after every later removal too.
DbStatus KeyScan::first() {
  have_last_ = false;
  seen_.clear();
  return met(db_fetch_first(record_, key_, buffer_));
}

DbStatus KeyScan::next() { return met(db_fetch_next(record_, key_, buffer_)); }

RecordNumber KeyScan::current_record() const {
  RecordNumber n = 0;
  return db_current_record(record_, &n) == DB_OK ? n : 0;
}

DbStatus KeyScan::met(DbStatus status) {
  if (status != DB_OK || damaged_) return status;
  const unsigned char* value = buffer_ + offset_;
  // Equal values are in order, since several records may share a key; only a fall marks damage.
  if (have_last_ && text_order(value, last_, width_) < 0) damaged_ = true;
  std::memcpy(last_, value, static_cast<std::size_t>(width_));
  have_last_ = true;
  // After a resume the records of the removed one's value are met again.
  if (rejoining_ && text_order(value, left_, width_) != 0) rejoining_ = false;
  // The insert runs even while rejoining, so records first met then are remembered as well.
  const bool again = !seen_.insert(current_record());
  if (again && !rejoining_) damaged_ = true;
  return status;
}

void KeyScan::leaving() {
  // Cleared first so that no tail of an earlier, longer value stays in the seek key.
  std::memset(left_, 0, sizeof left_);
  std::memcpy(left_, buffer_ + offset_, static_cast<std::size_t>(width_));
}

int KeyScan::text_order(const unsigned char* a, const unsigned char* b, int width) {
  // The engine's own order of text keys, which is this one.
  return width <= 0 ? 0 : engine::key_text_compare(a, b, static_cast<unsigned>(width));
}

bool KeyScan::Seen::insert(RecordNumber n) {
  if (n >= kBitLimit) return beyond_.insert(n).second;
  const std::size_t word = n / 64;
  // Record 130 is bit 2 of word 2. Growing to at least double keeps resizing rare on an ascending
  // scan.
  if (word >= bits_.size()) bits_.resize(std::max(word + 1, bits_.size() * 2), 0);
  const std::uint64_t bit = std::uint64_t(1) << (n % 64);
  const bool fresh = (bits_[word] & bit) == 0;
  bits_[word] |= bit;
  return fresh;
}

void KeyScan::Seen::clear() {
  std::fill(bits_.begin(), bits_.end(), 0);
  beyond_.clear();
}

DbStatus KeyScan::resume() {
  if (damaged_) return first();
  // A value that no entry holds lands on a neighbouring entry of the page
  // the search stopped on: the next greater one, or the page's last entry
  // when every entry of the page orders below the value.
  const DbStatus found = db_seek_key(record_, key_, left_);
  if (found != DB_OK && found != DB_BEST_GUESS) return found;
  const DbStatus read = db_fetch_current(record_, buffer_);
  if (read != DB_OK) return read;
  rejoining_ = true;
  // Order is now judged from the removed value, since that is where the scan rejoins.
  std::memcpy(last_, left_, static_cast<std::size_t>(width_));
  // A seek for "MIKE" may land on "LEE" as the page's last entry. That record was already passed,
  // so the scan steps over it without noting it as a repeat.
  if (found != DB_OK && text_order(buffer_ + offset_, left_, width_) < 0) return next();
  return met(DB_OK);
}

}  // namespace app
