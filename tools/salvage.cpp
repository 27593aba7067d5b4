#include "tools/salvage.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "engine/check_passes.h"
#include "engine/check_report.h"
#include "engine/db.h"
#include "engine/layout.h"
#include "platform/dos.h"
#include "tools/backup.h"
#include "tools/exit_status.h"
#include "tools/tool_paths.h"

namespace tools {

namespace check = ::engine::check;
namespace {

// The slots of a record type's data file as they lie, read with the slot
// length the dictionary gives.
struct Slots {
  const check::FileBytes* file = nullptr;
  unsigned length = 0;
  RecordNumber counted = 0;  // slots 1 .. counted lie whole in the file
  RecordNumber named = 0;    // next_record - 1 as the header has it
  unsigned owned = 0;        // OwnerBlocks, then MemberBlocks
  unsigned belongs = 0;

  const unsigned char* slot(RecordNumber n) const {
    return file->bytes.data() + engine::kFileHeaderSize + std::size_t(n - 1) * length;
  }
  bool shows_links(RecordNumber n) const {
    const unsigned char* p = slot(n);
    for (unsigned i = engine::slot::owner_block_offset(0);
         i < engine::slot::member_block_offset(owned, belongs); ++i)
      if (p[i] != 0) return true;
    return false;
  }
};

// What is kept of one record type.
struct Kept {
  Slots slots;
  std::vector<bool> live;             // by old slot
  std::vector<RecordNumber> records;  // the live ones, in slot order
  std::vector<RecordNumber> fresh;    // by old slot: its slot in the new database
};

Slots slots_of(const check::Snapshot& s, int t) {
  Slots out;
  const check::FileBytes& f = s.data_files[std::size_t(t)];
  const engine::RecordDesc& r = s.records[std::size_t(t)];
  out.file = &f;
  out.length = s.slot_length(t);
  out.owned = r.member_ref_count;
  out.belongs = r.owner_ref_count;
  if (!f.present || f.bytes.size() < std::size_t(engine::kFileHeaderSize) || out.length == 0)
    return out;
  engine::DataFileHeader h{};
  engine::decode(f.bytes.data(), h);
  const std::size_t in_file = (f.bytes.size() - engine::kFileHeaderSize) / out.length;
  // A header of another slot length tells nothing: every whole slot counts.
  const bool header_ok = h.slot_length == out.length && h.next_record != 0;
  out.named = header_ok ? h.next_record - 1 : RecordNumber(in_file);
  out.counted = RecordNumber(out.named < in_file ? out.named : in_file);
  return out;
}

// The live records of a type: the slots lying whole, less the freed ones
// (a free link not 0; a slot that a freed slot's link names, or that the
// header's free_record names, unless it shows set links).
Kept keep_records(const check::Snapshot& s, int t) {
  Kept k;
  k.slots = slots_of(s, t);
  const Slots& sl = k.slots;
  std::vector<bool> freed(std::size_t(sl.counted) + 1, false);
  auto free_if_plain = [&](RecordNumber n) {
    if (n >= 1 && n <= sl.counted && !sl.shows_links(n)) freed[n] = true;
  };
  for (RecordNumber n = 1; n <= sl.counted; ++n) {
    const RecordNumber link = engine::slot::free_link(sl.slot(n));
    if (link == 0) continue;
    freed[n] = true;
    free_if_plain(link);
  }
  if (sl.file->present && sl.file->bytes.size() >= std::size_t(engine::kFileHeaderSize)) {
    engine::DataFileHeader h{};
    engine::decode(sl.file->bytes.data(), h);
    if (h.slot_length == sl.length) free_if_plain(h.free_record);
  }
  k.live.assign(std::size_t(sl.counted) + 1, false);
  k.fresh.assign(std::size_t(sl.counted) + 1, 0);
  for (RecordNumber n = 1; n <= sl.counted; ++n) {
    if (freed[n]) continue;
    k.live[n] = true;
    k.records.push_back(n);
    k.fresh[n] = RecordNumber(k.records.size());
  }
  return k;
}

// A chain of one owner, as far as it runs sound.
struct Chain {
  RecordNumber owner;
  std::vector<RecordNumber> members;
};

// The kept chains of set (o, m): for each live owner, its members from its
// first as long as each is live, names it, mirrors the chain and is met
// once; told where a chain stops early and for each member linked to an
// owner whose chain does not reach it.
std::vector<Chain> keep_chains(const check::Snapshot& s, int o, int k, int m, int j,
                               const std::vector<Kept>& kept, int& dropped) {
  const Kept& owners = kept[std::size_t(o)];
  const Kept& members = kept[std::size_t(m)];
  const unsigned mb = engine::slot::member_block_offset(members.slots.owned, unsigned(j));
  std::vector<bool> met(members.live.size(), false);
  std::vector<Chain> chains;
  const std::string on = s.record_name(o), mn = s.record_name(m);
  for (RecordNumber n : owners.records) {
    Chain c{n, {}};
    const unsigned char* ob = owners.slots.slot(n) + engine::slot::owner_block_offset(unsigned(k));
    RecordNumber prev = 0;
    for (RecordNumber at = engine::owner_block::first(ob); at != 0;) {
      const bool sound = at < members.live.size() && members.live[at] && !met[at] &&
                         engine::member_block::owner(members.slots.slot(at) + mb) == n &&
                         engine::member_block::prev(members.slots.slot(at) + mb) == prev;
      if (!sound) {
        std::printf(
            "salvage: dropped: the %s chain of %s #%u stops before #%u, a link it "
            "cannot trust\n",
            mn.c_str(), on.c_str(), n, at);
        ++dropped;
        break;
      }
      met[at] = true;
      c.members.push_back(at);
      prev = at;
      at = engine::member_block::next(members.slots.slot(at) + mb);
    }
    chains.push_back(c);
  }
  for (RecordNumber n : members.records) {
    const RecordNumber owner = engine::member_block::owner(members.slots.slot(n) + mb);
    if (owner == 0 || met[n]) continue;
    std::printf(
        "salvage: dropped: the link of %s #%u to %s #%u (not on a chain of it that can "
        "be trusted); it is kept unconnected\n",
        mn.c_str(), n, on.c_str(), owner);
    ++dropped;
  }
  return chains;
}

bool set_current(const std::string& record, RecordNumber n) {
  engine::CurrencyEntry entry{};
  entry.current = n;
  unsigned char c[DB_CURRENCY_SIZE] = {};
  engine::encode(entry, c);
  return db_set_currency(record.c_str(), c) == DB_OK;
}

// The kept records and chains written anew into the database in
// private_dir (the dictionary alone there); false (told) when a call fails.
bool write_anew(const check::Snapshot& s, const std::vector<Kept>& kept,
                const std::vector<std::vector<Chain>>& sets, const std::vector<int>& set_owner,
                const std::vector<int>& set_member, const std::string& private_dir,
                const std::string& dict) {
  if (db_open(private_dir.c_str(), dict.c_str(), DB_SHARE_DENY_READ_WRITE) != DB_OK) {
    std::fprintf(stderr, "vlcdb repair: salvage: cannot open the new database in %s: %s\n",
                 private_dir.c_str(), dos::error_reason(dos::last_error()));
    return false;
  }
  bool ok = true;
  for (int t = 0; t < s.record_count() && ok; ++t) {
    const Kept& k = kept[std::size_t(t)];
    const unsigned offset = s.data_offset(t);
    for (RecordNumber n : k.records)
      ok = ok && db_store(s.record_name(t).c_str(), k.slots.slot(n) + offset) == DB_OK;
  }
  for (std::size_t i = 0; i < sets.size() && ok; ++i) {
    const std::string owner = s.record_name(set_owner[i]), member = s.record_name(set_member[i]);
    for (const Chain& c : sets[i])
      for (RecordNumber at : c.members)
        ok = ok && set_current(owner, kept[std::size_t(set_owner[i])].fresh[c.owner]) &&
             set_current(member, kept[std::size_t(set_member[i])].fresh[at]) &&
             db_connect(owner.c_str(), member.c_str()) == DB_OK;
  }
  const int code = dos::last_error();
  const bool closed = db_close() == DB_OK;
  if (!ok || !closed)
    std::fprintf(stderr,
                 "vlcdb repair: salvage: writing the new database failed: %s; nothing "
                 "was changed\n",
                 dos::error_reason(ok ? dos::last_error() : code));
  return ok && closed;
}

// The board's file `name` replaced by the new database's (or removed, when
// the new one has none), kept first and given back its time; false (told)
// when that failed.  `changed` counts the files replaced.
bool replace_file(const std::string& dir, const std::string& private_dir,
                  const check::FileBytes& old_file, const std::string& engine_name, int& changed) {
  const check::FileBytes fresh = check::read_database_file(private_dir, engine_name);
  if (fresh.present == old_file.present && fresh.bytes == old_file.bytes) return true;
  const std::string board = dir_prefix(dir) + (old_file.present ? old_file.name : engine_name);
  namespace fs = std::filesystem;
  std::error_code ec;
  const std::string host = dos::shown_host_path(board.c_str());
  fs::file_time_type when{};
  std::string kept;
  if (old_file.present) {
    when = fs::last_write_time(host, ec);
    std::string why;
    kept = keep_backup(board, why);
    if (kept.empty()) {
      std::fprintf(stderr, "vlcdb repair: salvage: cannot keep a copy of %s: %s\n", host.c_str(),
                   why.c_str());
      return false;
    }
  }
  bool ok;
  if (fresh.present) {
    // Written beside it as a new file, then renamed over it: the board's
    // file is the old one or the new one whole, and a link standing at its
    // name is replaced, never written through.
    const std::string fresh_host = host + ".NEW";
    fs::remove(fresh_host, ec);
    ok = dos::copy_file((private_dir + engine_name).c_str(), fresh_host);
    if (ok && old_file.present) fs::last_write_time(fresh_host, when, ec);
    if (ok) {
      fs::rename(fresh_host, host, ec);
      if (ec) {
        dos::set_last_error(dos::dos_error_from_errno(ec.value()));
        fs::remove(fresh_host, ec);
        ok = false;
      }
    } else {
      fs::remove(fresh_host, ec);
    }
  } else {
    ok = dos::delete_file(board.c_str()) == 0;
  }
  if (!ok) {
    std::fprintf(stderr, "vlcdb repair: salvage: cannot replace %s: %s (its copy is kept)\n",
                 host.c_str(), dos::error_reason(dos::last_error()));
    return false;
  }
  std::printf("salvage: %s %s%s%s\n", host.c_str(),
              fresh.present ? "written anew" : "removed (no record left)",
              kept.empty() ? "" : "; the old file is ",
              kept.empty() ? "" : dos::shown_host_path(kept.c_str()).c_str());
  ++changed;
  return true;
}

// What the salvage keeps: the records of every type and the chains of
// every set, each loss told and counted in `lost`.
struct SalvagePlan {
  std::vector<Kept> kept;
  std::vector<std::vector<Chain>> sets;
  std::vector<int> set_owner, set_member;
  int lost = 0;
};

SalvagePlan plan_salvage(const check::Snapshot& s, const std::string& dir) {
  SalvagePlan p;
  for (int t = 0; t < s.record_count(); ++t) {
    p.kept.push_back(keep_records(s, t));
    const Slots& sl = p.kept.back().slots;
    const std::string file = shown_file(dir, s.data_files[std::size_t(t)].name);
    if (sl.named > sl.counted) {
      std::printf(
          "salvage: lost: %s slots #%u to #%u lie beyond the end of %s (%zu bytes); "
          "the records in them are lost\n",
          s.record_name(t).c_str(), sl.counted + 1, sl.named, file.c_str(), sl.file->bytes.size());
      ++p.lost;
    }
    std::printf("salvage: %s: %zu records kept\n", s.record_name(t).c_str(),
                p.kept.back().records.size());
  }
  for (int o = 0; o < s.record_count(); ++o) {
    for (int k = 0; k < s.records[std::size_t(o)].member_ref_count; ++k) {
      const engine::MemberRef* ref = s.member_ref(o, k);
      if (ref == nullptr || ref->record_type >= s.record_count()) continue;
      const int m = ref->record_type;
      const int j = s.owner_ordinal(m, o);
      if (j < 0) continue;
      p.sets.push_back(keep_chains(s, o, k, m, j, p.kept, p.lost));
      p.set_owner.push_back(o);
      p.set_member.push_back(m);
    }
  }
  return p;
}

// The database loaded after an exclusive open (which finishes or rolls
// back what an interrupted run left); -1 when the salvage goes on, else
// its exit status (told).
int load_for_salvage(const std::string& dir, const std::string& dict, check::Snapshot& s) {
  const std::string prefix = dir_prefix(dir);
  if (db_open(prefix.c_str(), dict.c_str(), DB_SHARE_DENY_READ_WRITE) != DB_OK) {
    std::fprintf(stderr, "vlcdb repair: cannot open %s exclusively: %s; nothing was changed\n",
                 dos::shown_host_path((prefix + dict).c_str()).c_str(),
                 dos::error_reason(dos::last_error()));
    return dos::last_error() == dos::kErrSharingViolation ? exit_status::kLocked
                                                          : exit_status::kUsage;
  }
  db_close();
  if (!load_database("repair", dir, dict, s)) return exit_status::kUsage;
  check::Report problems(nullptr);
  check::check_all(s, problems);
  if (problems.count() == 0) {
    std::puts("salvage: the database checks sound; nothing to salvage");
    return exit_status::kDone;
  }
  for (int t = 0; t < s.record_count(); ++t) {
    if (s.data_files[std::size_t(t)].present && !s.data_files[std::size_t(t)].read_ok) {
      std::fprintf(stderr, "vlcdb repair: salvage: %s cannot be read; nothing was changed\n",
                   shown_file(dir, s.data_files[std::size_t(t)].name).c_str());
      return exit_status::kProblems;
    }
  }
  return -1;
}

// The new database in private_dir checked, then the board's files that
// differ replaced; the exit status.
int check_and_replace(const check::Snapshot& s, const SalvagePlan& p, const std::string& dir,
                      const std::string& private_dir, const std::string& dict) {
  check::Snapshot fresh;
  std::string reason;
  check::Report silent(nullptr);
  if (check::load_snapshot(private_dir, dict, fresh, reason)) check::check_all(fresh, silent);
  if (fresh.record_count() == 0 || silent.count() != 0) {
    std::fprintf(stderr,
                 "vlcdb repair: salvage: the new database does not check sound; "
                 "nothing was changed\n");
    return exit_status::kProblems;
  }
  bool replaced = true;
  int changed = 0;
  for (int t = 0; t < s.record_count() && replaced; ++t)
    for (engine::FileKind kind : {engine::FileKind::kData, engine::FileKind::kKey})
      replaced =
          replaced && replace_file(dir, private_dir,
                                   kind == engine::FileKind::kData ? s.data_files[std::size_t(t)]
                                                                   : s.key_files[std::size_t(t)],
                                   s.file_name(t, kind), changed);
  std::printf("salvage: %d file%s replaced, %d loss%s reported\n", changed, changed == 1 ? "" : "s",
              p.lost, p.lost == 1 ? "" : "es");
  return replaced && p.lost == 0 ? exit_status::kDone : exit_status::kProblems;
}

}  // namespace

int salvage_database(const std::string& dir, const std::string& dict) {
  check::Snapshot s;
  if (const int refused = load_for_salvage(dir, dict, s); refused >= 0) return refused;
  const SalvagePlan p = plan_salvage(s, dir);
  // Written anew and checked in a private directory before the board
  // changes.
  std::string private_dir;
  if (!dos::make_private_directory(private_dir)) {
    std::fprintf(stderr, "vlcdb repair: salvage: cannot make a private directory: %s\n",
                 dos::error_reason(dos::last_error()));
    return exit_status::kProblems;
  }
  int status = exit_status::kProblems;
  if (dos::copy_file((dir_prefix(dir) + dict).c_str(), private_dir + dict) &&
      write_anew(s, p.kept, p.sets, p.set_owner, p.set_member, private_dir, dict))
    status = check_and_replace(s, p, dir, private_dir, dict);
  dos::remove_private_directory(private_dir);
  return status;
}

}  // namespace tools
