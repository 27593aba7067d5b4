// The pager: every read and write of the data and key files between two
// commits, and the rollback journal that makes a commit atomic.  Its parts:
// pager.cpp the files, held writes, spill, commit protocol and rollback;
// pager_frames.cpp the frame cache; pager_recovery.cpp the undoing or
// finishing of a journal, in passes over the journal reader's records.  The
// journal's bytes (its records, both checksums) are journal_format.h's,
// written only by the journal writer and read only by the journal reader.
// The transaction's named states, which the pager holds: transaction.h.
//
// A transaction runs from one commit to the next.  Its writes are held in
// block frames (a fixed budget, allocated by open) and reads see them;
// reads are served from the frames too, so that a block read once costs no
// system call again while it stays cached.  Nothing reaches a database file
// before the journal beside the database holds what the transaction is
// about to overwrite and is on the disk:
//
//   journal  a magic, then records, each with a checksum (the bytes of
//            each: journal_format.h):
//            F  a file touched: its name, its length and modification time
//               before the transaction, whether the transaction created it;
//            B  original bytes of a file at an offset, before their first
//               overwrite (bytes beyond the original length need none),
//               of the 64-byte pieces of a block that the transaction
//               changed;
//            D  a file to delete once the transaction has committed (its
//               name, and its directory as an absolute host path);
//            P  the same, a deletion that an earlier commit could not make,
//               carried first into every journal until one is made;
//            A  a file beside the database that the transaction appends
//               to once it has committed, with its length before them (and
//               one under the pending file's name with the count of its
//               appends delivered before); older journals hold the bytes
//               themselves, a block a record;
//            K  the transaction committed; the D and A records are still
//               to do.
//
// commit   journal what is not yet journaled, sync the journal (and the
//          directory, the first time), write the held blocks in file order
//          in large writes, sync the files side by side (dos::sync_files;
//          then the directory when files were created); with deletions or appends pending, add the
//          appends to the pending file (engine/pending_appends.h) and sync
//          it, journal each file appended to with its present length,
//          append K and sync, deliver the pending file's appends (those
//          that earlier commits could not, then the transaction's), delete
//          the files to delete; make the journal void on the disk and
//          delete it.  The K, or else the voiding, is the commit point.  An
//          append that its file does not take waits in the pending file for
//          a later commit: a message file that cannot be written never
//          keeps the database from opening, nor loses what it was to get.
//          A deletion that fails (a file another task holds open) stays
//          pending: the journal with K stays on the disk, the next
//          transaction's journal carries it as P, and each commit tries it
//          again; the caller is told (undeleted()).  When the pending
//          file's count of what was delivered cannot be written, the
//          journal stays too, finished before the next transaction's
//          journal is made (or by the next open).
// spill    when the frames are all taken by held writes, they are journaled
//          and written early (not synced); the commit then syncs them.
// rollback the journal's B records written back in order, every file cut
//          to its original length and given back its modification time
//          (which the programs compare: a table must not look newer than
//          what it was made from), created files deleted, the journal
//          removed.  A journal found by recover() is rolled back the same
//          way, unless it holds K, in which case its deletions and appends
//          are finished; P records are made either way.
// recovery judges every good record of the journal before it acts on any
//          (journal_check.h): a journal that names anything but this
//          database's own tables (their bytes within the lengths it
//          recorded), plain files in absolute directories to delete, or
//          plain files beside the database to append to, is refused, and
//          so is one that is not a regular file: nothing changes, the
//          open fails with a line that says what to do.  Nothing is
//          skipped then: a record that cannot be applied stops the
//          recovery with a line naming the file and the reason, the
//          journal kept for the next open.  Only a deletion that fails
//          does not stop it (it stays pending), so that a held file in use
//          never keeps the database closed.
//
// An append is finished exactly once, whole: from the recorded length on,
// an append found whole in the file is not written again, and a last line
// made of a beginning of its bytes and NULs (a torn write, a grown length
// without its data) is ours and cut off before it is written again; nothing
// else is ever cut, since another program may have added lines meanwhile.
// The appends of a transaction go to the pending file before the commit
// point (a rollback cuts it back like a database file); when a transaction
// holds more than its buffer, the buffer goes there early, as a spill.
//
// Which clean frame goes when a block needs one: clean frames stand in two
// lists, most recent first.  A block loaded enters probation; asked for
// again while it is held (a read, or a write, whose frame keeps the mark
// until the block is written) it moves to the protected list.  The
// protected list takes at most half of the frames that hold no held
// write; its least recent frames go back to the head of probation.  The
// frame dropped is probation's least recent, else the protected list's.
// Blocks that are read once in passing (a walk over a key file) thus leave
// the blocks that are asked for again and again (records fetched at
// random) where they are.
//
// A journal counts as left by an interrupted run only when no live task
// holds it: the pager keeps the journal open (which holds a lock on it)
// from its creation to its removal, and recover() leaves a journal that it
// cannot open exclusively ("busy").
//
// A block's original bytes are journaled by the 64-byte piece, each piece
// once per transaction (a set of journaled blocks, fixed in size, says
// which of their pieces); B records therefore never overlap and are
// applied in the order they stand.  A write marks the pieces whose bytes
// it changes (every piece of a block whose bytes were not read in); the
// others are written back as the file holds them, so that only the marked
// ones need their originals kept.  A night's commit journals about a
// third of the bytes of the blocks it writes.  Files are named by an
// index given at attach, and by their plain names, which recovery judges
// before it uses one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/journal_check.h"
#include "engine/journal_reader.h"
#include "engine/journal_writer.h"
#include "engine/pending_appends.h"
#include "engine/transaction.h"
#include "platform/dos.h"

namespace engine {

constexpr std::size_t kPagerBlock = 4096;
constexpr std::size_t kPagerNameSize = 12;   // a plain 8.3 name
constexpr std::size_t kPagerPathSize = 128;  // a path to delete after commit
// Frames for every table of the largest board's nightly run (its files come
// to some 19 MB) to stay cached, so that each block is read from its file
// once per transaction, within the run's memory bound.  Frames are touched
// only as they are taken: a smaller board costs only the blocks it reads.
constexpr std::size_t kPagerDefaultBudget = 20u << 20;
// Appends held in memory before they go to the pending file (a spill
// beyond): the notices of a sweep that fills the list of files to delete
// (a few lines of some 80 bytes each per file).
constexpr std::size_t kPagerAppendBudget = 4u << 20;
// Files to delete after one commit: a night's sweep on the largest boards
// fits in one transaction (each commit journals every block it touches).
constexpr int kPagerPendingMax = 8192;

class Pager {
 public:
  static constexpr std::size_t kSetRunWords = 32;   // bits for the journaled-block set's runs
  static constexpr std::uint32_t kBlockShift = 12;  // kPagerBlock == 1 << 12
  // A block's original bytes are journaled by the 64-byte piece: a piece
  // goes to the journal only when the transaction changed it.
  static constexpr std::uint32_t kPieceShift = 6;
  static constexpr std::uint64_t kAllPieces = ~std::uint64_t(0);

  enum class Recovery { None, RolledBack, Finished, Busy, Failed };

  Pager();
  ~Pager();
  Pager(const Pager&) = delete;
  Pager& operator=(const Pager&) = delete;

  // Allocates every table: `files` file entries, `budget` bytes of block
  // frames (at least 16 blocks), the journal buffer, the journaled-block
  // set and the pending deletions.  `directory` is the text put before
  // every file name; `journal_name` and the names that recovery accepts
  // start with `prefix`; a journal's appends may go only to STEM or
  // STEM.x when `append_stem` is given.  False (nothing kept) when memory
  // runs out or an argument does not fit.
  bool open(const char* directory, const char* prefix, const char* journal_name, int files,
            std::size_t budget = kPagerDefaultBudget, const char* append_stem = nullptr);
  // Releases everything; held writes are dropped, the journal (if any) is
  // closed and left where it is.
  void close();
  bool is_open() const { return frames_ != nullptr; }

  // A journal left beside the database: rolled back (or its deletions
  // finished) when no live task holds it.  Call before any file is
  // attached.
  Recovery recover();

  // Open files.  attach gives file `file` its handle and plain name;
  // detach (before the handle closes) writes the file's held blocks early
  // and forgets its frames; the file stays part of the transaction.
  bool attach(int file, dos::Handle h, const char* name);
  bool detach(int file);
  // The same file under a new handle (reopened after a commit), its frames
  // kept; the old handle is the caller's to close.
  bool rebind(int file, dos::Handle h);
  // Creates the file at `path` for the transaction (empty until the commit
  // or a spill writes it, and journaled as created before that: a crash
  // leaves no file shorter than what the engine puts first in it, which the
  // engine then takes for absent).  Only where nothing stands under the
  // name: an existing file is never cut.  kNoHandle on failure.
  dos::Handle create(int file, const char* path, const char* name);
  // An attached file that the caller takes for absent (too short to hold
  // anything) counts as created by the transaction.
  bool mark_created(int file);
  // An attached file emptied for the transaction, to be written anew: its
  // old bytes are journaled before the commit cuts the file to its new
  // length.
  bool empty_file(int file);

  // Transfers through the frames.  read gives the bytes moved (fewer at
  // the end of the file, or when a block read comes short), -1 when a
  // block read fails; write is all or nothing.
  long read(int file, std::uint32_t offset, void* buffer, std::size_t count);
  // The same, not counted among the transfers asked for (a look that
  // leaves the engine's own reads as they are).
  long peek(int file, std::uint32_t offset, void* buffer, std::size_t count);
  bool write(int file, std::uint32_t offset, const void* buffer, std::size_t count);
  // The bytes [offset, offset + count) of the file when every block they
  // lie in is held in a frame and they lie within the file, so that a read
  // of them would neither load nor spill a frame nor fail nor come short:
  // where the first of them is (contiguous up to the end of its block).
  // nullptr when not.  Nothing changes, the order of the frames included.
  const unsigned char* held(int file, std::uint32_t offset, std::size_t count) const;
  // Whether held() would give the bytes, found without looking up their
  // blocks when the frames hold the whole file.
  bool holds(int file, std::uint32_t offset, std::size_t count) const;
  // The file's length when its frames hold every block of it (so that
  // holds() is true for any bytes within that length); -1 when not.
  long held_whole(int file) const;
  // Asks the processor for the bytes [offset, offset + count) of the file
  // (as far as the end of their first block) when a frame holds that
  // block, ahead of a read of them that is to come.  Nothing changes.
  void prefetch(int file, std::uint32_t offset, std::size_t count) const;
  // The same bytes copied out, as read() gives them; false (nothing
  // copied) when they are not all held.  Nothing changes.
  bool copy_held(int file, std::uint32_t offset, void* buffer, std::size_t count) const;
  // Told before bytes held in frames change or leave them: a write to
  // [offset, offset + count) of `file`, a frame dropped (its block), or a
  // rollback (file -1: every frame).  A holder of held() bytes that it has
  // not copied yet copies them there, through copy_held, and does nothing
  // else with the pager.
  using ChangeNotice = void (*)(int file, std::uint32_t offset, std::size_t count);
  void set_change_notice(ChangeNotice notice) { notice_ = notice; }
  // The file's length as the transaction sees it; -1 for a file not attached.
  long length(int file) const;
  // For tests: the file as the transaction sees it, given its bytes on
  // disk: the held blocks laid over them, cut or grown to the file's
  // length.  No file call is made.  False for a file not attached.
  bool TEST_view(int file, std::string& bytes) const;

  // A file to delete once the transaction has committed, named by an
  // absolute host path (a plain name in an absolute directory without "."
  // or ".." steps); false when the list is full or the path is not such a
  // path.  A deletion that fails after the commit stays pending: carried
  // into the next transaction's journal (P records) and tried again at its
  // commit; after the last commit of a session the journal that holds it
  // stays for the next recover().
  bool delete_after_commit(const char* path);
  // The deletions that the last commit (or recover()) could not make: how
  // many, and the path and DOS error of the i-th, for the first
  // kUndeletedKept of them.
  static constexpr int kUndeletedKept = 32;
  int undeleted_count() const { return undeleted_count_; }
  const char* undeleted(int i, int* error) const;
  // One append of `count` bytes (at most kPendingRecordMax) to the file
  // `name` (a plain name, beside the database, not one that starts with the
  // database's prefix) once the transaction has committed, whole or not at
  // all; a crash past the commit point leaves it to the next recover().
  // False (nothing kept) when the name is not plain, the bytes are too
  // many, the transaction appends to too many files, or a spill of the
  // appends held could not be written.
  bool append_after_commit(const char* name, const void* bytes, std::size_t count);
  // The next commit delivers the appends that wait from earlier commits
  // even when it has none of its own.
  void deliver_waiting() { deliver_waiting_ = true; }
  // What the last commit's appends came to (delivered, still waiting, the
  // error that stopped them and the file); the waiting count stands for
  // the pending file as the last commit, rollback or recover() left it.
  const PendingAppends::Outcome& append_outcome() const { return append_outcome_; }
  int after_commit_error() const { return append_outcome_.error; }
  std::uint32_t appends_waiting() const { return kept_state_.waiting(); }
  // 0 when the last commit removed its journal; else the DOS error that
  // kept it on the disk after the commit point (told on the error stream;
  // the commit stands, and the next recover() finishes and removes it).
  int journal_left_error() const { return journal_left_error_; }

  // Commit point.  False when the transaction had failed (or a rollback
  // had not completed) or the commit could not complete: the transaction
  // is then failed, and the caller closes its files and calls rollback().
  bool commit();
  // The line for a journal that stays on the disk past the commit point.
  void journal_left(int code, const char* doing);
  // Drops the held writes and every frame, and forgets the handles (the
  // caller closes its files next), then undoes what reached the files.
  // False when the rollback itself could not be completed: the journal then
  // stays for the next recover().
  bool rollback();

  // The transaction's state (transaction.h draws them and what moves them).
  // fail(): a write that did not complete, or half an operation held (the
  // next commit refuses and the caller rolls back); an Unusable transaction
  // stays so.  begin_commit(): the caller's commit has begun (its last
  // writes may follow), Committing until commit() ends it.  changes()
  // counts the changes held, so that a caller can tell whether a call
  // changed anything.
  TxState state() const { return state_; }
  void fail() {
    if (state_ != TxState::Unusable) state_ = TxState::Failed;
  }
  void begin_commit();
  std::uint64_t changes() const { return changes_; }
  // For tests: a journal is open (a transaction has journaled something).
  bool TEST_journal_open() const { return journal_.is_open(); }

  // Measures: blocks written to the files, journal bytes, syncs made.
  struct Counters {
    std::uint64_t reads = 0;  // read() and write() calls: the transfers asked for
    std::uint64_t writes = 0;
    std::uint64_t blocks_written = 0;
    std::uint64_t journal_bytes = 0;
    std::uint64_t syncs = 0;
    std::uint64_t spills = 0;
  };
  // For tests and measures: the pager counts as it goes, nothing reads them.
  const Counters& TEST_counters() const { return counters_; }

 private:
  struct FileState {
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

  struct Frame {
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

  FileState* file_state(int file) const;
  static bool every_block_held(const FileState& fs);
  bool first_touch(FileState& fs);
  int find_frame(int file, std::uint32_t block) const;
  int take_frame();
  void touch_frame(int f);
  int load_frame(int file, std::uint32_t block, bool whole, long* short_count);
  void hash_insert(int f);
  void hash_remove(int f);
  void list_unlink(int f);
  void list_push_clean(int f);
  void list_push_head(int f);
  void keep_protected_share();
  void list_push_dirty(int f);
  void drop_frame(int f);
  bool spill(int only_file);
  bool journal_dirty(int only_file);
  bool write_dirty(int only_file);
  bool journal_file(FileState& fs);
  bool journal_emptied();
  bool journal_original(int file, FileState& fs, std::uint32_t block, std::uint64_t pieces);
  bool cut_emptied();
  std::uint32_t set_home(std::uint32_t key) const;
  std::uint32_t set_key(std::uint32_t i) const;
  std::uint64_t set_pieces(std::uint32_t key) const;  // 0 for a block not in the set
  bool set_insert(std::uint32_t key, std::uint64_t pieces);
  bool sync_touched();
  enum class Undo { Nothing, RolledBack, Finished, Refused, Failed };
  Undo undo_from_journal(dos::Handle journal);
  Undo settle_journal(dos::Handle journal);
  bool undo_journal(dos::Handle journal);
  void note_change();
  bool judge_journal(JournalReader& reader);
  bool make_deletions(JournalReader& reader, bool committed);
  bool finish_appends(JournalReader& reader);
  bool undo_bytes(JournalReader& reader);
  bool undo_files(JournalReader& reader);
  bool stopped(const char* doing, const char* path, int code) const;
  bool keep_pending(const char* path, int error);
  bool journal_open();
  int make_pending_deletions();
  static std::uint32_t block_key(int file, std::uint32_t block) {
    return (static_cast<std::uint32_t>(file) << 20 | block) + 1;  // 0: empty
  }
  // A block key's place in a table of a power of two: the high half of a
  // 64-bit product, in which every bit of the key (its file too) counts.
  static std::uint32_t spread(std::uint32_t key) {
    return static_cast<std::uint32_t>((std::uint64_t(key) * 0x9E3779B97F4A7C15ull) >> 32);
  }
  bool sync_directory();
  static void directory_of(const char* path, char* dir);
  bool created_any() const;
  void reset_transaction();
  bool build_path(const char* name, char* out) const;
  bool plain_name(const char* name, std::size_t length) const;
  bool append_name_ok(const char* name, std::size_t length) const;
  bool appending() const;
  bool scan_kept();
  void rescan_kept();
  bool journal_kept(bool sync);
  bool spill_appends();
  bool add_appends();
  bool journal_append_targets();
  bool deliver_appends();
  bool open_journal();
  bool finish_left_journal();
  void finish_old_append(const char* name, std::uint32_t at, const unsigned char* bytes,
                         std::size_t count, std::uint32_t* cursor);

  char directory_[kPagerPathSize] = {};
  char prefix_[8] = {};
  char journal_path_[kPagerPathSize] = {};

  int file_count_ = 0;
  std::unique_ptr<FileState[]> files_;

  int frame_count_ = 0;
  std::unique_ptr<Frame[]> frames_;
  std::unique_ptr<unsigned char[]> data_;
  std::unique_ptr<int[]> buckets_;
  int bucket_mask_ = 0;
  int free_head_ = -1;
  // Clean frames, most recent first: those asked for once since they were
  // loaded (probation), and those asked for again (protected).
  int probation_head_ = -1, probation_tail_ = -1;
  int protected_head_ = -1, protected_tail_ = -1;
  int protected_count_ = 0;
  int dirty_head_ = -1;
  int dirty_count_ = 0;
  std::unique_ptr<int[]> order_;            // commit order of the dirty frames
  std::unique_ptr<unsigned char[]> stage_;  // coalesced writes, journal reads
  std::size_t stage_size_ = 0;

  std::unique_ptr<std::uint32_t[]> set_;         // journaled blocks, open addressing in runs of 64
  std::unique_ptr<std::uint64_t[]> set_pieces_;  // and their pieces journaled
  // The runs of 64 slots of the set that keys have taken, a bit each:
  // the slots of the others count as empty whatever they hold.
  std::uint64_t set_runs_[kSetRunWords] = {};
  std::uint32_t set_mask_ = 0;
  std::uint32_t set_count_ = 0;

  JournalWriter journal_;

  std::unique_ptr<char[]> pending_;  // paths to delete after commit
  // The commit's batch of them, handed to the platform in one call (whose
  // threads then never wait on one another between batches), and what
  // each deletion gave.
  std::unique_ptr<const char*[]> deleting_;
  std::unique_ptr<int[]> deleting_errors_;
  int pending_count_ = 0;
  // The first carried_count_ of them are carried from an earlier commit
  // (or recovery) that could not make them: P records of every journal.
  int carried_count_ = 0;
  int undeleted_count_ = 0;
  char undeleted_paths_[kUndeletedKept][kPagerPathSize] = {};
  int undeleted_errors_[kUndeletedKept] = {};
  journal::Judge judge_;

  // Appends: this transaction's held as pending-file records until they go
  // there (at the commit, or in a spill), the files they go to, and the
  // pending file as last scanned.
  std::unique_ptr<unsigned char[]> append_bytes_;
  std::size_t append_used_ = 0;
  std::uint32_t append_records_ = 0;
  PendingAppends::Cursor append_targets_[2 * kPendingTargetMax];
  int append_target_count_ = 0;
  PendingAppends kept_;
  PendingAppends::State kept_state_;
  PendingAppends::Outcome append_outcome_;
  bool kept_journaled_ = false;  // the pending file's F record is in the journal
  bool kept_spilled_ = false;    // some of the transaction's appends are in it already
  bool deliver_waiting_ = false;
  bool kept_scanned_ = false;  // kept_state_ is what the file holds
  bool journal_left_ = false;  // a committed journal left to finish
  int journal_left_error_ = 0;

  ChangeNotice notice_ = nullptr;
  TxState state_ = TxState::Closed;
  std::uint64_t changes_ = 0;
  Counters counters_;
};

}  // namespace engine
