/*
 * Matches the file names held in records against the entries of a directory whose path comes from
 * a global record, and prints mismatches found either way. Each directory entry has a flag, set
 * when a record or a pending deletion names it; the entries still unflagged after both passes are
 * reported last. When the comparison cannot be made, one note or none is printed, and the result
 * counts the notes printed.
 */
#include "tools/held_files_check.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "app/control_schema.h"
#include "platform/dos.h"
#include "tools/global_records.h"

namespace tools {

namespace {

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A name that can lie in the held-files directory: no drive, no directory.
bool plain(const std::string& name) {
  return !name.empty() && name.find_first_of("\\/:*?") == std::string::npos && name != "." &&
         name != "..";
}

}  // namespace

int note_held_files(const engine::check::Snapshot& s, const engine::check::PendingWork& pending,
                    std::FILE* to) {
  if (record_type_named(s, schema::B1_FILES) < 0 || record_type_named(s, schema::D1_GLOBAL) < 0)
    return 0;
  std::vector<GlobalRecord> globals;
  std::vector<HeldRecord> records;
  std::string why;
  if (!read_globals(s, globals, why) || !read_held_records(s, records, why))
    return 0;  // the check reports the data file
  std::string dir;
  // The first non-empty value wins: were two records to carry this number, the first of them
  // empty, the second would be used.
  for (const GlobalRecord& g : globals)
    if (g.number == schema::global::kHeldDirectory && dir.empty()) dir = g.value;
  if (dir.empty()) {
    if (records.empty()) return 0;  // a database not yet set up
    std::fputs(
        "note: held files not compared: global record 2 (held-files directory) is "
        "missing or empty\n",
        to);
    return 1;
  }
  if (dir.back() != '\\' && dir.back() != '/') dir += '\\';
  std::vector<dos::DirectoryEntry> entries;
  if (!dos::read_directory(dir.c_str(), entries)) {
    // Taken before the other dos calls below, so that the code is that of the failed directory
    // read.
    const int code = dos::last_error();
    const std::string variable = dos::drive_variable(dir.c_str());
    const std::string host = dos::shown_host_path(dir.c_str());
    std::fprintf(to,
                 "note: held files not compared: the held-files directory %s%s%s%s cannot be "
                 "read: %s%s%s\n",
                 dir.c_str(), host == dir ? "" : " (", host == dir ? "" : host.c_str(),
                 host == dir ? "" : ")", dos::error_reason(code),
                 variable.empty() ? "" : "; its drive is set by ", variable.c_str());
    return 1;
  }
  std::vector<std::string> on_disk;  // names as the directory has them
  for (const dos::DirectoryEntry& e : entries) {
    if (e.kind == dos::DirectoryEntry::Kind::kOther) continue;
    // An entry whose kind the listing did not tell counts only if a search for its path finds it.
    if (e.kind == dos::DirectoryEntry::Kind::kUntold && !dos::find_first((dir + e.name).c_str()))
      continue;
    on_disk.push_back(e.name);
  }
  // Sorted before the flags are made, since named[i] belongs to on_disk[i]; it also keeps the
  // order of the notes independent of the directory's.
  std::sort(on_disk.begin(), on_disk.end());
  std::vector<bool> named(on_disk.size(), false);
  int notes = 0;
  for (const HeldRecord& r : records) {
    // A name with a drive or directory part, a wildcard or no text cannot be matched here, so its
    // record gets no note.
    if (!plain(r.name)) continue;
    bool found = false;
    // Goes on after a match, as names differing only in case, such as A.TXT and a.txt, can both be
    // listed and both belong to the record.
    for (std::size_t i = 0; i < on_disk.size(); ++i) {
      if (upper(on_disk[i]) != upper(r.name)) continue;
      named[i] = true;
      found = true;
    }
    if (found) continue;
    const std::string path = dir + r.name;
    std::fprintf(to,
                 "note: %s #%u names the held file %s (%s), which is missing; the next run "
                 "deletes the record\n",
                 schema::B1_FILES, r.record, path.c_str(),
                 dos::shown_host_path(path.c_str()).c_str());
    ++notes;
  }
  // Pending deletions are whole paths, so dir is put before each entry's name to compare them.
  for (const std::string& path : pending.deletions)
    for (std::size_t i = 0; i < on_disk.size(); ++i)
      if (upper(dir + on_disk[i]) == upper(path)) named[i] = true;
  for (std::size_t i = 0; i < on_disk.size(); ++i) {
    if (named[i]) continue;
    const std::string path = dir + on_disk[i];
    std::fprintf(to, "note: the held file %s (%s) is named by no %s record; no run deletes it\n",
                 path.c_str(), dos::shown_host_path(path.c_str()).c_str(), schema::B1_FILES);
    ++notes;
  }
  return notes;
}

}  // namespace tools
