/*
 * Builds the sample board once, keeps its files in memory with their modification times, and
 * writes them afresh into one scratch directory for each run, with one file replaced on request.
 * The scratch path is published in VLRESYNC_DRIVE_B on the first use of work_dir, so that call or
 * lay_out has to come before code that reads the variable. exercise_open_engine then drives
 * whichever database is open, taking its names from the loaded catalog, so it follows a replaced
 * dictionary too.
 */
#include "fuzz/support/fuzz_board.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "engine/db.h"
#include "engine/inspect.h"
#include "tools/sample_board.h"
#include "tools/sample_content.h"

namespace fuzzing {

namespace fs = std::filesystem;

namespace {

// mkdtemp fills in the X's in place, so the template must be a writable string. An empty TMPDIR
// counts as unset.
std::string made_dir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vlfuzz.XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  return fs::absolute(tmpl).lexically_normal().string();
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A positive mtime, in seconds, becomes both the access and the modification time; with 0 the file
// keeps the time of writing.
void put(const std::string& dir, const std::string& path, const std::string& bytes, long mtime) {
  const fs::path p = fs::path(dir) / path;
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  out.close();
  if (mtime > 0) {
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
  }
}

void remove_work_dir() {
  std::error_code ec;
  fs::remove_all(work_dir(), ec);
}

std::vector<BoardFile> build_sample() {
  struct tm tm {};
  tm.tm_year = kToday.year - 1900;
  tm.tm_mon = kToday.month - 1;
  tm.tm_mday = kToday.day;
  tm.tm_hour = kNow.hour;
  // Lets mktime work out whether daylight saving applies to this local time.
  tm.tm_isdst = -1;
  const std::time_t now = std::mktime(&tm);
  const std::string dir = made_dir();
  std::string error;
  if (!tools::write_board(dir, tools::sample_content(now), error)) {
    std::fprintf(stderr, "sample board: %s\n", error.c_str());
    std::abort();
  }
  std::vector<BoardFile> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    // Zeroed first, so a failing stat yields mtime 0.
    struct stat st {};
    ::stat(e.path().c_str(), &st);
    files.push_back(BoardFile{fs::relative(e.path(), dir).generic_string(), slurp(e.path()),
                              long(st.st_mtime)});
  }
  // Directory iteration has no fixed order; sorting keeps an index into the list on the same file
  // from run to run.
  std::sort(files.begin(), files.end(),
            [](const BoardFile& a, const BoardFile& b) { return a.path < b.path; });
  std::error_code ec;
  fs::remove_all(dir, ec);
  return files;
}

}  // namespace

const std::vector<BoardFile>& sample_files() {
  static const std::vector<BoardFile> files = build_sample();
  return files;
}

const std::string& work_dir() {
  // Never destroyed: the removal at exit still needs it.
  static const std::string* const dir = [] {
    auto* d = new std::string(made_dir());
    ::setenv("VLRESYNC_DRIVE_B", d->c_str(), 1);
    std::atexit(remove_work_dir);
    return d;
  }();
  return *dir;
}

// Empties the directory but keeps the directory itself, since its path is already published. A
// replaced sample file keeps its sample mtime; a name not in the sample is added as an extra file.
void lay_out(const std::string& replaced, const std::string& bytes) {
  const std::string& dir = work_dir();
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) fs::remove_all(e.path(), ec);
  bool done = replaced.empty();
  for (const BoardFile& f : sample_files()) {
    if (f.path == replaced) {
      put(dir, f.path, bytes, f.mtime);
      done = true;
    } else {
      put(dir, f.path, f.bytes, f.mtime);
    }
  }
  if (!done) put(dir, replaced, bytes, 0);
}

void quiet_console() {
  // Flushed before descriptor 1 is redirected, or buffered output would end up in /dev/null.
  std::fflush(stdout);
  int null_fd = ::open("/dev/null", O_WRONLY);
  if (null_fd >= 0) {
    ::dup2(null_fd, 1);
    ::close(null_fd);
  }
}

namespace {

// A name that fills its whole field may have no terminating NUL, so the length is bounded by the
// field size.
std::string text(const char* field, std::size_t size) {
  return std::string(field, strnlen(field, size));
}

}  // namespace

void exercise_open_engine() {
  engine::inspect::Catalog e;
  if (!engine::inspect::copy_catalog(e)) return;
  struct Type {
    std::string name;
    std::string key;  // first keyed field, empty when none
    std::size_t length;
  };
  // Parallel to e.records: a record type number indexes both.
  std::vector<Type> types;
  for (const engine::RecordDesc& r : e.records) {
    Type t{text(r.name, sizeof r.name), std::string(), r.data_length};
    for (unsigned f = r.first_field;
         f < unsigned(r.first_field) + r.field_count && f < e.fields.size(); ++f)
      if (engine::is_keyed(e.fields[f])) {
        t.key = text(e.fields[f].name, sizeof e.fields[f].name);
        break;
      }
    types.push_back(t);
  }
  std::vector<unsigned char> buffer(engine::kWorkBufferSize * 2 + 64);
  std::vector<unsigned char> other(buffer.size());
  unsigned char currency[DB_CURRENCY_SIZE] = {};
  for (const Type& t : types) {
    const char* r = t.name.c_str();
    const char* k = t.key.c_str();
    db_fetch_first(r, k, buffer.data());
    for (int i = 0; i < 3; ++i) db_fetch_next(r, k, buffer.data());
    db_fetch_last(r, k, buffer.data());
    db_fetch_prev(r, k, buffer.data());
    db_get_currency(r, currency);
    db_fetch_key(r, k, other.data(), buffer.data());
    db_seek_key(r, k, buffer.data());
    // Goes back to the position saved before the two key calls, so the next fetch reads that
    // record.
    db_set_currency(r, currency);
    db_fetch_current(r, other.data());
    // Flips two bits in each byte, 0x41 becoming 0x60, so the stored record differs from the bytes
    // in the buffer.
    for (std::size_t i = 0; i < t.length && i < buffer.size(); ++i) buffer[i] ^= 0x21;
    db_store(r, buffer.data());
    buffer[0] ^= 0x02;
    db_modify(r, buffer.data());
  }
  for (std::size_t o = 0; o < e.records.size(); ++o) {
    const engine::RecordDesc& owner = e.records[o];
    unsigned ref = owner.first_member_ref;
    for (unsigned n = 0; n < owner.member_ref_count && ref < e.member_refs.size(); ++n) {
      const unsigned m = e.member_refs[ref].record_type;
      // Advanced before the skip below, so a bad type number doesn't stall the chain; the count in
      // the loop condition ends a cyclic one.
      ref = e.member_refs[ref].next;
      if (m >= types.size()) continue;
      const char* on = types[o].name.c_str();
      const char* mn = types[m].name.c_str();
      db_fetch_member_first(on, mn, buffer.data());
      db_fetch_member_next(on, mn, buffer.data());
      db_fetch_member_last(on, mn, buffer.data());
      db_fetch_member_prev(on, mn, buffer.data());
      db_fetch_owner(on, mn, other.data());
      db_disconnect(on, mn);
      // db_connect links the current records, so this fetch picks the member, which may differ
      // from the one just disconnected.
      db_fetch_first(mn, types[m].key.c_str(), buffer.data());
      db_connect(on, mn);
      db_seek_member_first(on, mn);
    }
  }
  // Deletion waits for a loop of its own, so the set calls above still have records to work on.
  for (const Type& t : types) {
    db_fetch_first(t.name.c_str(), t.key.c_str(), buffer.data());
    db_delete(t.name.c_str());
  }
  db_flush();
}

}  // namespace fuzzing
