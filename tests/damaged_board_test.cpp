// Damaged boards: whole boards built on disk, damaged in many seeded ways
// (bytes flipped and overwritten, files cut short, emptied, replaced by
// garbage or by a directory, key pages and free lists turned into loops,
// set pointers sent far away, a broken dictionary, a USERS file of odd
// length, global settings with odd values), and then the real programs run
// on them.  Every run must end, with one of its exit statuses, without a
// sanitizer report and without touching anything beside the board (a
// sentinel, and decoys named as the held files); vlcdb check must not change
// a byte, and a board it finds sound must stay sound through the run.
//
// A failing case names its seed and its damage.  For longer explorations:
//   VL_LONG_FUZZ=N    N seeded cases of every kind instead of the default few
//   VL_FUZZ_SEED=B    another range of seeds, so that several runs share work
//   VL_FUZZ_ONLY=S    only the cases of seed S (to rerun one)
//   VL_SLOW_OPENS=K   in the long run, K runs per test on damaged dictionaries
//                     that do not load (each makes its 15 open attempts, on
//                     the test build's faked clock; 3 unless set, never in
//                     the default run)
//   VL_FUZZ_VERBOSE=1 a line per run of vlresync with its exit status
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "app/schema.h"
#include "engine/db.h"
#include "tests/support/app_files.h"
#include "tests/support/app_run.h"
#include "tests/support/board_builder.h"
#include "tests/support/temp_dir.h"
#include "engine/check_snapshot.h"
#include "tools/sample_board.h"
#include "tools/sample_content.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using Bytes = std::string;

constexpr int kRecordTypes = 6;
constexpr int kHeader = 32;
constexpr int kPage = 512;
constexpr int kRunTimeoutMs = 20000;       // normal runs take well under a second
constexpr int kSlowOpenTimeoutMs = 60000;  // 15 open attempts 1.5 s apart
constexpr const char* kSentinel = "SENTINEL.TXT";
constexpr const char* kSentinelText = "beside the board; nobody may touch this\r\n";

int env_number(const char* name, int otherwise) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : otherwise;
}

int long_fuzz() { return env_number("VL_LONG_FUZZ", 0); }

// ---------------------------------------------------------------------------
// Boards to damage, built once.

std::string data_name(int t) { return control_file_name(t, engine::FileKind::kData); }
std::string key_name(int t) { return control_file_name(t, engine::FileKind::kKey); }

std::time_t midday(std::time_t t) {
  struct tm tm {};
  localtime_r(&t, &tm);
  tm.tm_hour = 12;
  tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

std::string yymmdd(std::time_t t) {
  struct tm tm {};
  localtime_r(&t, &tm);
  char text[32];
  std::snprintf(text, sizeof text, "%02d%02d%02d", tm.tm_year % 100, tm.tm_mon + 1, tm.tm_mday);
  return text;
}

// A board large enough for keys of many pages and data files of several
// blocks: 160 users (some missing from the users table, so that the
// freshen stores them), 45 held files with up to four recipients, 15
// groups with members, and recipients and members of no owner.
tools::Board big_content(std::time_t now) {
  constexpr std::time_t kDay = 24 * 60 * 60;
  const char* surnames[] = {"ADAMS", "baker", "Clark", "DAVIS", "evans", "Frost",
                            "GRANT", "hill",  "Irons", "JONES", "kelly", "Lopez"};
  tools::Board b;
  std::minstd_rand pick(4242);
  for (int i = 0; i < 160; ++i) {
    tools::BoardUser u;
    char name[48];
    std::snprintf(name, sizeof name, "U%03d %s", (i * 37) % 160, surnames[i % 12]);
    u.name = name;
    u.level = i % 23 == 0 ? 0 : static_cast<unsigned char>(10 + i % 5);
    u.level_date = yymmdd(now - 300 * kDay);
    u.activity_date = yymmdd(i % 3 == 0 ? now : now - 30 * kDay);
    u.in_table = i % 11 != 5;
    b.users.push_back(u);
  }
  auto someone = [&]() -> std::string {
    if (pick() % 7 == 0) return "GONE USER " + std::to_string(pick() % 9);
    return b.users[pick() % b.users.size()].name;
  };
  for (int i = 0; i < 45; ++i) {
    tools::BoardFile f;
    char name[16];
    std::snprintf(name, sizeof name, "F%02d.%s", i, i % 2 ? "ZIP" : "TXT");
    f.name = name;
    f.uploader = someone();
    const int r = static_cast<int>(pick() % 10);
    const int offset = r < 2 ? -3 : r == 2 ? 0 : 20;
    struct tm tm {};
    const std::time_t when = now + offset * kDay;
    localtime_r(&when, &tm);
    f.expires = static_cast<std::uint32_t>((tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 +
                                           tm.tm_mday);
    f.text1 = "Text one of " + f.name;
    f.text2 = i % 4 ? "" : "Second text";
    const int n = static_cast<int>(pick() % 5);
    for (int k = 0; k < n; ++k) f.recipients.push_back(someone());
    f.on_disk = i % 8 != 3;
    b.files.push_back(f);
  }
  for (int i = 0; i < 15; ++i) {
    tools::BoardGroup g;
    g.name = "Group " + std::to_string(i);
    g.host = i % 5 == 4 ? "" : someone();
    const int n = 2 + static_cast<int>(pick() % 7);
    for (int k = 0; k < n; ++k) g.members.push_back(someone());
    b.groups.push_back(g);
  }
  b.orphan_members = {"LOST SOUL", "ANOTHER LOST"};
  b.orphan_recipients = {"GHOST WRITER", "GHOST READER", "U001 ADAMS"};
  b.users_mtime = midday(now);
  b.table_mtime = midday(now) - kDay;
  return b;
}

// Deletes every record of `type` whose key value, in key order, stands at a
// position in [from, to): whole key pages empty and join the free list, and
// their slots the free chain.
void delete_run(const char* type, const char* key, int from, int to) {
  unsigned char rec[1024];
  for (int done = 0; done < to - from; ++done) {
    DbStatus st = db_fetch_first(type, key, rec);
    for (int i = 0; st == DB_OK && i < from; ++i) st = db_fetch_next(type, key, rec);
    if (st != DB_OK) return;
    if (db_delete(type) != DB_OK) return;
  }
}

struct Templates {
  TempDir root;
  std::vector<std::string> boards;   // sample board, big board
  engine::check::Snapshot geometry;  // of the standard dictionary
};

// Built on first use, removed when the test program ends.
const Templates& templates() {
  static Templates templates_;
  static Templates* built = [] {
    Templates* t = &templates_;
    const std::time_t now = std::time(nullptr);
    const std::string sample = t->root.file("sample");
    const std::string big = t->root.file("big");
    std::string error;
    if (!tools::write_board(sample, tools::sample_content(now), error) ||
        !tools::write_board(big, big_content(now), error)) {
      ADD_FAILURE() << "cannot build the boards: " << error;
      return t;
    }
    // Free pages and free slots in the big board, and its time stamps
    // again afterwards (the users table a day behind the USERS file).
    const std::string prefix = big + "/";
    if (db_open(prefix.c_str(), app::kDictionaryName, DB_SHARE_DENY_READ_WRITE) == DB_OK) {
      delete_run(app::A_USERS, app::kKeyName, 20, 50);
      delete_run(app::B2_FILES, app::kKeyDnloader, 10, 40);
      delete_run(app::C2_GROUPS, app::kKeyMember, 5, 30);
      db_close();
    } else {
      ADD_FAILURE() << "cannot open the big board";
    }
    const std::time_t users_time = midday(now);
    struct timespec users_times[2] = {{users_time, 0}, {users_time, 0}};
    struct timespec table_times[2] = {{users_time - 86400, 0}, {users_time - 86400, 0}};
    ::utimensat(AT_FDCWD, (big + "/BBS/USERS").c_str(), users_times, 0);
    ::utimensat(AT_FDCWD, (big + "/" + app::kUsersDataFile).c_str(), table_times, 0);
    t->boards = {sample, big};
    std::string reason;
    if (!engine::check::load_snapshot(sample, app::kDictionaryName, t->geometry, reason))
      ADD_FAILURE() << "cannot read the dictionary: " << reason;
    return t;
  }();
  return *built;
}

// ---------------------------------------------------------------------------
// Files as bytes.

// The bytes of a file; none when it is missing or a directory.
Bytes load(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) ? read_file(path) : Bytes();
}
void save(const std::string& path, const Bytes& bytes) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) fs::remove_all(path, ec);
  ASSERT_TRUE(write_file(path, bytes)) << path;
}

unsigned get16(const Bytes& b, std::size_t at) {
  if (at + 2 > b.size()) return 0;
  return static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8;
}
std::uint32_t get32(const Bytes& b, std::size_t at) {
  if (at + 4 > b.size()) return 0;
  return get16(b, at) | static_cast<std::uint32_t>(get16(b, at + 2)) << 16;
}
void put16(Bytes& b, std::size_t at, unsigned v) {
  if (at + 2 > b.size()) return;
  b[at] = static_cast<char>(v);
  b[at + 1] = static_cast<char>(v >> 8);
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  put16(b, at, v & 0xFFFF);
  put16(b, at + 2, v >> 16);
}
void set_byte(Bytes& b, std::size_t at, unsigned v) {
  if (at < b.size()) b[at] = static_cast<char>(v);
}

// Every regular file under dir (relative path -> bytes).
std::map<std::string, Bytes> files_under(const std::string& dir) {
  std::map<std::string, Bytes> all;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const std::string name = it->path().lexically_relative(dir).string();
    if (it->is_regular_file(ec))
      all[name] = load(it->path().string());
    else if (it->is_directory(ec))
      all[name + "/"] = "";
  }
  return all;
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// ---------------------------------------------------------------------------
// Damage.

class Damage {
 public:
  Damage(const std::string& board, std::uint32_t seed) : board_(board), rng_(seed) {}

  std::string path(const std::string& name) const { return board_ + "/" + name; }
  const std::string& board() const { return board_; }
  std::string& log() { return log_; }

  unsigned below(unsigned n) { return n == 0 ? 0 : static_cast<unsigned>(rng_() % n); }
  bool chance(unsigned one_in) { return below(one_in) == 0; }
  unsigned byte() { return below(256); }
  template <typename T>
  const T& one_of(const std::vector<T>& v) {
    return v[below(static_cast<unsigned>(v.size()))];
  }

  void note(const std::string& what) {
    if (!log_.empty()) log_ += "; ";
    log_ += what;
  }

  // A data or key file of a random record type.
  std::string db_file() {
    const int t = static_cast<int>(below(kRecordTypes));
    return chance(2) ? data_name(t) : key_name(t);
  }
  // Interesting values for a 16-bit page number next to `self` in a file
  // whose next unused page is `next`.
  unsigned page_value(unsigned self, unsigned next) {
    const std::vector<unsigned> v = {0,        1,        self,           self + 1,
                                     self - 1, next - 1, next,           next + 1,
                                     0x7FFF,   0xFFFF,   below(0x10000), below(next + 2)};
    return one_of(v) & 0xFFFF;
  }
  // Interesting values for a RecordNumber in a file whose next unused slot
  // is `next`.
  std::uint32_t record_value(std::uint32_t self, std::uint32_t next) {
    const std::vector<std::uint32_t> v = {0,
                                          1,
                                          self,
                                          self + 1,
                                          next - 1,
                                          next,
                                          next + 1,
                                          next + 1000,
                                          0x7FFFFFFF,
                                          0xFFFFFFFF,
                                          0x80000000u,
                                          below(next + 3),
                                          static_cast<std::uint32_t>(rng_())};
    return one_of(v);
  }

  std::mt19937& rng() { return rng_; }

 private:
  std::string board_;
  std::mt19937 rng_;
  std::string log_;
};

std::string hex(unsigned v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", v);
  return text;
}

void bit_flips(Damage& d) {
  const std::string name = d.db_file();
  Bytes b = load(d.path(name));
  if (b.empty()) return;
  const unsigned n = 1 + d.below(8);
  for (unsigned i = 0; i < n; ++i) {
    // Half of them in the header, where one bit matters most.
    const std::size_t at = d.chance(2) ? d.below(std::min<unsigned>(kHeader, b.size()))
                                       : d.below(static_cast<unsigned>(b.size()));
    const unsigned bit = d.below(8);
    b[at] = static_cast<char>(b[at] ^ (1 << bit));
    d.note(name + " bit " + std::to_string(bit) + " of byte " + std::to_string(at));
  }
  save(d.path(name), b);
}

void byte_runs(Damage& d) {
  const std::string name = d.db_file();
  Bytes b = load(d.path(name));
  if (b.empty()) return;
  const unsigned n = 1 + d.below(3);
  for (unsigned i = 0; i < n; ++i) {
    const std::size_t at = d.below(static_cast<unsigned>(b.size()));
    const std::size_t len = std::min<std::size_t>(1 + d.below(40), b.size() - at);
    const int fill = d.chance(3) ? (d.chance(2) ? 0x00 : 0xFF) : -1;
    for (std::size_t k = 0; k < len; ++k)
      b[at + k] = static_cast<char>(fill >= 0 ? fill : static_cast<int>(d.byte()));
    d.note(name + " " + std::to_string(len) + " bytes at " + std::to_string(at) +
           (fill >= 0 ? " set to " + hex(static_cast<unsigned>(fill)) : " random"));
  }
  save(d.path(name), b);
}

void file_header(Damage& d) {
  const int t = static_cast<int>(d.below(kRecordTypes));
  const bool data = d.chance(2);
  const std::string name = data ? data_name(t) : key_name(t);
  Bytes b = load(d.path(name));
  if (b.size() < static_cast<std::size_t>(kHeader)) return;
  if (data) {
    const std::uint32_t next = get32(b, 12);
    switch (d.below(4)) {
      case 0:
        put32(b, 12, d.record_value(next, next));
        d.note(name + " next_record " + std::to_string(next) + " -> " +
               std::to_string(get32(b, 12)));
        break;
      case 1:
        put32(b, 16, d.record_value(get32(b, 16), next));
        d.note(name + " free_record -> " + std::to_string(get32(b, 16)));
        break;
      case 2: {
        const unsigned len = get16(b, 20);
        const std::vector<unsigned> v = {0, 1, len - 1, len + 1, len * 2, 0xFFFF};
        put16(b, 20, d.one_of(v));
        d.note(name + " slot_length -> " + std::to_string(get16(b, 20)));
        break;
      }
      default:
        for (int i = 0; i < 12; ++i) b[i] = static_cast<char>(d.byte());
        d.note(name + " file name bytes random");
    }
  } else {
    const unsigned next = get16(b, 12);
    const unsigned field = d.below(10);  // next_page, free_page, first_page[0..7]
    const std::size_t at = 12 + 2 * field;
    put16(b, at, d.page_value(get16(b, at), next));
    d.note(name + " header word " + std::to_string(at) + " -> " + std::to_string(get16(b, at)));
  }
  save(d.path(name), b);
}

// The pages of a key file as they lie in it.
unsigned pages_in(const Bytes& key) {
  return key.size() < static_cast<std::size_t>(kHeader)
             ? 0
             : static_cast<unsigned>((key.size() - kHeader) / kPage);
}
std::size_t page_at(unsigned p) { return std::size_t(p - 1) * kPage + kHeader; }

// The pages of key number k's chain in order (stops at a repeat).
std::vector<unsigned> chain_of(const Bytes& key, unsigned k) {
  std::vector<unsigned> chain;
  const unsigned n = pages_in(key);
  unsigned p = get16(key, 16 + 2 * k);
  while (p != 0 && p <= n && std::find(chain.begin(), chain.end(), p) == chain.end()) {
    chain.push_back(p);
    p = get16(key, page_at(p) + 2);
  }
  return chain;
}

// A key file of several pages when there is one, else any.
std::string key_file_with_pages(Damage& d, unsigned at_least) {
  std::vector<std::string> names;
  for (int t = 0; t < kRecordTypes; ++t)
    if (pages_in(load(d.path(key_name(t)))) >= at_least) names.push_back(key_name(t));
  return names.empty() ? key_name(static_cast<int>(d.below(kRecordTypes))) : d.one_of(names);
}

void page_header(Damage& d) {
  const std::string name = key_file_with_pages(d, 2);
  Bytes b = load(d.path(name));
  const unsigned n = pages_in(b);
  if (n == 0) return;
  const unsigned count = 1 + d.below(3);
  for (unsigned i = 0; i < count; ++i) {
    const unsigned p = 1 + d.below(n);
    const std::size_t at = page_at(p);
    const unsigned field = d.below(5);
    const unsigned old = get16(b, at + 2 * field);
    unsigned v = 0;
    switch (field) {
      case 0:
      case 1:
        v = d.page_value(p, get16(b, 12));
        break;
      case 2: {
        const unsigned size = get16(b, at + 6);
        const unsigned cap = size ? 502 / size : 14;
        v = d.one_of(std::vector<unsigned>{0, 1, cap - 1, cap, cap + 1, 0xFFFF, d.below(300)});
        break;
      }
      case 3:
        v = d.one_of(std::vector<unsigned>{0, 1, 4, old - 1, old + 1, 251, 502, 0xFFFF});
        break;
      default:
        v = d.one_of(std::vector<unsigned>{0, 1, 2, 0x8001, 0xFFFF});
    }
    put16(b, at + 2 * field, v & 0xFFFF);
    const char* fields[] = {"prev", "next", "count", "entry_size", "flags"};
    d.note(name + " page " + std::to_string(p) + " " + fields[field] + " " + std::to_string(old) +
           " -> " + std::to_string(v & 0xFFFF));
  }
  save(d.path(name), b);
}

void key_entry(Damage& d) {
  const int t = static_cast<int>(d.below(kRecordTypes));
  const std::string name = key_name(t);
  Bytes b = load(d.path(name));
  const unsigned n = pages_in(b);
  if (n == 0) return;
  const std::uint32_t next_record = get32(load(d.path(data_name(t))), 12);
  const unsigned count = 1 + d.below(4);
  for (unsigned i = 0; i < count; ++i) {
    const unsigned p = 1 + d.below(n);
    const std::size_t at = page_at(p);
    const unsigned size = get16(b, at + 6);
    const unsigned entries = get16(b, at + 4);
    if (size < 5 || entries == 0 || 10 + entries * size > static_cast<unsigned>(kPage)) continue;
    const unsigned j = 1 + d.below(entries);
    const std::size_t e = at + 10 + (j - 1) * size;
    if (d.chance(2)) {
      const std::uint32_t rn = get32(b, e);
      put32(b, e, d.record_value(rn, next_record));
      d.note(name + " page " + std::to_string(p) + " entry " + std::to_string(j) + " record " +
             std::to_string(rn) + " -> " + std::to_string(get32(b, e)));
    } else {
      const unsigned k = 4 + d.below(size - 4);
      const unsigned v = d.chance(3) ? 0 : d.byte();
      b[e + k] = static_cast<char>(v);
      d.note(name + " page " + std::to_string(p) + " entry " + std::to_string(j) + " key byte " +
             std::to_string(k - 4) + " -> " + hex(v));
    }
  }
  save(d.path(name), b);
}

// The slot geometry of the standard dictionary.
unsigned slot_length(int t) { return templates().geometry.slot_length(t); }
unsigned data_offset(int t) { return templates().geometry.data_offset(t); }

void slot_block(Damage& d) {
  const int t = static_cast<int>(d.below(kRecordTypes));
  const std::string name = data_name(t);
  Bytes b = load(d.path(name));
  const std::uint32_t next = get32(b, 12);
  const unsigned len = slot_length(t);
  if (next < 2 || len == 0) return;
  const unsigned count = 1 + d.below(3);
  for (unsigned i = 0; i < count; ++i) {
    const std::uint32_t n = 1 + d.below(next - 1);
    const std::size_t at = kHeader + std::size_t(n - 1) * len;
    if (at + len > b.size()) continue;
    switch (d.below(4)) {
      case 0: {
        const unsigned v = d.one_of(
            std::vector<unsigned>{0, 1, data_offset(t) + 1, data_offset(t) - 1, 1000, 0xFFFF});
        put16(b, at, v);
        d.note(name + " slot " + std::to_string(n) + " data_offset -> " + std::to_string(v));
        break;
      }
      case 1:
        put32(b, at + 2, d.record_value(n, next));
        d.note(name + " slot " + std::to_string(n) + " free_link -> " +
               std::to_string(get32(b, at + 2)));
        break;
      case 2: {
        const unsigned words = (data_offset(t) - 6) / 4;
        if (words == 0) {
          b[at + data_offset(t) + d.below(len - data_offset(t))] = static_cast<char>(d.byte());
          d.note(name + " slot " + std::to_string(n) + " data byte random");
          break;
        }
        const std::size_t w = at + 6 + 4 * d.below(words);
        put32(b, w, d.record_value(n, next));
        d.note(name + " slot " + std::to_string(n) + " set word at " + std::to_string(w - at) +
               " -> " + std::to_string(get32(b, w)));
        break;
      }
      default: {
        const unsigned k = data_offset(t) + d.below(len - data_offset(t));
        b[at + k] = static_cast<char>(d.chance(2) ? 0 : d.byte());
        d.note(name + " slot " + std::to_string(n) + " data byte " + std::to_string(k));
      }
    }
  }
  save(d.path(name), b);
}

// Set pointers of connected records aimed far away or at themselves.
void set_pointer(Damage& d) {
  // B1_FILES owns B2_FILES, C1_GROUPS owns C2_GROUPS.
  const bool owner = d.chance(2);
  const int t = d.chance(2) ? (owner ? 1 : 2) : (owner ? 3 : 4);
  const std::string name = data_name(t);
  Bytes b = load(d.path(name));
  const std::uint32_t next = get32(b, 12);
  const unsigned len = slot_length(t);
  if (next < 2 || len == 0) return;
  const std::uint32_t n = 1 + d.below(next - 1);
  const std::size_t at = kHeader + std::size_t(n - 1) * len;
  if (at + len > b.size()) return;
  const unsigned words = owner ? 2 : 3;  // first, last / owner, prev, next
  const unsigned w = d.below(words);
  const std::uint32_t far = d.one_of(std::vector<std::uint32_t>{
      n, next, next + 1, next + 100000, 0x7FFFFFFF, 0xFFFFFFFF, n + 1, n - 1});
  put32(b, at + 6 + 4 * w, far);
  const char* owner_words[] = {"first", "last"};
  const char* member_words[] = {"owner", "prev", "next"};
  d.note(name + " slot " + std::to_string(n) + " " + (owner ? owner_words[w] : member_words[w]) +
         " -> " + std::to_string(far));
  save(d.path(name), b);
}

void truncate_file(Damage& d) {
  std::string name = d.db_file();
  if (d.chance(8)) name = app::kDictionaryName;
  if (d.chance(8)) name = "BBS/USERS";
  Bytes b = load(d.path(name));
  if (b.empty()) return;
  const std::size_t size = b.size();
  std::size_t len;
  switch (d.below(4)) {
    case 0:
      len = d.below(std::min<unsigned>(kHeader, size));  // inside the header
      break;
    case 1:  // inside a page or slot after the header
      len = std::min<std::size_t>(size - 1, kHeader + d.below(kPage));
      break;
    case 2:
      len = size - 1 - d.below(std::min<unsigned>(size, 64));
      break;
    default:
      len = d.below(static_cast<unsigned>(size));
  }
  b.resize(len);
  d.note(name + " cut from " + std::to_string(size) + " to " + std::to_string(len) + " bytes");
  save(d.path(name), b);
}

void zero_length(Damage& d) {
  std::string name = d.db_file();
  if (d.chance(6)) name = app::kDictionaryName;
  if (d.chance(6)) name = "BBS/USERS";
  d.note(name + " emptied");
  save(d.path(name), "");
}

Bytes garbage_bytes(Damage& d, std::size_t n) {
  Bytes b(n, '\0');
  for (char& c : b) c = static_cast<char>(d.byte());
  return b;
}

void garbage(Damage& d) {
  std::string name = d.db_file();
  if (d.chance(8)) name = app::kDictionaryName;
  const Bytes old = load(d.path(name));
  const std::vector<std::size_t> sizes = {1,   31,   32,   33,   511,
                                          544, 1056, 2080, 4128, 1 + d.below(6000)};
  Bytes b = garbage_bytes(d, d.one_of(sizes));
  const bool keep_header = d.chance(2) && old.size() >= static_cast<std::size_t>(kHeader);
  if (keep_header) b.replace(0, std::min<std::size_t>(b.size(), kHeader), old.substr(0, kHeader));
  d.note(name + " replaced by " + std::to_string(b.size()) + " bytes of garbage" +
         (keep_header ? " after its own header" : ""));
  save(d.path(name), b);
}

void directory_in_place(Damage& d) {
  std::vector<std::string> names = {d.db_file(), d.db_file(), app::kDictionaryName, "BBS/USERS",
                                    "VMESSAGE.1"};
  for (const std::string& held : names_in(d.path("HELD"))) names.push_back("HELD/" + held);
  const std::string name = d.one_of(names);
  std::error_code ec;
  fs::remove(d.path(name), ec);
  fs::create_directory(d.path(name), ec);
  write_file(d.path(name) + "/INSIDE", "a file in the directory\r\n");
  d.note("directory in place of " + name);
}

void missing_file(Damage& d) {
  std::vector<std::string> names = {d.db_file(), d.db_file(), d.db_file(), "BBS/USERS", "HELD"};
  const std::string name = d.one_of(names);
  std::error_code ec;
  fs::remove_all(d.path(name), ec);
  d.note(name + " removed");
}

void dictionary(Damage& d) {
  const std::string name = app::kDictionaryName;
  Bytes b = load(d.path(name));
  const engine::check::Snapshot& g = templates().geometry;
  const std::size_t records = 128;
  const std::size_t owners = records + 46 * g.records.size();
  const std::size_t members = owners + 4 * g.owner_refs.size();
  const std::size_t fields = members + 8 * g.member_refs.size();
  const unsigned count = 1 + d.below(3);
  for (unsigned i = 0; i < count; ++i) {
    switch (d.below(8)) {
      case 0: {  // a count of the header
        const std::size_t at = 96 + 2 * d.below(4);
        const unsigned old = get16(b, at);
        put16(b, at, d.one_of(std::vector<unsigned>{0, 1, old - 1, old + 1, old * 2, 300, 0xFFFF}));
        d.note("dictionary count at " + std::to_string(at) + " " + std::to_string(old) + " -> " +
               std::to_string(get16(b, at)));
        break;
      }
      case 1: {  // an index or count of a RecordDesc
        const std::size_t at =
            records + 46 * d.below(static_cast<unsigned>(g.records.size())) + 2 * d.below(7);
        const unsigned old = get16(b, at);
        put16(b, at, d.one_of(std::vector<unsigned>{0, 1, 2, old - 1, old + 1, 40, 0xFFFF}));
        d.note("dictionary record word at " + std::to_string(at) + " " + std::to_string(old) +
               " -> " + std::to_string(get16(b, at)));
        break;
      }
      case 2: {  // a byte of a name (record type or field)
        const bool field = d.chance(2);
        const std::size_t at =
            field ? fields + 40 * d.below(static_cast<unsigned>(g.fields.size())) + 5 + d.below(32)
                  : records + 46 * d.below(static_cast<unsigned>(g.records.size())) + 14 +
                        d.below(32);
        const unsigned v = d.chance(3) ? 'A' + d.below(26) : d.byte();
        set_byte(b, at, v);
        d.note(std::string("dictionary ") + (field ? "field" : "record") + " name byte at " +
               std::to_string(at) + " -> " + hex(v));
        break;
      }
      case 3: {  // a field's type, length, key number or flags
        const std::size_t f = fields + 40 * d.below(static_cast<unsigned>(g.fields.size()));
        const std::vector<std::size_t> parts = {0, 1, 37, 39};
        const std::size_t at = f + d.one_of(parts);
        const unsigned v = d.one_of(std::vector<unsigned>{0, 1, 2, 7, 8, 0x81, 0xFF, d.byte()});
        set_byte(b, at, v);
        d.note("dictionary field byte at " + std::to_string(at) + " -> " + hex(v));
        break;
      }
      case 4: {  // an owner or member reference
        const bool member = d.chance(2);
        const std::size_t at =
            member
                ? members + 8 * d.below(static_cast<unsigned>(g.member_refs.size())) +
                      2 * d.below(4)
                : owners + 4 * d.below(static_cast<unsigned>(g.owner_refs.size())) + 2 * d.below(2);
        const unsigned v = d.one_of(std::vector<unsigned>{0, 1, 2, 5, 6, 0xFFFF});
        put16(b, at, v);
        d.note(std::string("dictionary ") + (member ? "member" : "owner") + " ref word at " +
               std::to_string(at) + " -> " + std::to_string(v));
        break;
      }
      case 5: {             // the file prefix
        if (d.chance(3)) {  // one that names a directory or a drive
          const std::string prefix =
              d.one_of(std::vector<std::string>{"..\\A", "\\X", "B:", "A/B", "..", "*"});
          for (std::size_t k = 0; k < 5; ++k)
            set_byte(b, 104 + k, k < prefix.size() ? static_cast<unsigned char>(prefix[k]) : 0);
          d.note("dictionary prefix " + prefix);
          break;
        }
        const std::size_t at = 104 + d.below(6);
        const unsigned v = d.chance(2) ? 0 : 'A' + d.below(26);
        set_byte(b, at, v);
        d.note("dictionary prefix byte " + std::to_string(at - 104) + " -> " + hex(v));
        break;
      }
      case 6: {
        const std::size_t len = d.below(static_cast<unsigned>(b.size()));
        b.resize(len);
        d.note("dictionary cut to " + std::to_string(len));
        break;
      }
      default: {
        if (b.empty()) break;
        const std::size_t at = d.below(static_cast<unsigned>(b.size()));
        b[at] = static_cast<char>(b[at] ^ (1 << d.below(8)));
        d.note("dictionary bit flip at " + std::to_string(at));
      }
    }
  }
  save(d.path(name), b);
}

void users_file(Damage& d) {
  const std::string name = "BBS/USERS";
  Bytes b = load(d.path(name));
  switch (d.below(6)) {
    case 0: {
      const std::size_t n = 1 + d.below(399);
      b += garbage_bytes(d, n);
      d.note("USERS with " + std::to_string(n) + " bytes of garbage after it");
      break;
    }
    case 1: {
      const std::size_t len = b.size() ? d.below(static_cast<unsigned>(b.size())) : 0;
      b.resize(len);
      d.note("USERS cut to " + std::to_string(len) + " bytes");
      break;
    }
    case 2: {
      const unsigned records = static_cast<unsigned>(b.size() / 400);
      const unsigned n = 1 + d.below(6);
      for (unsigned i = 0; i < n && records; ++i) {
        const std::size_t r = std::size_t(d.below(records)) * 400;
        const std::vector<unsigned> parts = {0, 12, 24, 87, 90, 185, 189, 191};
        const unsigned part = d.one_of(parts);
        const unsigned len = part == 0 ? 25 : part == 191 ? 1 : 6;
        const int fill = d.chance(2) ? -1 : d.one_of(std::vector<int>{0, 0xFF, '9', ' '});
        for (unsigned k = 0; k < len && r + part + k < b.size(); ++k)
          b[r + part + k] = static_cast<char>(fill >= 0 ? fill : static_cast<int>(d.byte()));
        d.note("USERS record " + std::to_string(r / 400 + 1) + " offset " + std::to_string(part) +
               (fill >= 0 ? " filled with " + hex(static_cast<unsigned>(fill)) : " random"));
      }
      break;
    }
    case 3: {
      const std::size_t n = d.one_of(std::vector<std::size_t>{1, 399, 400, 401, 4000, 9999});
      b = garbage_bytes(d, n);
      d.note("USERS replaced by " + std::to_string(n) + " bytes of garbage");
      break;
    }
    case 4: {  // records swapped: positions no longer match the table
      const unsigned records = static_cast<unsigned>(b.size() / 400);
      if (records < 2) break;
      const std::size_t x = std::size_t(d.below(records)) * 400;
      const std::size_t y = std::size_t(d.below(records)) * 400;
      const Bytes rx = b.substr(x, 400);
      b.replace(x, 400, b.substr(y, 400));
      b.replace(y, 400, rx);
      d.note("USERS records " + std::to_string(x / 400 + 1) + " and " +
             std::to_string(y / 400 + 1) + " swapped");
      break;
    }
    default:
      b.clear();
      d.note("USERS empty");
  }
  save(d.path(name), b);
  // Sometimes newer than the users table (the freshen reads it), sometimes not.
  const std::time_t when = std::time(nullptr) + (d.chance(2) ? 0 : -3 * 86400);
  struct timespec times[2] = {{when, 0}, {when, 0}};
  ::utimensat(AT_FDCWD, d.path(name).c_str(), times, 0);
}

// Global record `number` given the 81 bytes of `value` through the engine,
// or removed when value is null.
void store_global(Damage& d, std::uint8_t number, const unsigned char* value) {
  const std::string prefix = d.board() + "/";
  if (db_open(prefix.c_str(), app::kDictionaryName, DB_SHARE_DENY_READ_WRITE) != DB_OK) {
    d.note("(left alone: the dictionary does not load)");
    return;
  }
  unsigned char rec[app::global::kLength];
  unsigned char key = number;
  if (db_fetch_key(app::D1_GLOBAL, app::kKeyGlobal, rec, &key) == DB_OK) {
    if (value == nullptr) {
      EXPECT_EQ(db_delete(app::D1_GLOBAL), DB_OK);
    } else {
      std::memcpy(rec + app::global::kValue, value, app::global::kValueWidth);
      EXPECT_EQ(db_modify(app::D1_GLOBAL, rec), DB_OK);
    }
  }
  db_close();
}

void store_global_text(Damage& d, std::uint8_t number, const std::string& text) {
  unsigned char value[app::global::kValueWidth] = {};
  std::memcpy(value, text.data(), std::min(text.size(), sizeof value - 1));
  d.note("global record " + std::to_string(number) + " " + text);
  store_global(d, number, value);
}

// Global record 2 or 4 rewritten (or removed) through the engine.
void global_value(Damage& d) {
  const std::uint8_t number = d.chance(2) ? app::global::kHeldDirectory : app::global::kUsersPath;
  unsigned char value[app::global::kValueWidth];
  std::memset(value, 0, sizeof value);
  auto text = [&](const std::string& s) {
    std::memcpy(value, s.data(), std::min(s.size(), sizeof value));
  };
  bool remove = false;
  std::string what;
  switch (d.below(16)) {
    case 0:
      std::memset(value, 'A', sizeof value);
      what = "81 letters, no NUL";
      break;
    case 1:
      std::memset(value, 'B', 80);
      what = "80 letters and a NUL";
      break;
    case 2:
      text(number == 2 ? "B:\\HELD\\..\\.." : "B:\\BBS\\..\\..\\SENTINEL.TXT");
      what = "a path out of the board";
      break;
    case 3:
      text("B:\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..");
      what = "dot-dots above the drive";
      break;
    case 4:
      text("Q:\\HELD");
      what = "an unmapped drive";
      break;
    case 5:
      text(d.one_of(std::vector<std::string>{"\\", "/", "\\\\", "B:", "B:\\", "B:."}));
      what = "a root or a bare drive";
      break;
    case 6:
      text(number == 2 ? "B:\\BBS\\USERS" : "B:\\HELD");
      what = "a file for a directory or a directory for a file";
      break;
    case 7:
      text("B:\\NOWHERE\\AT\\ALL");
      what = "a missing directory";
      break;
    case 8:
      for (unsigned char& c : value) c = static_cast<unsigned char>(1 + d.below(255));
      what = "random bytes, no NUL";
      break;
    case 9:
      text(std::string("B:\\HELD") +
           d.one_of(std::vector<std::string>{"\\", "\\*", "\\?", "\\.", "\\..", "\t", "\\CON"}));
      what = "an odd ending";
      break;
    case 10:
      value[0] = 0;
      what = "empty";
      break;
    case 11:
      text("..\\..\\..");
      what = "a relative path upward";
      break;
    case 12:
      text("VL01CDB.DBD");
      what = "the dictionary itself";
      break;
    case 13:
      text(std::string(79, '\\'));
      what = "79 backslashes";
      break;
    case 14:
      remove = true;
      what = "removed";
      break;
    default:
      text("b:/held//./");
      what = "lower case with slashes";
  }
  d.note("global record " + std::to_string(number) + " " + what);
  store_global(d, number, remove ? nullptr : value);
}

// Loops in key chains: a page whose next leads back, a ring of pages that
// agree with each other, a first page in the middle, a prev that loops.
void key_cycle(Damage& d) {
  const std::string name = key_file_with_pages(d, 2);
  Bytes b = load(d.path(name));
  std::vector<unsigned> chain;
  for (unsigned k = 0; k < 8 && chain.size() < 2; ++k) chain = chain_of(b, k);
  if (chain.size() < 2) {
    d.note(name + " has no chain of two pages");
    return;
  }
  const unsigned n = static_cast<unsigned>(chain.size());
  const unsigned i = d.below(n);
  const unsigned j = d.below(i + 1);  // j <= i: backwards or to itself
  const unsigned pi = chain[i], pj = chain[j];
  switch (d.below(5)) {
    case 0:
      put16(b, page_at(pi) + 2, pj);
      d.note(name + " page " + std::to_string(pi) + " next -> earlier page " + std::to_string(pj));
      break;
    case 1:  // a consistent ring
      put16(b, page_at(pi) + 2, pj);
      put16(b, page_at(pj) + 0, pi);
      d.note(name + " ring: page " + std::to_string(pi) + " next and page " + std::to_string(pj) +
             " prev point at each other");
      break;
    case 2: {  // the last page leads to the first, the first back to the last
      const unsigned first = chain.front(), last = chain.back();
      put16(b, page_at(last) + 2, first);
      put16(b, page_at(first) + 0, last);
      d.note(name + " whole chain a ring of " + std::to_string(n) + " pages");
      break;
    }
    case 3: {
      const unsigned k = d.below(n - 1) + 1;
      put16(b, page_at(chain[k]) + 0, chain[std::min(n - 1, k + d.below(n - k))]);
      d.note(name + " page " + std::to_string(chain[k]) + " prev -> a later page");
      break;
    }
    default: {
      for (unsigned k = 0; k < 8; ++k)
        if (get16(b, 16 + 2 * k) == chain.front()) {
          put16(b, 16 + 2 * k, chain[n / 2]);
          d.note(name + " first_page[" + std::to_string(k) + "] -> middle page " +
                 std::to_string(chain[n / 2]));
          break;
        }
    }
  }
  save(d.path(name), b);
}

// Loops in the free lists: of key pages, and of data slots.
void free_cycle(Damage& d) {
  if (d.chance(2)) {
    const std::string name = key_file_with_pages(d, 2);
    Bytes b = load(d.path(name));
    const unsigned n = pages_in(b);
    if (n == 0) return;
    const unsigned free_page = get16(b, 14);
    const unsigned p = free_page && free_page <= n ? free_page : 1 + d.below(n);
    const unsigned q = 1 + d.below(n);
    switch (d.below(3)) {
      case 0:
        put16(b, 14, p);
        put16(b, page_at(p) + 2, p);
        d.note(name + " free list: page " + std::to_string(p) + " leads to itself");
        break;
      case 1:
        put16(b, 14, p);
        put16(b, page_at(p) + 2, q);
        put16(b, page_at(q) + 2, p);
        d.note(name + " free list: pages " + std::to_string(p) + " and " + std::to_string(q) +
               " lead to each other");
        break;
      default:
        put16(b, 14, q);
        d.note(name + " free list starts at page " + std::to_string(q) + " (which may be in use)");
    }
    save(d.path(name), b);
    return;
  }
  const int t = static_cast<int>(d.below(kRecordTypes));
  const std::string name = data_name(t);
  Bytes b = load(d.path(name));
  const std::uint32_t next = get32(b, 12);
  const unsigned len = slot_length(t);
  if (next < 2 || len == 0) return;
  const std::uint32_t n = 1 + d.below(next - 1);
  const std::uint32_t m = 1 + d.below(next - 1);
  const std::size_t at_n = kHeader + std::size_t(n - 1) * len;
  const std::size_t at_m = kHeader + std::size_t(m - 1) * len;
  put32(b, 16, n);
  put32(b, at_n + 2, d.chance(2) ? n : m);
  if (d.chance(2)) put32(b, at_m + 2, n);
  d.note(name + " free chain: slot " + std::to_string(n) + " -> " +
         std::to_string(get32(b, at_n + 2)) + " (slot " + std::to_string(m) + " -> " +
         std::to_string(get32(b, at_m + 2)) + ")");
  save(d.path(name), b);
}

enum class Kind {
  BitFlips,
  ByteRuns,
  FileHeader,
  PageHeader,
  KeyEntry,
  SlotBlock,
  SetPointer,
  Truncate,
  ZeroLength,
  Garbage,
  Directory,
  Missing,
  Dictionary,
  Users,
  Global,
  KeyCycle,
  FreeCycle,
  Mixed
};

struct KindInfo {
  Kind kind;
  const char* name;
  void (*apply)(Damage&);
  int runs;  // seeded cases in the default run
};

void mixed(Damage& d);

const KindInfo kKinds[] = {
    {Kind::BitFlips, "bit flips", bit_flips, 8},
    {Kind::ByteRuns, "byte runs", byte_runs, 6},
    {Kind::FileHeader, "file header", file_header, 6},
    {Kind::PageHeader, "page header", page_header, 6},
    {Kind::KeyEntry, "key entry", key_entry, 4},
    {Kind::SlotBlock, "slot", slot_block, 5},
    {Kind::SetPointer, "set pointer", set_pointer, 5},
    {Kind::Truncate, "truncated", truncate_file, 5},
    {Kind::ZeroLength, "zero length", zero_length, 3},
    {Kind::Garbage, "garbage", garbage, 4},
    {Kind::Directory, "directory", directory_in_place, 4},
    {Kind::Missing, "missing", missing_file, 3},
    {Kind::Dictionary, "dictionary", dictionary, 5},
    {Kind::Users, "USERS", users_file, 4},
    {Kind::Global, "global", global_value, 8},
    {Kind::KeyCycle, "key cycle", key_cycle, 6},
    {Kind::FreeCycle, "free cycle", free_cycle, 5},
    {Kind::Mixed, "mixed", mixed, 5},
};

void mixed(Damage& d) {
  const unsigned n = 2 + d.below(3);
  for (unsigned i = 0; i < n; ++i) {
    const KindInfo& k = kKinds[d.below(static_cast<unsigned>(std::size(kKinds)) - 1)];
    k.apply(d);
  }
}

const KindInfo& info(Kind kind) {
  for (const KindInfo& k : kKinds)
    if (k.kind == kind) return k;
  return kKinds[0];
}

// ---------------------------------------------------------------------------
// One damaged board, and the programs run on it.

struct Case {
  Kind kind;
  std::uint32_t seed;
  int board;  // 0 sample, 1 big
};

std::string describe(const Case& c) {
  return std::string(info(c.kind).name) + " seed " + std::to_string(c.seed) + " on the " +
         (c.board == 0 ? "sample" : "big") + " board";
}

bool sanitizer_report(const std::string& err) {
  return err.find("ERROR: AddressSanitizer") != std::string::npos ||
         err.find("runtime error:") != std::string::npos ||
         err.find("LeakSanitizer") != std::string::npos ||
         err.find("ERROR: UndefinedBehaviorSanitizer") != std::string::npos;
}

void expect_run(const RunResult& r, std::initializer_list<int> allowed, const char* what,
                const std::string& damage) {
  EXPECT_NE(r.status, 128 + 9) << what << " hung (killed after the timeout): " << damage;
  EXPECT_FALSE(r.status >= 128) << what << " killed by signal " << r.status - 128 << ": " << damage;
  EXPECT_NE(std::find(allowed.begin(), allowed.end(), r.status), allowed.end())
      << what << " exit status " << r.status << ": " << damage << "\n"
      << r.err;
  EXPECT_FALSE(sanitizer_report(r.err)) << what << ": " << damage << "\n" << r.err;
}

// Whether the engine loads the dictionary of the board (in this process).
bool dictionary_loads(const std::string& board) {
  const std::string prefix = board + "/";
  if (db_open(prefix.c_str(), app::kDictionaryName, DB_SHARE_DENY_NONE) != DB_OK) return false;
  db_close();
  return true;
}

struct Outcome {
  std::string damage;
  bool loads = false;  // the engine loads the damaged dictionary
  bool ran_vlresync = false;
  RunResult vlresync;
};

// A copy of board `board` beside a sentinel, damaged by `apply` with the
// seed, and the programs run on it: vlcdb check (which must change
// nothing), vlresync (unless the dictionary does not load and no slow open
// is left), then vlcdb check again when the first found nothing, else vlcdb
// dump; `inspect` then looks at the board.
Outcome run_damaged(int board_no, const std::string& name, std::uint32_t seed,
                    const std::function<void(Damage&)>& apply, int& slow_opens,
                    const std::function<void(const std::string&)>& inspect = {}) {
  Outcome o;
  TempDir root;
  const std::string board = root.file("board");
  std::error_code ec;
  fs::copy(templates().boards.at(static_cast<std::size_t>(board_no)), board,
           fs::copy_options::recursive, ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(write_file(root.file(kSentinel), kSentinelText));
  // Beside the board also lie files named as its held files, which a sweep
  // that strayed out of the board would delete.
  for (const std::string& held : names_in(board + "/HELD"))
    EXPECT_TRUE(write_file(root.file(held), "decoy " + held));
  const std::vector<std::string> beside = names_in(root.path());

  Damage d(board, seed);
  apply(d);
  o.damage = name + ": " + (d.log().empty() ? "nothing damaged" : d.log());
  SCOPED_TRACE(o.damage);

  // check reads and changes nothing.
  const auto before = files_under(board);
  const RunResult checked = check_board(board);
  expect_run(checked, {0, 1, 2}, "vlcdb check", o.damage);
  EXPECT_TRUE(files_under(board) == before) << "vlcdb check changed the board: " << o.damage;

  o.loads = dictionary_loads(board);
  if (o.loads || (slow_opens > 0 && slow_opens--)) {
    o.ran_vlresync = true;
    o.vlresync = run_program(VLRESYNC_BIN, board, {"1"}, board_env(board),
                             o.loads ? kRunTimeoutMs : kSlowOpenTimeoutMs);
    const RunResult& r = o.vlresync;
    // 12: an engine failure in the passes or the sweep, all of it rolled back.
    expect_run(r, {0, 4, 8, 12, 16}, "vlresync", o.damage);
    if (std::getenv("VL_FUZZ_VERBOSE"))
      std::printf("RUN %s: status %d, swept %d, errors %d\n", o.damage.c_str(), r.status,
                  r.out.find("Checking for Expired") != std::string::npos,
                  r.out.find("Database error") != std::string::npos);
    if (!o.loads) {
      EXPECT_EQ(r.status, 8) << o.damage;
    }
  }
  // A database that checked sound (the damage hit only values) stays sound
  // through the run; any other is dumped.
  if (checked.status == 0 && o.ran_vlresync) {
    const RunResult after = check_board(board);
    expect_run(after, {0}, "vlcdb check after the run", o.damage + "\n" + after.out);
  } else {
    expect_run(run_program(VLCDB_BIN, board, {"dump", "."}, {}, kRunTimeoutMs), {0, 1, 2},
               "vlcdb dump", o.damage);
  }

  if (inspect) inspect(board);
  EXPECT_EQ(names_in(root.path()), beside) << "files beside the board changed: " << o.damage;
  EXPECT_EQ(read_file(root.file(kSentinel)), kSentinelText) << o.damage;
  for (const std::string& file : beside) {
    if (file != "board" && file != kSentinel) {
      EXPECT_EQ(read_file(root.file(file)), "decoy " + file) << o.damage;
    }
  }
  return o;
}

Outcome run_case(const Case& c, int& slow_opens) {
  return run_damaged(c.board, describe(c), c.seed, info(c.kind).apply, slow_opens);
}

// Seeds of kind k: 1000 x (k + 1) + i in the default run; VL_FUZZ_SEED
// moves the long run's seeds by a base, so that several runs can share
// the work, and VL_FUZZ_ONLY=SEED runs the cases of that seed alone.
std::uint32_t seed_of(Kind kind, int i) {
  return static_cast<std::uint32_t>(1000 * (static_cast<int>(kind) + 1) +
                                    env_number("VL_FUZZ_SEED", 0) * 100000 + i);
}

int failures_so_far() {
  return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
}

// slow_opens: how many runs of vlresync on a dictionary that does not load
// (15 open attempts) may be made.
void run_cases(const std::vector<Case>& cases, int slow_opens) {
  ASSERT_FALSE(templates().boards.empty());
  int runs = 0;
  for (const Case& c : cases) {
    const int before = failures_so_far();
    const Outcome o = run_case(c, slow_opens);
    if (failures_so_far() != before) std::printf("FAILED: %s\n", o.damage.c_str());
    runs += o.ran_vlresync;
  }
  EXPECT_GT(runs, 0);
}

// The default cases of the kinds, or VL_LONG_FUZZ of each.  The damaged
// dictionaries that do not load run vlresync only in the long run, at most
// VL_SLOW_OPENS of them (3 unless set) in each test.
void run_kinds(std::initializer_list<Kind> kinds) {
  const int n = long_fuzz();
  const int only = env_number("VL_FUZZ_ONLY", -1);
  std::vector<Case> cases;
  for (Kind kind : kinds) {
    const int count = n > 0 ? n : info(kind).runs;
    for (int i = 0; i < count; ++i) {
      const Case c{kind, seed_of(kind, i), i % 2};
      if (only < 0 || c.seed == static_cast<std::uint32_t>(only)) cases.push_back(c);
    }
  }
  if (cases.empty()) GTEST_SKIP() << "no case with the seed of VL_FUZZ_ONLY";
  run_cases(cases, n > 0 ? env_number("VL_SLOW_OPENS", 3) : 0);
}

// ---------------------------------------------------------------------------

TEST(DamagedBoard, BytesFlippedAndOverwritten) {
  run_kinds({Kind::BitFlips, Kind::ByteRuns, Kind::FileHeader});
}

TEST(DamagedBoard, PagesEntriesAndSlots) {
  run_kinds({Kind::PageHeader, Kind::KeyEntry, Kind::SlotBlock, Kind::SetPointer});
}

TEST(DamagedBoard, FilesCutEmptiedReplacedOrMissing) {
  run_kinds({Kind::Truncate, Kind::ZeroLength, Kind::Garbage, Kind::Directory, Kind::Missing});
}

TEST(DamagedBoard, DictionaryUsersAndGlobals) {
  run_kinds({Kind::Dictionary, Kind::Users, Kind::Global});
}

TEST(DamagedBoard, LoopsInChainsAndFreeLists) {
  run_kinds({Kind::KeyCycle, Kind::FreeCycle, Kind::Mixed});
}

// ---------------------------------------------------------------------------
// Cases that once failed, by their seeds, and the faults they found, each
// made on purpose.

TEST(DamagedBoard, CasesThatOnceFailed) {
  const Case cases[] = {
      {Kind::KeyCycle, 16001, 1},  // a page leading back to an earlier one: hung
      {Kind::KeyCycle, 16007, 1},  // a ring of two pages agreeing with each other: hung
  };
  run_cases(std::vector<Case>(std::begin(cases), std::end(cases)), 0);
}

// The first chain of at least two pages in a key file, and its key number.
std::vector<unsigned> chain_of_pages(const Bytes& key, unsigned& k) {
  for (k = 0; k < 8; ++k) {
    std::vector<unsigned> chain = chain_of(key, k);
    if (chain.size() >= 2) return chain;
  }
  return {};
}

// A scan over a key whose pages lead round in a loop ends (the pass meets
// -1) instead of stepping on for ever: the held files' File key walked by
// the sweep, the groups' Host key walked by the host validation.
TEST(DamagedBoard, KeyPagesInALoopEndTheScan) {
  for (int t : {1, 3}) {
    for (bool ring : {false, true}) {
      int no_slow_opens = 0;
      const Outcome o = run_damaged(
          1, "loop in " + key_name(t), 0,
          [&](Damage& d) {
            Bytes b = load(d.path(key_name(t)));
            unsigned k = 0;
            const std::vector<unsigned> chain = chain_of_pages(b, k);
            ASSERT_GE(chain.size(), 2u) << key_name(t);
            put16(b, page_at(chain.back()) + 2, chain.front());
            if (ring) put16(b, page_at(chain.front()) + 0, chain.back());
            d.note(ring ? "last and first page linked both ways" : "last page leads to the first");
            save(d.path(key_name(t)), b);
          },
          no_slow_opens);
      EXPECT_TRUE(o.ran_vlresync);
      // Found before the exclusive phase: status 4, nothing changed.
      EXPECT_EQ(o.vlresync.status, 4) << o.damage;
    }
  }
}

// A dictionary whose file prefix names another directory (..\A) would have
// the engine create its files there: it is refused.
TEST(DamagedBoard, DictionaryPrefixNamingADirectoryIsRefused) {
  for (const char* prefix : {"..\\A", "\\X", "B:", "A/B"}) {
    int no_slow_opens = 0;
    const Outcome o = run_damaged(
        0, std::string("prefix ") + prefix, 0,
        [&](Damage& d) {
          Bytes b = load(d.path(app::kDictionaryName));
          std::memset(&b[104], 0, 5);
          std::memcpy(&b[104], prefix, std::strlen(prefix));
          save(d.path(app::kDictionaryName), b);
        },
        no_slow_opens);
    EXPECT_FALSE(o.loads) << o.damage;
  }
}

// A held-files directory that climbs above its drive (B:\HELD\..\..) is
// not found: the expired held files named like the decoys beside the board
// are looked for nowhere, and none of the decoys goes.  The directory
// cannot be reached, which the run reports and ends with 4.
TEST(DamagedBoard, HeldDirectoryAboveItsDriveIsNotFound) {
  int no_slow_opens = 0;
  const Outcome o = run_damaged(
      0, "held directory above the drive", 0,
      [](Damage& d) { store_global_text(d, app::global::kHeldDirectory, "B:\\HELD\\..\\.."); },
      no_slow_opens);
  EXPECT_EQ(o.vlresync.status, 4) << o.vlresync.out;
  EXPECT_NE(o.vlresync.out.find("\nHeld files directory B:\\HELD\\..\\.. cannot be reached"),
            std::string::npos)
      << o.vlresync.out;
  EXPECT_NE(o.vlresync.out.find("File OLDPICS.ZIP deleted due to expiration date."),
            std::string::npos)
      << o.vlresync.out;
}

// A held-files directory of separators alone names the root of the disk,
// as an empty one does, and so does one whose "." and ".." components lead
// back to it, from the root or from the board's directory: refused before
// anything changes.
TEST(DamagedBoard, HeldDirectoryAtTheRootIsRefused) {
  for (const char* value :
       {"\\", "/", "\\\\\\", "\\HELD\\..", "\\.\\", "/tmp/..", "\\tmp\\.\\..\\.",
        "..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\.."}) {
    int no_slow_opens = 0;
    const Outcome o = run_damaged(
        0, std::string("held directory ") + value, 0,
        [&](Damage& d) { store_global_text(d, app::global::kHeldDirectory, value); },
        no_slow_opens);
    EXPECT_EQ(o.vlresync.status, 4) << o.vlresync.out;
    EXPECT_NE(o.vlresync.out.find("\nGlobal record 2 (held files directory) names the root "
                                  "directory in the Vellora database.\n"),
              std::string::npos)
        << o.vlresync.out;
  }
}

// The slot of record type t whose data holds `text` (up to its NUL) at
// `offset`, 0 when none does.
std::uint32_t slot_holding(const Bytes& data, int t, unsigned offset, const std::string& text) {
  const unsigned len = slot_length(t);
  const std::uint32_t next = get32(data, 12);
  for (std::uint32_t n = 1; n < next; ++n) {
    const std::size_t at = kHeader + std::size_t(n - 1) * len + data_offset(t) + offset;
    if (at + text.size() < data.size() && data.compare(at, text.size(), text) == 0 &&
        data[at + text.size()] == '\0')
      return n;
  }
  return 0;
}

// What vlcdb check says of the board after the run.
std::string check_after(const std::string& board) { return check_board(board).out; }

// A recipient whose owner pointer names another file than the one whose
// chain holds it: the sweep must not tell that recipient twice, nor free
// its slot twice (which made the free list a loop).
TEST(DamagedBoard, MemberOfAnotherChainIsNeitherToldNorFreedTwice) {
  int no_slow_opens = 0;
  std::string after;
  const Outcome o = run_damaged(
      0, "recipient with another owner", 0,
      [&](Damage& d) {
        Bytes files = load(d.path(data_name(1)));
        Bytes recipients = load(d.path(data_name(2)));
        const std::uint32_t other = slot_holding(files, 1, app::files::kFile, "NOTES.TXT");
        const std::uint32_t sue =
            slot_holding(recipients, 2, app::recipients::kDnloader, "SUE STONE");
        ASSERT_NE(other, 0u);
        ASSERT_NE(sue, 0u);
        put32(recipients, kHeader + std::size_t(sue - 1) * slot_length(2) + 6, other);
        save(d.path(data_name(2)), recipients);
        d.note("SUE STONE's owner -> NOTES.TXT");
      },
      no_slow_opens,
      [](const std::string& board) {
        const std::string report = check_after(board);
        EXPECT_EQ(report.find("cycle"), std::string::npos) << report;
      });
  // Found before the exclusive phase: status 4, nothing changed.
  EXPECT_EQ(o.vlresync.status, 4);
  const std::string told = "   Recipient SUE STONE will not receive the file.\n";
  const std::size_t first = o.vlresync.out.find(told);
  EXPECT_TRUE(first == std::string::npos ||
              o.vlresync.out.find(told, first + 1) == std::string::npos)
      << o.vlresync.out;
}

// Two key entries naming one held file: the sweep meets the file again
// after deleting it, and the second delete must not put its slot on the
// free list a second time.
TEST(DamagedBoard, RecordReachedTwiceIsNotFreedTwice) {
  int no_slow_opens = 0;
  const Outcome o = run_damaged(
      0, "two File entries naming OLDPICS.ZIP", 0,
      [&](Damage& d) {
        Bytes files = load(d.path(data_name(1)));
        Bytes key = load(d.path(key_name(1)));
        const std::uint32_t oldpics = slot_holding(files, 1, app::files::kFile, "OLDPICS.ZIP");
        ASSERT_NE(oldpics, 0u);
        const unsigned size = get16(key, page_at(1) + 6);
        const unsigned count = get16(key, page_at(1) + 4);
        ASSERT_GE(count, 2u);
        put32(key, page_at(1) + 10 + (count - 2) * size, oldpics);  // Q1REPORT.ZIP's entry
        save(d.path(key_name(1)), key);
        d.note("Q1REPORT.ZIP's key entry -> OLDPICS.ZIP");
      },
      no_slow_opens,
      [](const std::string& board) {
        const std::string report = check_after(board);
        EXPECT_EQ(report.find("cycle"), std::string::npos) << report;
      });
  // Found before the exclusive phase: status 4, nothing changed.
  EXPECT_EQ(o.vlresync.status, 4);
}

}  // namespace
