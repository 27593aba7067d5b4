/*
 * Turns the fixed-size USERS records, the lines of board.txt and file times into values the
 * yardsticks can store and compare. Readers push each item to a callback, and the two filtered
 * ones are built on read_users. Dates all become YYYYMMDD numbers, so plain integer comparison
 * orders them. An input that cannot be opened ends the process through fail.
 */
#include "bench/yardstick_input.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace yardstick {

void fail(const std::string& what) {
  std::fprintf(stderr, "yardstick: %s\n", what.c_str());
  std::exit(2);
}

namespace {
// Skips leading blanks and stops at the first non-digit: " 5" gives 5, two blanks give 0.
int two_digits(const unsigned char* p) {
  int i = 0;
  while (i < 2 && p[i] == ' ') ++i;
  int v = 0;
  for (; i < 2 && p[i] >= '0' && p[i] <= '9'; ++i) v = v * 10 + (p[i] - '0');
  return v;
}
}  // namespace

// Years below 80 belong to 2000: "991231" gives 19991231, "250101" gives 20250101, and six blanks
// give 20000000.
long date_of(const unsigned char* p) {
  const int yy = two_digits(p);
  return (yy < 80 ? 2000 + yy : 1900 + yy) * 10000L + two_digits(p + 2) * 100 + two_digits(p + 4);
}

std::string name_of(const unsigned char* rec) {
  std::string n;
  for (int i = 0; i < 25 && rec[i] != 0; ++i)
    n += char(rec[i] >= 'a' && rec[i] <= 'z' ? rec[i] - 32 : rec[i]);
  while (!n.empty() && n.back() == ' ') n.pop_back();
  return n;
}

void read_users(const std::string& dir,
                const std::function<void(const unsigned char*, long)>& each) {
  std::FILE* f = std::fopen((dir + "/BBS/USERS").c_str(), "rb");
  if (!f) fail("USERS");
  unsigned char rec[400];
  // Counts every record, also those the callbacks skip, so a position is the record's place in
  // USERS. The buffer is reused; callbacks must copy what they keep.
  long position = 0;
  while (std::fread(rec, 1, sizeof rec, f) == sizeof rec) each(rec, ++position);
  std::fclose(f);
}

void read_stored_users(const std::string& dir, const std::function<void(const UserRow&)>& each) {
  read_users(dir, [&](const unsigned char* rec, long position) {
    if (rec[191] != 0) each(UserRow{name_of(rec), rec[191], date_of(rec + 185), position});
  });
}

void read_active_users(const std::string& dir, long window,
                       const std::function<void(const UserRow&)>& each) {
  read_users(dir, [&](const unsigned char* rec, long position) {
    if (rec[191] == 0) return;
    const long active = date_of(rec + 87);
    // 20000000 is what a blank date yields. It needs its own test because a table time of 0 gives
    // a window around 1970, which would let it pass.
    if (active < window || active == 20000000) return;
    each(UserRow{name_of(rec), rec[191], date_of(rec + 185), position});
  });
}

std::time_t mtime_of(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
}

long date_number(std::time_t when) {
  std::tm t{};
  localtime_r(&when, &t);
  return (t.tm_year + 1900) * 10000L + (t.tm_mon + 1) * 100 + t.tm_mday;
}

long today() { return date_number(std::time(nullptr)); }

// Always returns at least one field, so callers may read the first unchecked; a trailing tab adds
// an empty one.
std::vector<std::string> fields_of(const std::string& line) {
  std::vector<std::string> out;
  std::string::size_type start = 0;
  for (;;) {
    const auto tab = line.find('\t', start);
    out.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return out;
    start = tab + 1;
  }
}

void read_board(const std::string& dir,
                const std::function<void(const std::vector<std::string>&)>& each) {
  std::ifstream in(dir + "/board.txt");
  if (!in) fail("board.txt");
  for (std::string line; std::getline(in, line);) each(fields_of(line));
}

Notices::Notices(const std::string& dir) : f_(std::fopen((dir + "/VMESSAGE.1").c_str(), "ab")) {
  if (!f_) fail("message file");
}

Notices::~Notices() {
  // fsync covers only what the kernel has, so the stdio buffer is flushed first.
  std::fflush(f_);
  ::fsync(fileno(f_));
  std::fclose(f_);
}

void Notices::write(int code, const std::string& a, const std::string& b, const std::string& file) {
  std::fprintf(f_, "%d,%s,%s,%s,19991231,000000,1\r\n", code, a.c_str(), b.c_str(), file.c_str());
}

}  // namespace yardstick
