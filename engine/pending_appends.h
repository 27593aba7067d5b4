// Appends after a commit: the bytes that a transaction appends to files
// beside the database once it has committed (lines that other programs
// read, such as the node's message file), each append whole or not at all,
// in their order, exactly once, and never lost when a file cannot take them
// tonight.
//
// The pending file beside the database holds every append not yet
// delivered.  A transaction's appends are added to it before the commit
// point (a full disk then fails the commit, never the appends), and
// delivered after it, the oldest first: a commit delivers what earlier ones
// could not before its own.  Its bytes:
//
//   header  magic "VLPEND01" (8), count of records delivered (4), checksum
//           (4) of the 12 bytes before it
//   record  target name (12, padded with NULs), byte count (2), zero (2),
//           the bytes, checksum (4) of the record's bytes before it
//
// Records are read up to the first that is incomplete or does not check;
// every name is checked to be plain before it is used.  Once every record
// has been delivered the file is deleted.  Delivery stops at the first
// append that fails, so that none overtakes another; the delivered count
// is written over the header once the files delivered to are synced.
//
// One append reaches its file thus, given its cursor (where its bytes
// should start: the file's length when the batch began, then the end of
// the append before it to that file):
//   - found whole at or after the cursor: it is there already (a crash after
//     it was written) and is not written again;
//   - else, when the file's last line (from the cursor or a line end on)
//     holds nothing but a beginning of its bytes and NULs (a write torn by a
//     crash, a grown length whose data never reached the disk), that line is
//     ours and is cut off;
//   - then its bytes go to the end in one write; one that fails or comes
//     short is cut back to where it began, when the file still ends with
//     exactly what it wrote.  Another program's lines are never cut.
// Appends to one file whose cursor is the file's end (the normal case,
// where nothing of them can be there yet) are gathered and go in one write
// (kPendingGather bytes at most).  One that fails or comes short ends as
// one write each would have: the appends that landed whole are delivered,
// a torn one after them is cut back (when the file still ends with exactly
// the bytes written), and the rest go one at a time as above.  Since the
// appends are synced once per file, not one by one, a crash keeps no write
// boundaries either way; recovery judges the bytes, not the writes.
//
// The pending file is read through a window of many records at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/dos.h"

namespace engine {

constexpr std::size_t kPendingNameSize = 12;  // a plain 8.3 name
constexpr std::size_t kPendingRecordMax = 4096;
constexpr std::size_t kPendingHeadSize = 16;
constexpr std::size_t kPendingRecordHead = 16;
constexpr std::size_t kPendingSumSize = 4;
// Scratch that delivery needs: a window over the pending file, the
// appends gathered for one write, and a window over a target file.
constexpr std::size_t kPendingGather = 64u << 10;  // bytes of one gathered write at most
constexpr int kPendingGatherMax = 2048;            // appends in one gathered write at most
constexpr std::size_t kPendingScratch = 192u << 10;
// Distinct target files that one batch delivers to.
constexpr int kPendingTargetMax = 32;

// The name of the pending file for a database whose files start with
// `prefix` ("VL01" gives "VL01APND.PND").  False when it does not fit.
bool pending_appends_name(const char* prefix, char* out, std::size_t size);

class PendingAppends {
 public:
  static constexpr std::uint32_t kNoCursor = 0xFFFFFFFFu;
  static constexpr std::uint32_t kNowhere = kNoCursor;

  // Where a batch's appends to one file start.
  struct Cursor {
    char name[kPendingNameSize + 1] = {};
    std::uint32_t at = 0;
  };

  // What the file holds.
  struct State {
    bool exists = false;
    bool header_sound = false;    // magic and checksum as written
    std::uint32_t records = 0;    // sound records
    std::uint32_t delivered = 0;  // the header's count (0 when unsound)
    std::uint32_t end = 0;        // the end of the last sound record
    // The distinct targets of the records not delivered, in first-use
    // order (no more than kPendingTargetMax: `targets_over` when more).
    Cursor targets[kPendingTargetMax];
    int target_count = 0;
    bool targets_over = false;
    std::uint32_t waiting() const { return records > delivered ? records - delivered : 0; }
  };

  // What a delivery did.
  struct Outcome {
    std::uint32_t delivered = 0;             // appends delivered by this batch
    std::uint32_t waiting = 0;               // appends still in the file
    int error = 0;                           // the DOS error that stopped it, 0 when none
    char failed[kPendingNameSize + 1] = {};  // the file it could not write
  };

  // `directory` is put before every name (the database's directory, empty
  // or ending in a separator); `prefix` starts the database's own names,
  // which no append may go to; `scratch` holds kPendingScratch bytes.
  // False when a name does not fit.
  bool bind(const char* directory, const char* prefix, unsigned char* scratch);

  // A name an append may go to: plain, beside the database, none of the
  // database's own files.
  bool target_ok(const char* name, std::size_t length) const;

  const char* name() const { return name_; }

  // Reads the file.  False when it could not be read (error set); absent
  // is no failure.
  bool scan(State& s) const;

  // One record's bytes at `out` (room for kPendingRecordHead + count +
  // kPendingSumSize): an append of `count` bytes to `name`.  Its size.
  static std::size_t encode(unsigned char* out, const char* name, const void* bytes,
                            std::size_t count);

  // Before the commit point: records added after what scan found (a
  // missing or unsound file made anew), synced, with the directory when the
  // file was made; `s` then tells of them too.  `records` holds `count`
  // records as encode makes them, `length` bytes.  False (error set) when
  // they could not all be written (the file may then hold part of them,
  // past s.end, which the next add cuts off).
  bool add_encoded(State& s, const unsigned char* records, std::size_t length,
                   std::uint32_t count) const;
  // The same for appends given one by one: `bytes[i]` to `names[i]`.
  bool add(State& s, const char* const* names, const unsigned char* const* bytes,
           const std::size_t* lengths, std::size_t count) const;

  // After the commit point: the records from number `from` on delivered in
  // order (cursors for the files that have one; any other starts at its
  // length), the delivered count written, the file deleted once every
  // record is delivered.  False only when the file itself could not be
  // read or written (the outcome then says what reached the targets).
  bool deliver(std::uint32_t from, const Cursor* cursors, int cursor_count, Outcome& out) const;

  // One append to the file at `path`, open for appending as `h`:
  // recognised, completed or written as above.  `cursor` moves past it.
  // False (error set) when it could not be written; the file then ends as
  // it did.
  bool deliver_one(const char* path, dos::Handle h, std::uint32_t& cursor,
                   const unsigned char* bytes, std::size_t count) const;

 private:
  struct Target;
  struct Window;
  bool path_of(const char* name, char* out) const;
  static void note_target(State& s, const char* name);
  const unsigned char* window_at(Window& w, std::uint32_t at, std::size_t n) const;
  int read_record(Window& w, std::uint32_t& at, const unsigned char*& record,
                  std::size_t& count) const;
  bool take(Target& t, const char* name, const unsigned char* bytes, std::size_t count,
            const Cursor* cursors, int cursor_count, Outcome& out, std::uint32_t& waiting) const;
  bool flush(Target& t, Outcome& out, std::uint32_t& waiting) const;
  std::uint32_t landed(const Target& t, std::uint32_t base, std::size_t used) const;
  void close_target(Target& t, Outcome& out) const;
  bool switch_target(Target& t, const char* name, const Cursor* cursors, int cursor_count,
                     Outcome& out) const;
  bool write_down(dos::Handle p, std::uint32_t delivered, bool any, bool read_ok,
                  std::uint32_t waiting) const;
  dos::Handle open_for_add(const State& s) const;
  bool close_added(dos::Handle h, bool ok, State& s, std::uint32_t records,
                   std::size_t length) const;
  bool look_for(const char* path, std::uint32_t from, std::uint32_t end, const unsigned char* bytes,
                std::size_t count, std::uint32_t& found, long& len) const;
  bool write_one(const char* path, dos::Handle h, std::uint32_t& cursor, const unsigned char* bytes,
                 std::size_t count, long len) const;

  char directory_[128] = {};
  char prefix_[8] = {};
  char name_[kPendingNameSize + 1] = {};
  char path_[128] = {};
  unsigned char* scratch_ = nullptr;
};

}  // namespace engine
