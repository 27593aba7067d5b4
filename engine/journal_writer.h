// The journal writer: a transaction's rollback journal made, its records
// encoded (journal_format.h) into a buffer and written in large writes,
// synced, and at the end made void and deleted.  The pager decides what to
// journal and when; the writer owns how it is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/journal_format.h"
#include "platform/dos.h"

namespace engine {

class JournalWriter {
 public:
  // Bytes held before a write to the journal file.
  static constexpr std::size_t kBufferSize = 64u << 10;

  // The buffer allocated (std::bad_alloc), the journal `path` beside the
  // database in `directory` (synced once the journal's name must be on the
  // disk); `bytes` and `syncs` count the record bytes and the syncs made.
  void allocate(const char* path, const char* directory, std::uint64_t* bytes,
                std::uint64_t* syncs);
  // The buffer released, a journal still open closed where it stands.
  void release();

  bool is_open() const { return handle_ != dos::kNoHandle; }

  // Creates the journal (a file that a live task holds: a lock on it), its
  // magic buffered.  True when it is open already.
  bool open();

  // One record of each kind, buffered; false when it does not fit or the
  // buffer could not be written out.
  bool add_file(const journal::FileRecord& f);
  bool add_bytes(const journal::BytesRecord& b);
  // A D record (pending false) or a P record (true): a file to delete,
  // its directory (`length` bytes) and its name.
  bool add_delete(const char* directory, std::size_t length, const char* name, bool pending);
  bool add_append_mark(const journal::AppendMark& m);
  bool add_commit();

  // Everything buffered written, and the journal synced (its name too, the
  // first time).
  bool sync();
  // The journal made void and deleted (release_journal); closed either way.
  bool remove(int* left = nullptr);
  // The journal's handle taken out (for a rollback, which reads it back),
  // nothing buffered kept; kNoHandle when none is open.
  dos::Handle take();

 private:
  // Room for a record of `size` bytes in the buffer: where it goes.
  unsigned char* reserve(std::size_t size);
  void added(std::size_t size);
  // A record of at most `payload` bytes of payload, encoded by `encode`
  // into the room reserved for it.
  template <typename Encode>
  bool add(std::size_t payload, Encode encode);
  bool flush();
  bool sync_directory();

  const char* path_ = nullptr;
  const char* directory_ = nullptr;
  std::uint64_t* bytes_ = nullptr;
  std::uint64_t* syncs_ = nullptr;
  dos::Handle handle_ = dos::kNoHandle;
  bool named_ = false;     // its directory entry synced
  std::uint32_t end_ = 0;  // bytes written to the file
  std::unique_ptr<unsigned char[]> buffer_;
  std::size_t used_ = 0;
};

// A journal that this task holds made void while it still holds it (its
// magic overwritten, on the disk), then closed and deleted from `path`: a
// task that opens it between the close and the deletion finds nothing to
// undo.  Voiding is the commit point; the deletion only tidies, and a void
// journal left behind is deleted by the next recovery.  False when the
// voiding did not reach the disk (the journal then stays whole).  `syncs`
// counts the sync.  A deletion that fails (otherwise than by absence) puts
// its DOS error in *left when given.
bool release_journal(dos::Handle j, const char* path, std::uint64_t* syncs, int* left = nullptr);

}  // namespace engine
