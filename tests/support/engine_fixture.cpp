/*
 * Gives each engine test its own directory and a known starting state, and lets it look at what
 * the engine holds in memory as well as what is on disk. The open helpers put a dictionary in the
 * directory and then pass through reopen. The file helpers ask the pager first or last for its
 * view of an open file, because the disk alone may lag behind an uncommitted transaction. The
 * currency helpers read and change the current record number inside the engine's own currency
 * block.
 */
#include "tests/support/engine_fixture.h"

#include "engine/layout.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "engine/engine_state.h"
#include "engine/page_cache.h"
#include "platform/dos.h"
#include "tests/doubles/fault_seam.h"
#include "tests/support/engine_reset.h"

namespace testing_support {

// The result is a flat byte string, so two snapshots can be compared with ==. Each slot gives five
// bytes and then its page, with the page number low byte first: page 0x0102 is stored as 02 01.
std::vector<unsigned char> cache_state() {
  const engine::Engine& e = engine::db();
  std::vector<unsigned char> b;
  if (!e.open) return b;
  for (int s = 0; s < engine::kCacheSlots; ++s) {
    const engine::PageSlot& slot = e.cache[std::size_t(s)];
    const unsigned char head[] = {
        static_cast<unsigned char>(slot.record_type), static_cast<unsigned char>(slot.field_index),
        static_cast<unsigned char>(slot.page_no), static_cast<unsigned char>(slot.page_no >> 8),
        static_cast<unsigned char>(slot.dirty)};
    b.insert(b.end(), head, head + sizeof head);
    unsigned char page[engine::kPageSize];
    engine::cache_page_copy(s, page);
    b.insert(b.end(), page, page + sizeof page);
  }
  b.insert(b.end(), e.slot_order.get(), e.slot_order.get() + engine::kCacheSlots);
  return b;
}

void EngineTest::SetUp() {
  dos::fault::reset();
  ASSERT_FALSE(dir_.path().empty());
  ASSERT_FALSE(db_is_open()) << "a previous test left the engine open";
}

void EngineTest::TearDown() {
  // An armed fault would also hit the writes made while closing, so it is cleared before the
  // engine is shut down.
  dos::fault::reset();
  close_engine_whatever_it_costs();
  dos::fault::reset();
}

DbStatus EngineTest::open_db(const tools::DictWriter& dict, unsigned share) {
  // A dictionary that cannot be written gives the same status as an I/O error from db_open.
  if (!dict.write(dir_.file(kDictName))) return DB_IO_ERROR;
  return reopen(share);
}

DbStatus EngineTest::open_raw(const std::vector<unsigned char>& bytes, unsigned share) {
  std::ofstream out(dir_.file(kDictName), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  out.close();
  // Tested after close, because buffered bytes may not reach the file until then. The stream's
  // state also covers a failed open or write.
  if (!out) return DB_IO_ERROR;
  return reopen(share);
}

DbStatus EngineTest::reopen(unsigned share) {
  return db_open(dir_.dos_dir().c_str(), kDictName, share);
}

std::string EngineTest::host_file(const std::string& name) const {
  std::string host;
  // The DOS lookup can yield a path for a file that is not there, so existence is checked
  // separately.
  if (dos::host_path((dir_.dos_dir() + name).c_str(), host) && std::filesystem::exists(host))
    return host;
  return dir_.file(name);
}

std::string EngineTest::key_name(int t, const std::string& prefix) {
  char buf[32];
  engine::file_name(prefix.c_str(), t, engine::FileKind::kKey, buf, sizeof buf);
  return buf;
}

std::string EngineTest::data_name(int t, const std::string& prefix) {
  char buf[32];
  engine::file_name(prefix.c_str(), t, engine::FileKind::kData, buf, sizeof buf);
  return buf;
}

namespace {

// The file table index of an open data or key file named `name` (its
// header's name, letter case aside), or -1.
int open_file_named(const std::string& name) {
  if (!db_is_open()) return -1;
  auto& e = engine::db();
  const int n = e.record_count();
  // The table lists the key files first and then the data files. With three record types, index 1
  // is the key file of type 1 and index 4 the data file of type 1.
  for (int file = 0; file < 2 * n; ++file) {
    if (e.files[std::size_t(file)].handle == dos::kNoHandle) continue;
    const char* stored = file < n ? e.key_headers[std::size_t(file)].file_name
                                  : e.data_headers[std::size_t(file - n)].file_name;
    // A stored name may fill its field without a NUL, so its length is bounded. Comparing lengths
    // first keeps a name from matching a longer one that begins with it.
    const std::size_t len = strnlen(stored, engine::kFileNameSize);
    if (len == name.size() && strncasecmp(stored, name.c_str(), len) == 0) return file;
  }
  return -1;
}

}  // namespace

// The engine holds what a transaction writes until it commits: while the
// file is open, its bytes and length are those the engine has written.
long EngineTest::file_size(const std::string& name) const {
  std::string held;
  const int file = open_file_named(name);
  if (file >= 0 && engine::db().pager->TEST_view(file, held)) return static_cast<long>(held.size());
  std::error_code ec;
  auto size = std::filesystem::file_size(host_file(name), ec);
  return ec ? -1 : static_cast<long>(size);
}

std::vector<unsigned char> EngineTest::file_bytes(const std::string& name) const {
  // A missing file leaves the stream unopened, and the iterators then yield no bytes.
  std::ifstream in(host_file(name), std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const int file = open_file_named(name);
  if (file >= 0) engine::db().pager->TEST_view(file, bytes);
  return std::vector<unsigned char>(bytes.begin(), bytes.end());
}

RecordNumber EngineTest::current(const char* record) {
  unsigned char c[DB_CURRENCY_SIZE] = {};
  EXPECT_EQ(db_get_currency(record, c), DB_OK);
  // The record number is the 32-bit value at offset 32 of the currency block.
  return engine::get32(c + 32);
}

void EngineTest::make_current(const char* record, RecordNumber n) {
  unsigned char c[DB_CURRENCY_SIZE] = {};
  // The present currency is read first so that its other bytes go back unchanged. If that read
  // fails, the function returns here and sets nothing.
  ASSERT_EQ(db_get_currency(record, c), DB_OK);
  engine::put32(c + 32, n);
  ASSERT_EQ(db_set_currency(record, c), DB_OK);
}

}  // namespace testing_support
