// vlcdb repair [DIR] [RECORD] [--dict NAME]: every damaged free chain of a
// data file (or that of one record type) laid anew through the slots that
// are freed, where they can be told for certain; each owner's first and
// last member laid from its members' chain where that chain is sound; and
// every damaged key file rebuilt from its data file.  Only what the checks
// find damaged is replaced, each file kept first as NAME.BAK (tools/
// backup.h), and each record type's repair committed on its own, so that a
// failure undoes that type's alone; then the checks of vlcdb check run.
// Refused while another vlresync run or vlcdb holds the run lock (8), or
// another task has the database open (8).  With --salvage, the whole
// database is written anew from what can be read whole (tools/salvage.h).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/control_schema.h"
#include "engine/check_free_derive.h"
#include "engine/check_owner_derive.h"
#include "engine/check_passes.h"
#include "engine/check_report.h"
#include "engine/check_snapshot.h"
#include "engine/db.h"
#include "engine/maintenance.h"
#include "platform/dos.h"
#include "tools/backup.h"
#include "tools/commands.h"
#include "tools/exit_status.h"
#include "tools/salvage.h"
#include "tools/tool_paths.h"

namespace tools {

namespace check = ::engine::check;
namespace {

void repair_usage() {
  std::fputs(
      "usage: vlcdb repair [DIR] [RECORD] [--dict NAME]\n"
      "       vlcdb repair --salvage [DIR] [--dict NAME]\n",
      stderr);
}

// A type whose free chain is to be laid anew through its freed slots.
struct FreeJob {
  int type;
  std::vector<RecordNumber> freed;
};

// A type whose key file is to be rebuilt, with its live records.
struct KeyJob {
  int type;
  std::vector<RecordNumber> records;
};

// What the repair will do, planned from the files as they lie.
struct Plan {
  std::string prefix;  // the directory, ready for a file name
  check::Snapshot snapshot;
  std::vector<check::TypeState> states;  // slots as the free chain (repaired) has them
  std::vector<bool> unknown;             // which slots are live cannot be told
  std::vector<bool> selected;
  std::vector<FreeJob> free_jobs;
  std::vector<KeyJob> key_jobs;        // the types whose key file the check finds damaged
  std::vector<std::string> data_kept;  // by type: the copy of its data file kept, if any
  int status = exit_status::kDone;

  std::string name(int t) const { return snapshot.record_name(t); }
  std::string data_path(int t) const { return prefix + snapshot.data_files[std::size_t(t)].name; }
  std::string key_path(int t) const { return prefix + snapshot.key_files[std::size_t(t)].name; }
  std::string shown_data(int t) const {
    return shown_file(snapshot.dir, snapshot.data_files[std::size_t(t)].name);
  }
};

// A copy of the file at `path` kept as its newest backup; its DOS path, or
// empty (reported) when the copy failed.
std::string keep_copy(const std::string& name, const std::string& path) {
  std::string why;
  const std::string kept = keep_backup(path, why);
  if (kept.empty())
    std::fprintf(stderr, "vlcdb repair: %s: cannot keep a copy of %s: %s; left alone\n",
                 name.c_str(), dos::shown_host_path(path.c_str()).c_str(), why.c_str());
  return kept;
}

// The commit of one record type's repair: false (told, the type's changes
// rolled back) when it failed.
bool commit(const std::string& what) {
  if (db_flush() == DB_OK) return true;
  std::fprintf(stderr, "vlcdb repair: %s: the commit failed: %s; its repair was undone\n",
               what.c_str(), dos::error_reason(dos::last_error()));
  return false;
}

// The free chains to lay, and which types' slots cannot be told.
void plan_free_chains(Plan& p) {
  const check::Snapshot& s = p.snapshot;
  for (int t = 0; t < s.record_count(); ++t) {
    if (!p.selected[std::size_t(t)]) continue;
    const bool keyed = s.first_keyed_field(t) >= 0;
    check::TypeState& data = p.states[std::size_t(t)];
    if (!data.usable) {
      std::fprintf(stderr, "vlcdb repair: %s: %s cannot be read; %s left alone\n",
                   p.name(t).c_str(), p.shown_data(t).c_str(),
                   keyed ? "its free chain and keys are" : "its free chain is");
      p.status = exit_status::kProblems;
      continue;
    }
    const check::FreeSlots free = check::derive_free_slots(s, t);
    if (free.outcome == check::FreeSlots::Outcome::kUndecided) {
      std::fprintf(stderr,
                   "vlcdb repair: %s: the freed slots of %s cannot be told for certain (%s); its "
                   "free chain%s left alone\n",
                   p.name(t).c_str(), p.shown_data(t).c_str(), free.why.c_str(),
                   keyed ? " and keys are" : " is");
      p.status = exit_status::kProblems;
      p.unknown[std::size_t(t)] = true;  // which records are live is not known either
      continue;
    }
    if (free.outcome != check::FreeSlots::Outcome::kDerived) continue;
    if (free.first_freed_unknown)
      std::fprintf(stderr,
                   "vlcdb repair: %s: no freed slot of %s ends its free chain; the slot freed "
                   "first cannot be told from a live record and stays counted live\n",
                   p.name(t).c_str(), p.shown_data(t).c_str());
    data.freed.assign(data.freed.size(), false);
    for (RecordNumber n : free.freed) data.freed[n] = true;
    p.free_jobs.push_back(FreeJob{t, free.freed});
  }
}

// The key files that the check finds damaged against the live records as
// the repaired free chains have them.
void plan_key_files(Plan& p) {
  const check::Snapshot& s = p.snapshot;
  for (int t = 0; t < s.record_count(); ++t) {
    if (!p.selected[std::size_t(t)] || p.unknown[std::size_t(t)]) continue;
    if (s.first_keyed_field(t) < 0) continue;
    const check::TypeState& data = p.states[std::size_t(t)];
    check::Report damaged(nullptr);
    check::check_key_file(s, t, data, damaged);
    if (damaged.count() == 0) continue;
    KeyJob job{t, {}};
    for (RecordNumber n = 1; n <= data.slots; ++n)
      if (data.live(n)) job.records.push_back(n);
    p.key_jobs.push_back(job);
  }
}

// The plan; false (told) when the record type asked for does not exist.
bool plan_repair(const std::string& record, Plan& p) {
  const check::Snapshot& s = p.snapshot;
  const std::size_t types = std::size_t(s.record_count());
  p.unknown.assign(types, false);
  p.selected.assign(types, false);
  p.data_kept.assign(types, "");
  bool found = record.empty();
  for (int t = 0; t < s.record_count(); ++t) {
    check::Report silent(nullptr);
    p.states.push_back(check::check_data_file(s, t, silent));
    p.unknown[std::size_t(t)] = !p.states.back().usable;
    if (record.empty() || s.record_name(t) == record) p.selected[std::size_t(t)] = found = true;
  }
  if (!found) return false;
  plan_free_chains(p);
  plan_key_files(p);
  return true;
}

// Phase 1: each damaged free chain laid anew, a commit per type.
void lay_free_chains(Plan& p) {
  for (const FreeJob& job : p.free_jobs) {
    const int t = job.type;
    const std::string kept = keep_copy(p.name(t), p.data_path(t));
    bool done = !kept.empty();
    if (done) {
      const DbStatus st =
          db_rebuild_free_chain(p.name(t).c_str(), job.freed.data(), job.freed.size());
      if (st != DB_OK)
        std::fprintf(stderr, "vlcdb repair: %s: rebuilding its free chain failed with status %d\n",
                     p.name(t).c_str(), st);
      done = commit(p.name(t)) && st == DB_OK;
    }
    if (!done) {
      // Which of its records are live stays unknown: its sets and keys too.
      p.unknown[std::size_t(t)] = true;
      p.status = exit_status::kProblems;
      continue;
    }
    p.data_kept[std::size_t(t)] = kept;
    std::printf("repair: %s: free chain laid through %zu freed slots; the old data file is %s\n",
                p.name(t).c_str(), job.freed.size(), dos::shown_host_path(kept.c_str()).c_str());
  }
}

// Phase 2: the owners' first and last members from the member chains, a
// commit per set.
void lay_owner_links(Plan& p) {
  const check::Snapshot& s = p.snapshot;
  for (check::OwnerLinksPlan& plan :
       check::derive_owner_links(s, p.states, p.unknown, p.selected)) {
    const std::string set = p.name(plan.owner) + "/" + p.name(plan.member);
    for (const std::string& why : plan.left) {
      std::fprintf(stderr, "vlcdb repair: %s\n", why.c_str());
      p.status = exit_status::kProblems;
    }
    if (plan.fixes.empty()) continue;
    std::string& kept = p.data_kept[std::size_t(plan.owner)];
    if (kept.empty()) kept = keep_copy(p.name(plan.owner), p.data_path(plan.owner));
    if (kept.empty()) {
      p.status = exit_status::kProblems;
      continue;
    }
    const std::size_t owners = plan.fixes.size();
    plan.fixes.push_back(OwnerLinksFix{0, 0, 0});
    const DbStatus st = db_rebuild_owner_links(p.name(plan.owner).c_str(),
                                               p.name(plan.member).c_str(), plan.fixes.data());
    if (st != DB_OK)
      std::fprintf(stderr, "vlcdb repair: set %s: laying its owners' links failed with status %d\n",
                   set.c_str(), st);
    if (!commit("set " + set) || st != DB_OK) {
      p.status = exit_status::kProblems;
      continue;
    }
    std::printf(
        "repair: set %s: first and last member laid anew in %zu owners; the old data file "
        "is %s\n",
        set.c_str(), owners, dos::shown_host_path(kept.c_str()).c_str());
  }
}

// Phase 3: each damaged key file rebuilt from its data file, a commit per
// type.
void rebuild_key_files(Plan& p) {
  for (const KeyJob& job : p.key_jobs) {
    const int t = job.type;
    if (p.unknown[std::size_t(t)]) {
      std::fprintf(stderr, "vlcdb repair: %s: its free chain was left; so are its keys\n",
                   p.name(t).c_str());
      continue;
    }
    std::string kept;
    if (p.snapshot.key_files[std::size_t(t)].present) {
      kept = keep_copy(p.name(t), p.key_path(t));
      if (kept.empty()) {
        p.status = exit_status::kProblems;
        continue;
      }
    }
    const DbStatus st = db_rebuild_keys(p.name(t).c_str(), job.records.data(), job.records.size());
    if (st != DB_OK)
      std::fprintf(stderr, "vlcdb repair: %s: rebuilding its keys failed with status %d\n",
                   p.name(t).c_str(), st);
    if (!commit(p.name(t)) || st != DB_OK) {
      p.status = exit_status::kProblems;
      continue;
    }
    std::printf("repair: %s: keys rebuilt from %zu records%s%s\n", p.name(t).c_str(),
                job.records.size(), kept.empty() ? "" : "; the old key file is ",
                kept.empty() ? "" : dos::shown_host_path(kept.c_str()).c_str());
  }
}

// The database opened exclusively, so that no task of the board has it open
// while its files are replaced; the engine's open finishes or rolls back the
// journal of an interrupted run first.  0, or the exit status (told).
int open_exclusively(const std::string& prefix, const std::string& dict) {
  if (db_open(prefix.c_str(), dict.c_str(), DB_SHARE_DENY_READ_WRITE) == DB_OK) return 0;
  std::fprintf(stderr, "vlcdb repair: cannot open %s exclusively: %s; nothing was changed\n",
               dos::shown_host_path((prefix + dict).c_str()).c_str(),
               dos::error_reason(dos::last_error()));
  return dos::last_error() == dos::kErrSharingViolation ? exit_status::kLocked
                                                        : exit_status::kUsage;
}

}  // namespace

int cmd_repair(int argc, char** argv) {
  DirRecordArgs args;
  if (!parse_dir_record(argc, argv, {"--salvage"}, 2, false, args)) {
    repair_usage();
    return exit_status::kUsage;
  }
  const bool salvage = !args.flags.empty();
  if (salvage && !args.record.empty()) {
    std::fputs("vlcdb repair: --salvage writes the whole database anew; give no RECORD\n", stderr);
    return exit_status::kUsage;
  }
  if (!require_directory("repair", args.dir)) return exit_status::kUsage;
  dos::RunLock lock;
  if (!lock_database(lock, args.dir, "repair")) return exit_status::kLocked;
  if (salvage) {
    const int salvaged = salvage_database(args.dir, args.dict);
    if (salvaged == exit_status::kUsage || salvaged == exit_status::kLocked) return salvaged;
    const int checked = check_database(args.dir, args.dict, "repair");
    return checked > salvaged ? checked : salvaged;
  }

  Plan p;
  p.prefix = dir_prefix(args.dir);
  if (!load_database("repair", args.dir, args.dict, p.snapshot)) return exit_status::kUsage;
  if (!plan_repair(args.record, p)) {
    std::fprintf(stderr, "vlcdb repair: no record type %s in %s\n", args.record.c_str(),
                 args.dict.c_str());
    return exit_status::kUsage;
  }
  if (const int refused = open_exclusively(p.prefix, args.dict); refused != 0) return refused;
  lay_free_chains(p);
  lay_owner_links(p);
  rebuild_key_files(p);
  if (db_close() != DB_OK) {
    std::fprintf(stderr, "vlcdb repair: closing the database failed: %s\n",
                 dos::error_reason(dos::last_error()));
    p.status = exit_status::kProblems;
  }
  const int checked = check_database(args.dir, args.dict, "repair");
  return checked > p.status ? checked : p.status;
}

}  // namespace tools
