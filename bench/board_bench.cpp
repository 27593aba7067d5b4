// vlboardbench: whole-process benchmarks on generated boards.  For each
// piece of work it runs vlresync (or `vlcdb exec`), the yardsticks vlsqlite
// (SQLite) and vllmdb (LMDB) doing the same logical work, and two floors: the
// durable floor (every input file read once, the bytes that the run changed
// written once and synced) and the replay floor (the inputs read once, then
// the run's own physical I/O, recorded once with strace, replayed: the
// journal, the changed blocks, the syncs, the message file and the unlinks
// over the same threads, leaving the board byte-identical to the run's).
// Each runs on a fresh copy of its board, written back to the disk first, in
// turn within every repetition; it prints the medians, the ratios paired run
// by run and the peak memory:
//
//   vlboardbench [--reps N] [--quick] [--boards DIR]
//
// --quick leaves out the largest boards.  Boards are generated from a fixed
// seed the first time and kept in DIR (default: boards/ beside the program).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "app/schema.h"
#include "bench/io_replay.h"
#include "tools/sample_board.h"

namespace fs = std::filesystem;

namespace {

// Bump when the boards change, so that kept boards are made again.
constexpr const char* kGeneratorVersion = "board generator 1";

struct Sizes {
  int users, files, recipients, groups, members;
};

std::string bin_dir;     // where vlresync and vlcdb lie
std::string bench_dir;   // where vlsqlite lies
std::string boards_dir;  // generated boards, kept between runs
std::string work_dir;    // scratch copies
int reps = 3;

// --- generation ----------------------------------------------------------

const char* const kFirst[] = {"JOHN", "MARY",  "PAUL", "ANNA", "MARK",
                              "LUCY", "PETER", "JANE", "TOM",  "EVE"};
const char* const kLast[] = {"SMITH",  "JONES", "BROWN",  "TAYLOR",  "WILSON",
                             "DAVIES", "EVANS", "THOMAS", "ROBERTS", "WALKER"};

std::string user_name(int i, std::mt19937& rng) {
  char text[32];
  // 7919 is prime to 100000: distinct numbers for the first 100000.
  std::snprintf(text, sizeof text, "%s %s%05u", kFirst[rng() % 10], kLast[rng() % 10],
                (unsigned(i) * 7919u + 13u) % 100000u);
  return text;
}

std::string yymmdd(std::mt19937& rng) {
  char text[8];
  std::snprintf(text, sizeof text, "%02u%02u%02u", unsigned(rng() % 100), unsigned(1 + rng() % 12),
                unsigned(1 + rng() % 28));
  return text;
}

std::string table_form(const std::string& name) {
  std::string n;
  for (char c : name) n += (c >= 'a' && c <= 'z') ? char(c - 32) : c;
  while (!n.empty() && n.back() == ' ') n.pop_back();
  return n;
}

// A nightly board: about one user in ten active since the table was
// written (half of those with a changed level), the last one in a hundred
// new at the end of the file; one name in ten among hosts, members and
// recipients is no longer a user; one file in twenty expired, one in twenty
// gone from disk; some files left without recipients; a few members and
// recipients without an owner.  With sizes.files == 0 only the USERS file.
tools::Board make_board(const Sizes& sizes, unsigned seed, std::string& description) {
  std::mt19937 rng(seed);
  tools::Board board;
  std::vector<std::string> table_names;
  const int appended = sizes.files == 0 ? 0 : sizes.users / 100;
  for (int i = 0; i < sizes.users; ++i) {
    tools::BoardUser u;
    u.name = user_name(i, rng);
    if (rng() % 8 == 0) u.name[1] = char(u.name[1] - 'A' + 'a');  // some in lower case
    u.level = rng() % 50 == 0 ? 0 : static_cast<unsigned char>(10 + rng() % 100);
    u.level_date = yymmdd(rng);
    const bool is_new = i >= sizes.users - appended;
    u.activity_date = is_new || rng() % 10 == 0 ? "791231" : "200101";
    u.in_table = !is_new && sizes.files != 0;
    if (u.in_table && u.activity_date == "791231" && rng() % 2 == 0)
      u.table_level = u.level == 255 ? 1 : u.level + 1;
    if (u.level != 0 && i < sizes.users - appended) table_names.push_back(u.name);
    if (u.level != 0 && u.in_table) {
      description += "T\t" + table_form(u.name) + "\t" +
                     std::to_string(u.table_level > 0 ? u.table_level : u.level) + "\t" +
                     std::to_string(tools::date_number_of(u.level_date)) + "\t" +
                     std::to_string(i + 1) + "\n";
    }
    board.users.push_back(u);
  }
  if (sizes.files == 0) return board;

  auto someone = [&](int gone_one_in) {
    if (rng() % unsigned(gone_one_in) == 0) {
      char text[32];
      std::snprintf(text, sizeof text, "GONE USER%05u", unsigned(rng() % 100000));
      return std::string(text);
    }
    return table_names[rng() % table_names.size()];
  };

  std::vector<unsigned> numbers(unsigned(sizes.files));
  for (unsigned i = 0; i < numbers.size(); ++i) numbers[i] = i * 37u + 11u;
  std::shuffle(numbers.begin(), numbers.end(), rng);
  for (int i = 0; i < sizes.files; ++i) {
    tools::BoardFile f;
    char text[16];
    std::snprintf(text, sizeof text, "F%07u.ZIP", numbers[std::size_t(i)]);
    f.name = text;
    f.uploader = someone(1000000);
    f.expires = rng() % 20 == 0 ? 20200101u : 20791231u;
    f.on_disk = rng() % 20 != 0;
    f.text1 = "A held file";
    board.files.push_back(f);
  }
  for (int i = 0; i < sizes.recipients; ++i) {
    const std::size_t file = rng() % board.files.size();
    board.files[file].recipients.push_back(someone(10));
  }
  for (std::size_t i = 0; i < board.files.size(); ++i) {
    const tools::BoardFile& f = board.files[i];
    description += "F\t" + std::to_string(i + 1) + "\t" + f.name + "\t" + table_form(f.uploader) +
                   "\t" + std::to_string(f.expires) + "\n";
    for (const std::string& r : f.recipients)
      description += "R\t" + std::to_string(i + 1) + "\t" + table_form(r) + "\n";
  }
  for (int i = 0; i < sizes.groups; ++i) {
    tools::BoardGroup g;
    g.name = "GROUP" + std::to_string(i);
    g.host = rng() % 20 == 0 ? std::string() : someone(10);
    board.groups.push_back(g);
  }
  for (int i = 0; i < sizes.members; ++i)
    board.groups[rng() % board.groups.size()].members.push_back(someone(10));
  for (std::size_t i = 0; i < board.groups.size(); ++i) {
    const tools::BoardGroup& g = board.groups[i];
    description += "G\t" + std::to_string(i + 1) + "\t" + g.name + "\t" + table_form(g.host) + "\n";
    for (const std::string& m : g.members)
      description += "M\t" + std::to_string(i + 1) + "\t" + table_form(m) + "\n";
  }
  for (int i = 0; i < sizes.members / 100; ++i) {
    board.orphan_members.push_back(someone(2));
    description += "M\t0\t" + table_form(board.orphan_members.back()) + "\n";
  }
  for (int i = 0; i < sizes.recipients / 100; ++i) {
    board.orphan_recipients.push_back(someone(2));
    description += "R\t0\t" + table_form(board.orphan_recipients.back()) + "\n";
  }
  return board;
}

// --- processes -----------------------------------------------------------

struct Run {
  double seconds = 0;
  long peak_kb = 0;
  int status = -1;
};

// Runs argv in dir with standard input from `in` (empty: /dev/null) and
// standard output and error to /dev/null; wall time and peak memory.
Run run_here(const std::vector<std::string>& argv, const std::string& dir, const std::string& in) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    ::setenv("VLRESYNC_DRIVE_B", dir.c_str(), 1);
    const int input = ::open(in.empty() ? "/dev/null" : in.c_str(), O_RDONLY);
    const int null = ::open("/dev/null", O_WRONLY);
    if (input < 0 || null < 0) ::_exit(127);
    ::dup2(input, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid) std::abort();
  Run r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.peak_kb = usage.ru_maxrss;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// The peak memory that the kernel reports for a child starts from the
// memory of the process that forked it, so the runs are started by a small
// process forked before the benchmark holds any board in memory, which takes
// its requests through a pipe.
class Spawner {
 public:
  void start() {
    int to[2], from[2];
    if (::pipe(to) != 0 || ::pipe(from) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      ::close(to[1]);
      ::close(from[0]);
      serve(to[0], from[1]);
      ::_exit(0);
    }
    ::close(to[0]);
    ::close(from[1]);
    to_ = to[1];
    from_ = from[0];
  }
  void stop() {
    if (pid_ <= 0) return;
    ::close(to_);
    ::close(from_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
  }
  Run run(const std::vector<std::string>& argv, const std::string& dir, const std::string& in) {
    std::vector<std::string> words = {dir, in};
    words.insert(words.end(), argv.begin(), argv.end());
    std::string message;
    for (const std::string& w : words) message += w + '\0';
    const std::uint32_t length = std::uint32_t(message.size());
    put(to_, &length, sizeof length);
    put(to_, message.data(), message.size());
    Run r;
    get(from_, &r, sizeof r);
    return r;
  }

 private:
  static void put(int fd, const void* p, std::size_t n) {
    if (::write(fd, p, n) != ssize_t(n)) std::abort();
  }
  static bool get(int fd, void* p, std::size_t n) {
    char* at = static_cast<char*>(p);
    while (n > 0) {
      const ssize_t got = ::read(fd, at, n);
      if (got <= 0) return false;
      at += got;
      n -= std::size_t(got);
    }
    return true;
  }
  static void serve(int in, int out) {
    for (;;) {
      std::uint32_t length = 0;
      if (!get(in, &length, sizeof length) || length > (1u << 20)) return;
      std::string message(length, '\0');
      if (!get(in, message.data(), length)) return;
      std::vector<std::string> words;
      for (std::size_t at = 0; at < message.size();) {
        const std::size_t end = message.find('\0', at);
        words.push_back(message.substr(at, end - at));
        at = end + 1;
      }
      if (words.size() < 3) return;
      const Run r = run_here({words.begin() + 2, words.end()}, words[0], words[1]);
      put(out, &r, sizeof r);
    }
  }

  pid_t pid_ = 0;
  int to_ = -1, from_ = -1;
};

Spawner spawner;

Run run_process(const std::vector<std::string>& argv, const std::string& dir,
                const std::string& in = std::string()) {
  return spawner.run(argv, dir, in);
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The files of the database and the message file, by name.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (e.is_regular_file() && (name.rfind("VL01", 0) == 0 || name.rfind("VMESSAGE", 0) == 0))
      files[name] = slurp(e.path().string());
  }
  return files;
}

// Bytes that differ between two snapshots, counted as whole files.
std::size_t changed_bytes(const std::map<std::string, std::string>& before,
                          const std::map<std::string, std::string>& after) {
  std::size_t n = 0;
  for (const auto& [name, bytes] : after) {
    const auto it = before.find(name);
    if (it == before.end() || it->second != bytes) n += bytes.size();
  }
  return n;
}

// The I/O floor: the inputs read once in large blocks, `out_bytes` written
// once in large blocks and synced.
double io_floor(const std::vector<std::string>& inputs, std::size_t out_bytes,
                const std::string& dir) {
  std::vector<char> block(1 << 20);
  const auto start = std::chrono::steady_clock::now();
  replay::read_once(inputs);
  const std::string out = dir + "/floor.out";
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) std::abort();
  for (std::size_t left = out_bytes; left > 0;) {
    const std::size_t n = std::min(left, block.size());
    if (::write(fd, block.data(), n) != ssize_t(n)) std::abort();
    left -= n;
  }
  ::fsync(fd);
  ::close(fd);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::unlink(out.c_str());
  return seconds;
}

void set_mtime(const std::string& path, std::time_t when) {
  struct timespec times[2] = {{when, 0}, {when, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// --- boards on disk ------------------------------------------------------

// The yardsticks' databases of a kept board, made when missing (or always).
void load_yardsticks(const std::string& dir, const std::string& name, bool always) {
  for (const char* yard : {"vlsqlite", "vllmdb"}) {
    const std::string db =
        dir + (std::string(yard) == "vlsqlite" ? "/board.sqlite" : "/board.lmdb");
    if (!always && fs::exists(db)) continue;
    if (run_process({bench_dir + "/" + yard, "load", dir}, dir).status != 0) {
      std::fprintf(stderr, "vlboardbench: %s could not load %s\n", yard, name.c_str());
      std::exit(1);
    }
  }
}

// The kept board `name`, generated when missing: the program's files, the
// description and the yardstick's database beside them.
std::string kept_board(const std::string& name, const Sizes& sizes) {
  const std::string dir = boards_dir + "/" + name;
  if (slurp(dir + "/ready") == kGeneratorVersion) {
    load_yardsticks(dir, name, false);
    return dir;
  }
  std::fprintf(stderr, "   generating board %s...\n", name.c_str());
  fs::remove_all(dir);
  std::string description;
  const tools::Board board = make_board(sizes, 4711, description);
  std::string error;
  if (!tools::write_board(dir, board, error)) {
    std::fprintf(stderr, "vlboardbench: %s\n", error.c_str());
    std::exit(1);
  }
  if (sizes.files == 0) fs::remove(dir + "/VL010000.DAT"), fs::remove(dir + "/VL010000.KEY");
  std::ofstream(dir + "/board.txt") << description;
  load_yardsticks(dir, name, true);
  std::ofstream(dir + "/ready") << kGeneratorVersion;
  return dir;
}

// A fresh copy of a kept board, written back to the disk as a board's
// files stand on a sysop's disk (the held files there for days): a copy
// still in the page cache would make every deletion of a night nearly free,
// for the program, the floors and the yardsticks alike.
std::string fresh_copy(const std::string& kept) {
  const std::string dir = work_dir + "/run";
  fs::remove_all(dir);
  fs::copy(kept, dir, fs::copy_options::recursive);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::syncfs(fd);
    ::close(fd);
  }
  return dir;
}

enum class Stamps { Rebuild, Freshen, NoUpdate };

// Time stamps for the path the run is to take.
void stamp(const std::string& dir, Stamps how) {
  const std::time_t now = std::time(nullptr);
  if (how == Stamps::Freshen) {
    set_mtime(dir + "/BBS/USERS", now - 60);
    set_mtime(dir + "/VL010000.DAT", now - 2 * 24 * 3600);
    set_mtime(dir + "/board.sqlite", now - 2 * 24 * 3600);
    set_mtime(dir + "/board.lmdb", now - 2 * 24 * 3600);
  } else if (how == Stamps::NoUpdate) {
    set_mtime(dir + "/BBS/USERS", now - 10);
    set_mtime(dir + "/VL010000.DAT", now - 4);
    set_mtime(dir + "/board.sqlite", now - 4);
    set_mtime(dir + "/board.lmdb", now - 4);
  }
}

// --- one line of the report ----------------------------------------------

struct Work {
  std::string label;
  std::string board;
  Sizes sizes;
  Stamps stamps;
  bool exec_script = false;  // vlcdb exec of a key script instead of vlresync
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The key script over a board's users table: every user looked up by name
// in random order, one absent name in ten, stores of new users and deletes
// of existing ones; and the same script for the yardstick.
void write_scripts(const std::string& kept, const std::string& exec_path,
                   const std::string& yard_path) {
  std::vector<std::string> names;
  std::ifstream in(kept + "/board.txt");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("T\t", 0) == 0) names.push_back(line.substr(2, line.find('\t', 2) - 2));
  std::mt19937 rng(99);
  std::shuffle(names.begin(), names.end(), rng);
  auto hex = [](const std::string& s, std::size_t width) {
    static const char d[] = "0123456789abcdef";
    std::string h;
    for (std::size_t i = 0; i < width; ++i) {
      const unsigned char c = i < s.size() ? static_cast<unsigned char>(s[i]) : 0;
      h += d[c >> 4];
      h += d[c & 15];
    }
    return h;
  };
  std::ofstream ex(exec_path), yd(yard_path);
  ex << "open - VL01CDB.DBD 10\n";
  for (std::size_t i = 0; i < names.size(); ++i) {
    ex << "fetch_key A_USERS Name " << hex(names[i], names[i].size()) << "\n";
    yd << "find " << names[i] << "\n";
    if (i % 10 == 0) {
      const std::string absent = names[i].substr(0, names[i].size() - 1) + "~";
      ex << "fetch_key A_USERS Name " << hex(absent, absent.size()) << "\n";
      yd << "find " << absent << "\n";
    }
    if (i % 20 == 5) {
      const std::string fresh = "NEW " + names[i];
      // Name (31), Level 10, LevelDate 20250101, UsersRec 0.
      const std::string rest = {10,
                                0,
                                char(20250101 & 0xFF),
                                char((20250101 >> 8) & 0xFF),
                                char((20250101 >> 16) & 0xFF),
                                char(20250101 >> 24),
                                0,
                                0};
      ex << "store A_USERS " << hex(fresh.substr(0, 30), 31) << hex(rest, rest.size()) << "\n";
      yd << "store " << fresh.substr(0, 30) << "\n";
    }
    if (i % 20 == 15) {
      ex << "fetch_key A_USERS Name " << hex(names[i], names[i].size()) << "\n";
      ex << "delete A_USERS\n";
      yd << "delete " << names[i] << "\n";
    }
  }
  ex << "close\n";
}

// The files of the held-files directory, by name.
std::vector<std::string> held_names(const std::string& dir) {
  std::vector<std::string> names;
  if (!fs::exists(dir + "/HELD")) return names;
  for (const fs::directory_entry& e : fs::directory_iterator(dir + "/HELD"))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The program's physical I/O on a fresh copy of the board, recorded once.
std::vector<replay::Op> record_io(const Work& w, const std::string& kept,
                                  const std::string& exec_script) {
  const std::string dir = fresh_copy(kept);
  stamp(dir, w.stamps);
  const std::string log = work_dir + "/io.log";
  std::vector<std::string> argv = replay::strace_prefix(log);
  if (w.exec_script) {
    argv.push_back(bin_dir + "/vlcdb");
    argv.push_back("exec");
  } else {
    argv.push_back(bin_dir + "/vlresync");
    argv.push_back("1");
  }
  if (run_process(argv, dir, w.exec_script ? exec_script : std::string()).status < 0) {
    std::fprintf(stderr, "vlboardbench: strace failed\n");
    std::exit(1);
  }
  return replay::parse(log, dir);
}

struct Figures {
  std::vector<double> ours, sqlite, lmdb, durable, replayed;
  std::vector<double> by_sqlite, by_lmdb, by_durable, by_replay;  // paired, run by run
  long ours_peak = 0, sqlite_peak = 0, lmdb_peak = 0;
  int ours_status = 0;
  bool replay_same = true;
};

void report(const Work& w) {
  const std::string kept = kept_board(w.board, w.sizes);
  const std::string exec_script = work_dir + "/keys.exec", yard_script = work_dir + "/keys.sql";
  if (w.exec_script) write_scripts(kept, exec_script, yard_script);
  const std::vector<replay::Op> recorded = record_io(w, kept, exec_script);
  Figures f;
  for (int i = 0; i < reps; ++i) {
    std::string dir = fresh_copy(kept);
    stamp(dir, w.stamps);
    const auto before = snapshot(dir);
    const Run r = w.exec_script ? run_process({bin_dir + "/vlcdb", "exec"}, dir, exec_script)
                                : run_process({bin_dir + "/vlresync", "1"}, dir);
    f.ours.push_back(r.seconds);
    f.ours_peak = std::max(f.ours_peak, r.peak_kb);
    f.ours_status = r.status;
    const auto after = snapshot(dir);
    const std::vector<std::string> held_after = held_names(dir);

    std::vector<std::string> inputs = {dir + "/BBS/USERS"};
    for (const auto& [name, bytes] : before) inputs.push_back(dir + "/" + name);
    if (w.exec_script) inputs.erase(inputs.begin());
    f.durable.push_back(io_floor(inputs, changed_bytes(before, after), dir));

    // The replay floor, on a fresh copy, which it must leave as the run did.
    dir = fresh_copy(kept);
    stamp(dir, w.stamps);
    std::vector<replay::Op> ops = recorded;
    replay::prepare(ops, dir, before, after);
    f.replayed.push_back(replay::run(ops, inputs));
    if (snapshot(dir) != after || held_names(dir) != held_after) {
      f.replay_same = false;
      if (std::getenv("VLBOARDBENCH_DEBUG")) {
        const auto got = snapshot(dir);
        for (const auto& [name, bytes] : after)
          if (!got.count(name) || got.at(name) != bytes)
            std::fprintf(stderr, "  replay differs: %s\n", name.c_str());
        for (const auto& [name, bytes] : got)
          if (!after.count(name)) std::fprintf(stderr, "  replay extra: %s\n", name.c_str());
        if (held_names(dir) != held_after) std::fprintf(stderr, "  replay: held files differ\n");
      }
    }

    dir = fresh_copy(kept);
    stamp(dir, w.stamps);
    const Run y = w.exec_script
                      ? run_process({bench_dir + "/vlsqlite", "exec", dir, yard_script}, dir)
                      : run_process({bench_dir + "/vlsqlite",
                                     w.stamps == Stamps::Rebuild ? "rebuild" : "nightly", dir},
                                    dir);
    f.sqlite.push_back(y.seconds);
    f.sqlite_peak = std::max(f.sqlite_peak, y.peak_kb);

    double lmdb = 0;
    if (!w.exec_script) {
      dir = fresh_copy(kept);
      stamp(dir, w.stamps);
      const Run l = run_process(
          {bench_dir + "/vllmdb", w.stamps == Stamps::Rebuild ? "rebuild" : "nightly", dir}, dir);
      lmdb = l.seconds;
      f.lmdb_peak = std::max(f.lmdb_peak, l.peak_kb);
      f.lmdb.push_back(lmdb);
      f.by_lmdb.push_back(r.seconds / lmdb);
    }
    f.by_sqlite.push_back(r.seconds / y.seconds);
    f.by_durable.push_back(r.seconds / f.durable.back());
    f.by_replay.push_back(r.seconds / f.replayed.back());
  }
  auto lmdb_text = [&](double v, const char* format) {
    char text[32];
    if (w.exec_script) return std::string("-");
    std::snprintf(text, sizeof text, format, v);
    return std::string(text);
  };
  std::printf("%-36s %7.3f %7.3f %7s %7.4f %7.4f %6.2fx %6sx %6.1fx %6.2fx %6.1f %6.1f %6s%s%s\n",
              w.label.c_str(), median(f.ours), median(f.sqlite),
              lmdb_text(f.lmdb.empty() ? 0 : median(f.lmdb), "%.3f").c_str(), median(f.durable),
              median(f.replayed), median(f.by_sqlite),
              lmdb_text(f.by_lmdb.empty() ? 0 : median(f.by_lmdb), "%.2f").c_str(),
              median(f.by_durable), median(f.by_replay), double(f.ours_peak) / 1024,
              double(f.sqlite_peak) / 1024, lmdb_text(double(f.lmdb_peak) / 1024, "%.1f").c_str(),
              f.ours_status == 0 ? "" : "  (exit status not 0)",
              f.replay_same ? "" : "  (replay left other bytes)");
  std::fflush(stdout);
}

std::string dir_of(const std::string& path) { return fs::path(path).parent_path().string(); }

}  // namespace

int main(int argc, char** argv) {
  spawner.start();
  const std::string self = fs::canonical("/proc/self/exe").string();
  bench_dir = dir_of(self);
  bin_dir = dir_of(bench_dir);
  boards_dir = bench_dir + "/boards";
  bool quick = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--reps" && i + 1 < argc) {
      reps = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--quick") {
      quick = true;
    } else if (a == "--boards" && i + 1 < argc) {
      boards_dir = argv[++i];
    } else {
      std::fprintf(stderr, "usage: vlboardbench [--reps N] [--quick] [--boards DIR]\n");
      return 2;
    }
  }
  fs::create_directories(boards_dir);
  work_dir = bench_dir + "/work";
  fs::remove_all(work_dir);
  fs::create_directories(work_dir);

  const Sizes small{5000, 1500, 4500, 150, 1500};
  const Sizes medium{20000, 6000, 18000, 600, 6000};
  const Sizes large{65535, 20000, 60000, 2000, 20000};
  std::vector<Work> works = {
      {"rebuild, 20000 users", "rebuild-20000", {20000, 0, 0, 0, 0}, Stamps::Rebuild},
      {"rebuild, 65535 users", "rebuild-65535", {65535, 0, 0, 0, 0}, Stamps::Rebuild},
      {"nightly freshen, 5000 users", "nightly-5000", small, Stamps::Freshen},
      {"nightly freshen, 20000 users", "nightly-20000", medium, Stamps::Freshen},
      {"nightly freshen, 65535 users", "nightly-65535", large, Stamps::Freshen},
      {"nightly no update, 5000 users", "nightly-5000", small, Stamps::NoUpdate},
      {"nightly no update, 20000 users", "nightly-20000", medium, Stamps::NoUpdate},
      {"nightly no update, 65535 users", "nightly-65535", large, Stamps::NoUpdate},
      {"vlcdb exec key script, 5000 users", "nightly-5000", small, Stamps::NoUpdate, true},
      {"vlcdb exec key script, 20000 users", "nightly-20000", medium, Stamps::NoUpdate, true},
      {"vlcdb exec key script, 65535 users", "nightly-65535", large, Stamps::NoUpdate, true},
  };
  std::printf(
      "medians of %d runs, each on a fresh copy of its board; seconds; ratios paired run by run;\n"
      "durable: inputs read once, changed bytes written once and synced; replay: the run's own\n"
      "physical I/O (journal, changed blocks, syncs, message file, unlinks over its threads);\n"
      "peaks in MB\n",
      reps);
  std::printf("%-36s %7s %7s %7s %7s %7s %7s %7s %7s %7s %6s %6s %6s\n", "work", "ours", "SQLite",
              "LMDB", "durable", "replay", "/SQLite", "/LMDB", "/dur.", "/replay", "peak", "SQLite",
              "LMDB");
  for (const Work& w : works) {
    if (quick && w.sizes.users == 65535 && w.sizes.files != 0) continue;
    report(w);
  }
  fs::remove_all(work_dir);
  spawner.stop();
  return 0;
}
