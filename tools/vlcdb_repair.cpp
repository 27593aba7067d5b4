// vlcdb repair [DIR] [RECORD] [--dict NAME]: every damaged free chain of a
// data file (or that of one record type) laid anew through the slots that
// are freed, where they can be told for certain; each owner's first and
// last member laid from its members' chain where that chain is sound; and
// every key file rebuilt from its data file.  Each file replaced is kept
// first as NAME.BAK (NAME.BAK.1, ... when that exists), then the checks of
// vlcdb check run.  Refused while another vlresync run or vlcdb
// holds the run lock (8), or another task has the database open (8).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/control_schema.h"
#include "engine/db.h"
#include "engine/maintenance.h"
#include "platform/dos.h"
#include "engine/check_free_derive.h"
#include "engine/check_owner_derive.h"
#include "engine/check_passes.h"
#include "engine/check_report.h"
#include "engine/check_snapshot.h"
#include "tools/commands.h"
#include "tools/tool_paths.h"

namespace tools {

namespace check = ::engine::check;
namespace {

void repair_usage() { std::fputs("usage: vlcdb repair [DIR] [RECORD] [--dict NAME]\n", stderr); }

// The DOS path of the first of NAME.BAK, NAME.BAK.1, ... that does not
// exist yet (a DOS name: the new file gets it in upper case, as DOS stores
// it, and an existing one is found whatever its case).
std::string backup_name(const std::string& path) {
  std::string name = path + ".bak";
  for (int i = 1; dos::find_first(name.c_str()); ++i) name = path + ".bak." + std::to_string(i);
  return name;
}

// A type whose keys are to be rebuilt, with its live records.
struct Job {
  int type;
  std::vector<RecordNumber> records;
};

// A type whose free chain is to be laid anew through its freed slots.
struct FreeJob {
  int type;
  std::vector<RecordNumber> freed;
};

// A copy of the file at `path` under the first backup name free; the name,
// or empty (reported) when the copy failed.
std::string keep_copy(const std::string& name, const std::string& path) {
  const std::string kept = backup_name(path);
  if (dos::copy_file(path.c_str(), dos::shown_host_path(kept.c_str()))) return kept;
  std::fprintf(stderr, "vlcdb repair: %s: cannot keep a copy of %s: %s; left alone\n", name.c_str(),
               dos::shown_host_path(path.c_str()).c_str(), dos::error_reason(dos::last_error()));
  return "";
}

}  // namespace

int cmd_repair(int argc, char** argv) {
  DirRecordArgs args;
  if (!parse_dir_record(argc, argv, {}, 2, false, args)) {
    repair_usage();
    return 2;
  }
  const std::string& dir = args.dir;
  const std::string& record = args.record;
  const std::string& dict = args.dict;
  if (!require_directory("repair", dir)) return 2;
  dos::RunLock lock;
  if (!lock_database(lock, dir, "repair")) return 8;

  check::Snapshot snapshot;
  if (!load_database("repair", dir, dict, snapshot)) return 2;
  int status = 0;
  std::vector<Job> jobs;
  std::vector<FreeJob> free_jobs;
  // Every type's slots as its free chain has them (as repaired, for the
  // types repaired); unknown where that cannot be told.
  const std::size_t types = std::size_t(snapshot.record_count());
  std::vector<check::TypeState> states;
  std::vector<bool> unknown(types, false);
  std::vector<bool> selected(types, false);
  for (int t = 0; t < snapshot.record_count(); ++t) {
    check::Report silent(nullptr);
    states.push_back(check::check_data_file(snapshot, t, silent));
    unknown[std::size_t(t)] = !states.back().usable;
  }
  bool found = record.empty();
  for (int t = 0; t < snapshot.record_count(); ++t) {
    if (!record.empty() && snapshot.record_name(t) != record) continue;
    found = true;
    selected[std::size_t(t)] = true;
    const std::string name = snapshot.record_name(t);
    const bool keyed = snapshot.first_keyed_field(t) >= 0;
    check::TypeState& data = states[std::size_t(t)];
    if (!data.usable) {
      std::fprintf(stderr, "vlcdb repair: %s: %s cannot be read; %s left alone\n", name.c_str(),
                   shown_file(snapshot.dir, snapshot.data_files[std::size_t(t)].name).c_str(),
                   keyed ? "its free chain and keys are" : "its free chain is");
      status = 1;
      continue;
    }
    const check::FreeSlots free = check::derive_free_slots(snapshot, t);
    if (free.outcome == check::FreeSlots::Outcome::kUndecided) {
      std::fprintf(stderr,
                   "vlcdb repair: %s: the freed slots of %s cannot be told for certain (%s); its "
                   "free chain%s left alone\n",
                   name.c_str(),
                   shown_file(snapshot.dir, snapshot.data_files[std::size_t(t)].name).c_str(),
                   free.why.c_str(), keyed ? " and keys are" : " is");
      status = 1;
      unknown[std::size_t(t)] = true;
      continue;  // which records are live is not known for certain either
    } else if (free.outcome == check::FreeSlots::Outcome::kDerived) {
      if (free.first_freed_unknown)
        std::fprintf(stderr,
                     "vlcdb repair: %s: no freed slot of %s ends its free chain; the slot freed "
                     "first cannot be told from a live record and stays counted live\n",
                     name.c_str(),
                     shown_file(snapshot.dir, snapshot.data_files[std::size_t(t)].name).c_str());
      data.freed.assign(data.freed.size(), false);
      for (RecordNumber n : free.freed) data.freed[n] = true;
      free_jobs.push_back(FreeJob{t, free.freed});
    }
    if (!keyed) continue;
    Job job{t, {}};
    for (RecordNumber n = 1; n <= data.slots; ++n)
      if (data.live(n)) job.records.push_back(n);
    jobs.push_back(job);
  }
  if (!found) {
    std::fprintf(stderr, "vlcdb repair: no record type %s in %s\n", record.c_str(), dict.c_str());
    return 2;
  }

  // Exclusively, so that no task of the board has the database open while
  // its key files are replaced.
  const std::string prefix = dir_prefix(dir);
  if (db_open(prefix.c_str(), dict.c_str(), DB_SHARE_DENY_READ_WRITE) != DB_OK) {
    std::fprintf(stderr, "vlcdb repair: cannot open %s exclusively: %s; nothing was changed\n",
                 dos::shown_host_path((prefix + dict).c_str()).c_str(),
                 dos::error_reason(dos::last_error()));
    return dos::last_error() == dos::kErrSharingViolation ? 8 : 2;
  }
  std::vector<bool> chain_left(types, false);
  std::vector<std::string> data_kept(types);  // the copy of each data file kept
  for (const FreeJob& job : free_jobs) {
    const std::string name = snapshot.record_name(job.type);
    const std::string path = prefix + snapshot.data_files[std::size_t(job.type)].name;
    const std::string kept = keep_copy(name, path);
    const DbStatus st =
        kept.empty() ? DB_OK
                     : db_rebuild_free_chain(name.c_str(), job.freed.data(), job.freed.size());
    if (kept.empty() || st != DB_OK) {
      if (!kept.empty())
        std::fprintf(stderr, "vlcdb repair: %s: rebuilding its free chain failed with status %d\n",
                     name.c_str(), st);
      chain_left[std::size_t(job.type)] = true;
      status = 1;
      continue;
    }
    data_kept[std::size_t(job.type)] = kept;
    std::printf("repair: %s: free chain laid through %zu freed slots; the old data file is %s\n",
                name.c_str(), job.freed.size(), dos::shown_host_path(kept.c_str()).c_str());
  }
  // The owners' first and last members, from the member chains.
  for (std::size_t t = 0; t < types; ++t)
    if (chain_left[t]) unknown[t] = true;
  for (check::OwnerLinksPlan& plan :
       check::derive_owner_links(snapshot, states, unknown, selected)) {
    const std::string set =
        snapshot.record_name(plan.owner) + "/" + snapshot.record_name(plan.member);
    for (const std::string& why : plan.left) {
      std::fprintf(stderr, "vlcdb repair: %s\n", why.c_str());
      status = 1;
    }
    if (plan.fixes.empty()) continue;
    std::string& kept = data_kept[std::size_t(plan.owner)];
    if (kept.empty()) {
      const std::string name = snapshot.record_name(plan.owner);
      kept = keep_copy(name, prefix + snapshot.data_files[std::size_t(plan.owner)].name);
      if (kept.empty()) {
        status = 1;
        continue;
      }
    }
    const std::size_t owners = plan.fixes.size();
    plan.fixes.push_back(OwnerLinksFix{0, 0, 0});
    const DbStatus st =
        db_rebuild_owner_links(snapshot.record_name(plan.owner).c_str(),
                               snapshot.record_name(plan.member).c_str(), plan.fixes.data());
    if (st != DB_OK) {
      std::fprintf(stderr, "vlcdb repair: set %s: laying its owners' links failed with status %d\n",
                   set.c_str(), st);
      status = 1;
      continue;
    }
    std::printf(
        "repair: set %s: first and last member laid anew in %zu owners; the old data file "
        "is %s\n",
        set.c_str(), owners, dos::shown_host_path(kept.c_str()).c_str());
  }

  for (const Job& job : jobs) {
    const std::string name = snapshot.record_name(job.type);
    if (chain_left[std::size_t(job.type)]) {
      std::fprintf(stderr, "vlcdb repair: %s: its free chain was left; so are its keys\n",
                   name.c_str());
      continue;
    }
    const check::FileBytes& key = snapshot.key_files[std::size_t(job.type)];
    const std::string path = prefix + key.name;
    std::string kept;
    if (key.present) {
      kept = keep_copy(name, path);
      if (kept.empty()) {
        status = 1;
        continue;
      }
    }
    const DbStatus st = db_rebuild_keys(name.c_str(), job.records.data(), job.records.size());
    if (st != DB_OK) {
      std::fprintf(stderr, "vlcdb repair: %s: rebuilding its keys failed with status %d\n",
                   name.c_str(), st);
      status = 1;
      continue;
    }
    std::printf("repair: %s: keys rebuilt from %zu records%s%s\n", name.c_str(), job.records.size(),
                kept.empty() ? "" : "; the old key file is ",
                kept.empty() ? "" : dos::shown_host_path(kept.c_str()).c_str());
  }
  const DbStatus closed = db_close();
  if (closed != DB_OK) {
    std::fprintf(stderr, "vlcdb repair: closing the database failed with status %d\n", closed);
    status = 1;
  }
  const int checked = check_database(dir, dict, "repair");
  return checked > status ? checked : status;
}

}  // namespace tools
