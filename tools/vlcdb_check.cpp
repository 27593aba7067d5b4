// vlcdb check [DIR] [--dict NAME]: verify every file of the database in DIR
// (default ".", dictionary VL01CDB.DBD) without changing any.  One line per
// problem, then a summary; exit 0 when sound, 1 with problems, 2 for usage
// or a database that cannot be opened.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/control_schema.h"
#include "engine/check_passes.h"
#include "engine/check_report.h"
#include "engine/check_snapshot.h"
#include "engine/pending_appends.h"
#include "tools/commands.h"
#include "tools/tool_paths.h"

namespace tools {

namespace check = ::engine::check;
namespace {

void check_usage() { std::fputs("usage: vlcdb check [DIR] [--dict NAME]\n", stderr); }

// The appends that wait in the board's pending file for the next run (the
// notices that the message file did not take): a line that counts them
// and names their files; a pending file whose count of what it delivered
// does not check is a problem.
void report_pending(const check::Snapshot& snapshot, check::Report& report) {
  std::string dir = snapshot.dir;
  if (!dir.empty() && dir.back() != '/' && dir.back() != '\\') dir += '/';
  const auto scratch = std::make_unique<unsigned char[]>(engine::kPendingScratch);
  engine::PendingAppends pending;
  engine::PendingAppends::State s;
  if (!pending.bind(dir.c_str(), snapshot.prefix.c_str(), scratch.get()) || !pending.scan(s)) {
    report.problem(pending.name(), "file", "cannot be read: " +
                                               std::string(dos::error_reason(dos::last_error())));
    return;
  }
  if (s.exists && !s.header_sound && s.records > 0) {
    report.problem(pending.name(), "header",
                   "does not check: which of its notices were delivered cannot be told");
    return;
  }
  if (s.waiting() == 0) return;
  std::string files;
  for (int t = 0; t < s.target_count; ++t) files += std::string(t ? ", " : "") + s.targets[t].name;
  std::printf("check: %u notice%s wait%s in %s for the next run (to %s)\n", s.waiting(),
              s.waiting() == 1 ? "" : "s", s.waiting() == 1 ? "s" : "", pending.name(),
              files.c_str());
}

}  // namespace

int cmd_check(int argc, char** argv) {
  std::string dir = ".";
  std::string dict = schema::kDictionaryName;
  bool have_dir = false;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--dict") == 0 && i + 1 < argc) {
      dict = argv[++i];
    } else if (argv[i][0] == '-' || have_dir) {
      check_usage();
      return 2;
    } else {
      dir = argv[i];
      have_dir = true;
    }
  }

  if (!require_directory("check", dir)) return 2;
  return check_database(dir, dict, "check");
}

int check_database(const std::string& dir, const std::string& dict, const char* command) {
  check::Snapshot snapshot;
  if (!load_database(command, dir, dict, snapshot)) return 2;

  if (snapshot.rolled_back) std::fputs(check::kRolledBackNote, stdout);
  check::Report report(stdout);
  check::check_all(snapshot, report);
  report_pending(snapshot, report);

  if (report.count() == 0) {
    std::printf("check: 0 problems in %d record types\n", snapshot.record_count());
    return 0;
  }
  std::printf("check: %d problem%s found\n", report.count(), report.count() == 1 ? "" : "s");
  return 1;
}

}  // namespace tools
