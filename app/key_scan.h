// A scan of one record type in the order of one of its character keys that
// goes on after a removal from where the removed record stood, instead of
// starting again from the first record.
//
// Starting again visits once more every record that the scan has passed;
// a pass whose verdicts on those records cannot have changed gains nothing
// from it but time.  The key's entries are in key order, so the first entry
// at or after the removed record's value is the first record that a
// restarted scan would judge differently from "seen before, stays": the
// records of an equal value are met again (as a restart meets them), those
// of lower values are not.  A pass whose removals can change the verdict on
// records already passed calls restart() for those cases.
#pragma once

#include <cstdint>
#include <unordered_set>
#include <vector>

#include "engine/db.h"

namespace app {

class KeyScan {
 public:
  // The scan of `record` in `key` order into `buffer`, whose key field
  // lies at `offset` and is `width` bytes long.
  KeyScan(const char* record, const char* key, unsigned char* buffer, int offset, int width);

  DbStatus first();  // db_fetch_first
  DbStatus next();   // db_fetch_next

  // Before the record in the buffer is removed (or re-keyed): remembers
  // its key value.
  void leaving();
  // After the removal: fetches the first record whose key value is not
  // below the remembered one; the status of the fetch that moves the scan.
  DbStatus resume();

  // Character key order: upper-cased bytes, up to the first NUL of `a` or
  // the field width.
  static int text_order(const unsigned char* a, const unsigned char* b, int width);

  // The record numbers met since first(): a bit each for the numbers a
  // data file's slots take, a set for any beyond (a damaged currency).
  class Seen {
   public:
    bool insert(RecordNumber n);  // true when n is new
    void clear();

   private:
    static constexpr RecordNumber kBitLimit = RecordNumber(1) << 22;
    std::vector<std::uint64_t> bits_;
    std::unordered_set<RecordNumber> beyond_;
  };

 private:
  const char* record_;
  const char* key_;
  unsigned char* buffer_;
  int offset_;
  int width_;
  // Notes the record just fetched: its order against the one before, and
  // whether it was met before.
  DbStatus met(DbStatus status);
  RecordNumber current_record() const;

  unsigned char left_[64] = {};
  unsigned char last_[64] = {};
  bool have_last_ = false;
  bool damaged_ = false;
  bool rejoining_ = false;  // meeting the removed record's value again

  Seen seen_;
};

}  // namespace app
