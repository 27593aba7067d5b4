// vlcdb global [DIR] [N [VALUE]] [--dict NAME]: the global setting records
// (D1_GLOBAL) as text.  Without N every record, one line "N VALUE" each in
// key order; with N its value alone; with N and VALUE the record set to it
// (made when missing), under the run lock and with the database open
// exclusively.  Record 2 names the held-files directory, record 4 the BBS
// USERS file, each as a DOS path.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/control_schema.h"
#include "engine/check_snapshot.h"
#include "platform/dos.h"
#include "tools/commands.h"
#include "tools/exit_status.h"
#include "tools/global_records.h"
#include "tools/tool_paths.h"

namespace tools {

namespace check = ::engine::check;
namespace global = ::schema::global;
namespace {

// Splits the arguments into a GlobalArgs, then takes one of two paths. Without a value, show loads
// a snapshot, reads the settings from it and prints those that match. With a value, set checks the
// text before anything is locked, then takes the run lock, opens the database exclusively and
// fetches the record by its key to choose between modify and store. The close comes before the
// result is reported, because a failed close counts as a failed change.
void global_usage() { std::fputs("usage: vlcdb global [DIR] [N [VALUE]] [--dict NAME]\n", stderr); }

bool all_digits(const std::string& word) {
  if (word.empty()) return false;
  for (char c : word)
    if (c < '0' || c > '9') return false;
  return true;
}

// A setting number, 0 to 255.
bool setting_number(const std::string& word, int& number) {
  // At most three digits reach stoi, so it cannot overflow: 007 gives 7, while 256 converts but is
  // refused below.
  if (!all_digits(word) || word.size() > 3) return false;
  number = std::stoi(word);
  return number <= 255;
}

struct GlobalArgs {
  std::string dir = ".";
  std::string dict = schema::kDictionaryName;
  int number = -1;  // -1: every record
  bool set = false;
  std::string value;
};

// [DIR] [N [VALUE]]: the first word is DIR unless it is all digits and
// names no directory.
bool parse_global(int argc, char** argv, GlobalArgs& out) {
  std::vector<std::string> words;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--dict") == 0 && i + 1 < argc) {
      out.dict = argv[++i];
    } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
      // A lone dash passes as a word; other words that start with a dash end here, and so does
      // --dict with no name after it.
      return false;
    } else {
      words.push_back(argv[i]);
    }
  }
  std::size_t at = 0;
  // The directory test settles a word of digits: 4 alone is setting 4 in the current directory,
  // unless a directory called 4 exists, when it is DIR and every record is shown.
  if (!words.empty() && (!all_digits(words[0]) || is_directory(words[0]))) out.dir = words[at++];
  if (at < words.size()) {
    if (!setting_number(words[at], out.number)) return false;
    ++at;
  }
  if (at < words.size()) {
    out.set = true;
    out.value = words[at++];
  }
  // A word left over is a usage error, like the 6 in 4 5 6 when 4 names no directory.
  return at == words.size();
}

// The value of a D1_GLOBAL record: its text up to its NUL.
std::string value_of(const unsigned char* data) {
  // The width bounds the scan: a field filled to its last byte without a NUL yields kValueWidth
  // characters, and no byte past it is read.
  std::size_t n = 0;
  while (n < std::size_t(global::kValueWidth) && data[global::kValue + n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(data + global::kValue), n);
}

int show(const GlobalArgs& args) {
  check::Snapshot s;
  check::PendingWork pending;
  if (!load_database("global", args.dir, args.dict, s, &pending)) return exit_status::kUsage;
  std::vector<GlobalRecord> globals;
  std::string why;
  if (!read_globals(s, globals, why)) {
    std::fprintf(stderr, "vlcdb global: %s\n", why.c_str());
    return record_type_named(s, schema::D1_GLOBAL) < 0 ? exit_status::kUsage
                                                       : exit_status::kProblems;
  }
  bool found = false;
  for (const GlobalRecord& g : globals) {
    if (args.number >= 0 && g.number != args.number) continue;
    found = true;
    if (args.number >= 0)
      std::printf("%s\n", g.value.c_str());
    else
      std::printf("%d %s\n", g.number, g.value.c_str());
  }
  if (args.number >= 0 && !found) {
    std::fprintf(stderr, "vlcdb global: no global record %d\n", args.number);
    return exit_status::kProblems;
  }
  return exit_status::kDone;
}

int set(const GlobalArgs& args) {
  if (args.value.empty() || args.value.size() >= std::size_t(global::kValueWidth)) {
    std::fprintf(stderr, "vlcdb global: a value of 1 to %d characters is needed\n",
                 global::kValueWidth - 1);
    return exit_status::kUsage;
  }
  // The cast lets bytes from 0x80 up pass; as a signed char they would be negative and count as
  // below 0x20.
  for (char c : args.value) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      std::fputs("vlcdb global: the value holds a control character\n", stderr);
      return exit_status::kUsage;
    }
  }
  dos::RunLock lock;
  if (!lock_database(lock, args.dir, "global")) return exit_status::kLocked;
  const std::string prefix = dir_prefix(args.dir);
  if (db_open(prefix.c_str(), args.dict.c_str(), DB_SHARE_DENY_READ_WRITE) != DB_OK) {
    const int code = dos::last_error();
    std::fprintf(stderr, "vlcdb global: cannot open %s exclusively: %s (DOS error %d)\n",
                 dos::shown_host_path((prefix + args.dict).c_str()).c_str(),
                 dos::error_reason(code), code);
    return code == dos::kErrSharingViolation ? exit_status::kLocked : exit_status::kUsage;
  }
  unsigned char rec[global::kLength] = {};
  // parse_global takes a value only after a number from 0 to 255, so the cast loses nothing and
  // the default -1 cannot arrive here.
  const unsigned char key = static_cast<unsigned char>(args.number);
  const DbStatus found = db_fetch_key(schema::D1_GLOBAL, schema::kKeyGlobal, rec, &key);
  std::string old;
  if (found == DB_OK) old = value_of(rec);
  // The old text has been copied out by now. Zeroing the whole record leaves no tail of a longer
  // old value behind a shorter new one, and gives the new text its NUL.
  std::memset(rec, 0, sizeof rec);
  rec[global::kGlobal] = key;
  std::memcpy(rec + global::kValue, args.value.data(), args.value.size());
  // Starting from the fetch's own status lets a failure other than not found or best guess skip
  // both writes and be reported below.
  DbStatus st = found;
  if (found == DB_OK)
    st = db_modify(schema::D1_GLOBAL, rec);
  else if (found == DB_NOT_FOUND || found == DB_BEST_GUESS)
    st = db_store(schema::D1_GLOBAL, rec);
  // Saved before db_close, so that the close cannot replace the reason of a failed fetch or write.
  const int code = dos::last_error();
  const DbStatus closed = db_close();
  if (st != DB_OK || closed != DB_OK) {
    std::fprintf(stderr,
                 "vlcdb global: setting global record %d failed with status %d: %s; nothing was "
                 "changed\n",
                 args.number, st != DB_OK ? st : closed,
                 dos::error_reason(st != DB_OK ? code : dos::last_error()));
    return exit_status::kProblems;
  }
  if (found == DB_OK)
    std::printf("global record %d: %s (was %s)\n", args.number, args.value.c_str(), old.c_str());
  else
    std::printf("global record %d: %s (new)\n", args.number, args.value.c_str());
  return exit_status::kDone;
}

}  // namespace

int cmd_global(int argc, char** argv) {
  GlobalArgs args;
  if (!parse_global(argc, argv, args)) {
    global_usage();
    return exit_status::kUsage;
  }
  if (!require_directory("global", args.dir)) return exit_status::kUsage;
  return args.set ? set(args) : show(args);
}

}  // namespace tools
