// vlcdb dump [DIR] [RECORD] [--dict NAME]: print the live records of one or
// every record type, in the order of the type's first key (slot order when
// it has none), one line each with its fields and set links; with --script,
// the whole database as a vlcdb exec script that rebuilds it.  Reads the
// files only, as the next open will find them (see vlcdb check).  A single argument that names a
// directory, or that could not be a record name, is DIR, otherwise RECORD.  Exit 0; 1 when a data
// file could not be read; 2 for usage, an unknown record type, a DIR that is no directory or a
// database that cannot be opened; 3 when an interrupted run left work for the next run (told first,
// on the error stream for a script).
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
#include "tools/pending_report.h"
#include "tools/tool_paths.h"
#include "tools/dump_format.h"
#include "tools/dump_order.h"
#include "tools/dump_script.h"

namespace tools {

namespace check = ::engine::check;
namespace {

void dump_usage() {
  std::fputs(
      "usage: vlcdb dump [DIR] [RECORD] [--dict NAME]\n"
      "       vlcdb dump --script [DIR] [--dict NAME]\n",
      stderr);
}

// Prints the records of type t; false when its data file cannot be read.
bool dump_type(const check::Snapshot& s, int t) {
  check::Report silent(nullptr);
  const check::TypeState data = check::check_data_file(s, t, silent);
  // A file shorter than its header holds no records, and the dump says so
  // rather than print none.
  if (!data.usable || s.data_files[std::size_t(t)].headerless()) {
    std::fprintf(stderr, "vlcdb dump: %s: %s cannot be read (run vlcdb check)\n",
                 s.record_name(t).c_str(),
                 shown_file(s.dir, s.data_files[std::size_t(t)].name).c_str());
    return false;
  }
  const check::DataView view(s.data_files[std::size_t(t)], s.slot_length(t));
  for (RecordNumber n : dump::record_order(s, t, data))
    std::printf("%s\n", dump::format_record(s, t, n, view.slot(n)).c_str());
  return true;
}

}  // namespace

int cmd_dump(int argc, char** argv) {
  bool script = false;
  for (int i = 0; i < argc; ++i) script = script || std::strcmp(argv[i], "--script") == 0;
  DirRecordArgs args;
  if (!parse_dir_record(argc, argv, {"--script"}, script ? 1 : 2, script, args)) {
    dump_usage();
    return exit_status::kUsage;
  }
  const std::string& dir = args.dir;
  const std::string& record = args.record;
  const std::string& dict = args.dict;
  if (!require_directory("dump", dir)) return exit_status::kUsage;

  check::Snapshot snapshot;
  check::PendingWork pending;
  if (!load_database("dump", dir, dict, snapshot, &pending)) return exit_status::kUsage;
  // On the error stream for a script, which must stay one.
  print_pending(pending, script ? stderr : stdout);
  const int done = pending.any() ? exit_status::kPending : exit_status::kDone;
  if (script) {
    std::string error;
    if (!dump::write_script(snapshot, stdout, error)) {
      std::fprintf(stderr, "vlcdb dump: %s\n", error.c_str());
      return exit_status::kProblems;
    }
    return done;
  }
  bool all_read = true;
  bool found = record.empty();
  for (int t = 0; t < snapshot.record_count(); ++t) {
    if (!record.empty() && snapshot.record_name(t) != record) continue;
    found = true;
    all_read = dump_type(snapshot, t) && all_read;
  }
  if (!found) {
    std::fprintf(stderr, "vlcdb dump: no record type %s in %s\n", record.c_str(), dict.c_str());
    return exit_status::kUsage;
  }
  return all_read ? done : exit_status::kProblems;
}

}  // namespace tools
