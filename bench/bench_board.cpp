/*
 * Builds throwaway boards under /tmp for the benchmarks to rebuild and freshen. The constructor
 * writes the dictionary and a generated USERS file, keeping the USERS bytes in memory so that
 * names can be looked up later without reading the disk. Rebuilding changes the process's current
 * directory and leaves it there, since the database is reached by relative names. A board that
 * cannot be set up aborts the process, so no timing is taken on a broken one.
 */
#include "bench/bench_board.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "app/users.h"
#include "platform/dos.h"
#include "tools/sample_board.h"
#include "tools/standard_dict.h"

namespace bench {

namespace {

const char* const kFirst[] = {"JOHN", "MARY",  "PAUL", "ANNA", "MARK",
                              "LUCY", "PETER", "JANE", "TOM",  "EVE"};
const char* const kLast[] = {"SMITH",  "JONES", "BROWN",  "TAYLOR",  "WILSON",
                             "DAVIES", "EVANS", "THOMAS", "ROBERTS", "WALKER"};

bool set_mtime(const std::string& path, std::time_t when) {
  struct timespec times[2] = {{when, 0}, {when, 0}};
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

}  // namespace

std::string users_file_bytes(int n, unsigned seed, bool unique_names, int dup_every) {
  std::mt19937 rng(seed);
  std::vector<std::string> names;
  std::string bytes;
  bytes.reserve(std::size_t(n) * app::kUsersRecordSize);
  for (int i = 0; i < n; ++i) {
    // With unique_names, i = 0 gives 00013, i = 1 gives 07932 and i = 13 gives 02960 (102960
    // wrapped).
    std::string name;
    // The first record is never a repeat, as there is no earlier name to draw. Repeats are not
    // added to names again.
    if (!unique_names && dup_every > 0 && !names.empty() && rng() % unsigned(dup_every) == 0) {
      name = names[rng() % names.size()];
    } else {
      // 7919 is prime to 100000: distinct numbers for the first 100000.
      const unsigned number =
          unique_names ? (unsigned(i) * 7919u + 13u) % 100000u : unsigned(rng() % 100000u);
      char text[32];
      std::snprintf(text, sizeof text, "%s %s%05u", kFirst[rng() % 10], kLast[rng() % 10], number);
      name = text;
      names.push_back(name);
    }
    tools::BoardUser user;
    user.name = name;
    user.level = 10;
    user.level_date = "250101";
    user.activity_date = "791231";
    bytes += tools::users_record(user);
  }
  return bytes;
}

BenchBoard::BenchBoard(int users, unsigned seed) : users_(users) {
  // mkdtemp overwrites the X's in place, so this has to be a writable array.
  char tmpl[] = "/tmp/vlbench.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  dir_ = tmpl;
  if (!tools::standard_dictionary().write(dir_ + "/VL01CDB.DBD")) std::abort();
  users_bytes_ = users_file_bytes(users, seed);
  std::ofstream(dir_ + "/USERS", std::ios::binary)
      .write(users_bytes_.data(), std::streamsize(users_bytes_.size()));
}

BenchBoard::~BenchBoard() {
  std::error_code ec;
  // Step out of the directory before removing it; the error_code forms keep the destructor from
  // throwing.
  std::filesystem::current_path("/tmp", ec);
  std::filesystem::remove_all(dir_, ec);
}

void BenchBoard::enter() const {
  if (::chdir(dir_.c_str()) != 0) std::abort();
}

bool BenchBoard::rebuild() const {
  enter();
  dos::Handle h = dos::open_shared("USERS", dos::kReadOnly, dos::kShareDenyNone);
  if (h == dos::kNoHandle) return false;
  Quiet quiet;
  return app::rebuild_users(h) == 0;
}

void BenchBoard::age_users_table() const {
  const std::time_t now = std::time(nullptr);
  set_mtime(dir_ + "/VL010000.DAT", now - 2 * 24 * 3600);
  set_mtime(dir_ + "/USERS", now);
}

// Cuts the 25-byte name from the start of record i and returns all 31 bytes of the table's form,
// not just the text; i must be below users().
std::string BenchBoard::table_name_of(int i) const {
  const std::string user_name = users_bytes_.substr(std::size_t(i) * app::kUsersRecordSize, 25);
  unsigned char name[31];
  tools::table_name(user_name, name);
  return std::string(reinterpret_cast<const char*>(name), sizeof name);
}

const BenchBoard& built_board(int users) {
  static std::map<int, std::unique_ptr<BenchBoard>> boards;
  // operator[] leaves a null pointer for a new size, which marks the board as not built yet.
  std::unique_ptr<BenchBoard>& board = boards[users];
  if (!board) {
    board = std::make_unique<BenchBoard>(users);
    if (!board->rebuild()) std::abort();
  }
  return *board;
}

Quiet::Quiet() {
  // Text buffered before this point must reach the real output, not /dev/null.
  std::fflush(stdout);
  saved_ = ::dup(1);
  const int null = ::open("/dev/null", O_WRONLY);
  if (null >= 0) {
    ::dup2(null, 1);
    ::close(null);
  }
}

Quiet::~Quiet() {
  // Flushed while descriptor 1 still points at /dev/null; later, the silenced text would come out
  // in the report.
  std::fflush(stdout);
  if (saved_ >= 0) {
    ::dup2(saved_, 1);
    ::close(saved_);
  }
}

}  // namespace bench
