// vlcdb check [DIR] [--dict NAME]: verify every file of the database in DIR
// (default ".", dictionary VL01CDB.DBD) without changing any, as the next
// open will find it, and say what work an interrupted run left for the next
// run.  One line per problem, then a summary; exit 0 when sound, 1 with
// problems, 2 for usage or a database that cannot be opened, 3 when sound
// but with work pending.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/control_schema.h"
#include "engine/check_passes.h"
#include "engine/check_report.h"
#include "engine/check_snapshot.h"
#include "tools/commands.h"
#include "tools/exit_status.h"
#include "tools/held_files_check.h"
#include "tools/pending_report.h"
#include "tools/tool_paths.h"

namespace tools {

namespace check = ::engine::check;
namespace {

void check_usage() { std::fputs("usage: vlcdb check [DIR] [--dict NAME]\n", stderr); }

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
      return exit_status::kUsage;
    } else {
      dir = argv[i];
      have_dir = true;
    }
  }

  if (!require_directory("check", dir)) return exit_status::kUsage;
  return check_database(dir, dict, "check");
}

int check_database(const std::string& dir, const std::string& dict, const char* command) {
  check::Snapshot snapshot;
  check::PendingWork pending;
  if (!load_database(command, dir, dict, snapshot, &pending)) return exit_status::kUsage;

  print_pending(pending, stdout);
  check::Report report(stdout);
  check::check_all(snapshot, report);
  note_held_files(snapshot, pending, stdout);
  if (pending.kept_damaged) report.problem(pending.kept_name, "file", pending.kept_problem);

  if (report.count() == 0) {
    std::printf("check: 0 problems in %d record types%s\n", snapshot.record_count(),
                pending.any() ? "; work pending for the next vlresync run" : "");
    return pending.any() ? exit_status::kPending : exit_status::kDone;
  }
  std::printf("check: %d problem%s found\n", report.count(), report.count() == 1 ? "" : "s");
  return exit_status::kProblems;
}

}  // namespace tools
