// A directory read once, answering presence tests as find_first does.
#include "platform/dir_snapshot.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/dos.h"

namespace dos {

namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

// The name in capitals (ASCII letters only, as DOS compares names).
std::string capitals(std::string_view name) {
  std::string c(name);
  for (char& ch : c)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return c;
}

// The first eight bytes of a name in capitals taken as one number (bytes
// missing count as 0): it orders most pairs of names as they sort.
std::uint64_t head_of(const std::string& c) {
  std::uint64_t head = 0;
  for (std::size_t k = 0; k < 8; ++k)
    head = head << 8 | (k < c.size() ? static_cast<unsigned char>(c[k]) : 0u);
  return head;
}

}  // namespace

void DirectorySnapshot::split(const char* dos_path, std::string_view& dir, std::string_view& name) {
  const std::string_view path = dos_path ? dos_path : "";
  std::size_t cut = 0;
  if (path.size() >= 2 && path[1] == ':') cut = 2;  // a drive: its directory
  for (std::size_t i = cut; i < path.size(); ++i)
    if (is_separator(path[i])) cut = i + 1;
  dir = path.substr(0, cut);
  name = path.substr(cut);
  // The dot of an empty extension is no part of a DOS name.
  if (name.find_first_not_of('.') != std::string_view::npos)
    while (!name.empty() && name.back() == '.') name.remove_suffix(1);
}

bool DirectorySnapshot::load(const std::string& dir) {
  if (loaded_ && dir == dir_) return usable_;
  loaded_ = true;
  usable_ = false;
  last_valid_ = false;
  dir_ = dir;
  entries_.clear();
  heads_.clear();
  std::vector<DirectoryEntry> read;
  if (!read_directory(dir.empty() ? "." : dir.c_str(), read)) return false;
  entries_.reserve(read.size());
  for (DirectoryEntry& d : read) {
    // The entry's type as the directory gives it: a file or something
    // else for certain; a type not told is asked for at the first find.
    Entry entry;
    entry.name = std::move(d.name);
    entry.capitals = capitals(entry.name);
    if (d.kind == DirectoryEntry::Kind::kFile)
      entry.regular = 1;
    else if (d.kind == DirectoryEntry::Kind::kOther)
      entry.regular = 0;
    entries_.push_back(std::move(entry));
  }
  std::vector<DirectoryEntry>().swap(read);
  // Sorted through a table of small keys: the heads of the capitals order
  // most pairs, the names the rest.
  struct Key {
    std::uint64_t head;
    std::size_t at;
  };
  std::vector<Key> keys(entries_.size());
  for (std::size_t i = 0; i < entries_.size(); ++i) keys[i] = Key{head_of(entries_[i].capitals), i};
  std::sort(keys.begin(), keys.end(), [this](const Key& a, const Key& b) {
    if (a.head != b.head) return a.head < b.head;
    const Entry& x = entries_[a.at];
    const Entry& y = entries_[b.at];
    return x.capitals != y.capitals ? x.capitals < y.capitals : x.name < y.name;
  });
  // The heads kept in that order, for the searches.
  heads_.resize(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) heads_[i] = keys[i].head;
  // The entries moved into that order in place, a cycle of the order at a
  // time (a key that points at its own place is done).
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].at == i) continue;
    Entry held = std::move(entries_[i]);
    std::size_t j = i;
    for (;;) {
      const std::size_t from = keys[j].at;
      keys[j].at = j;
      if (from == i) {
        entries_[j] = std::move(held);
        break;
      }
      entries_[j] = std::move(entries_[from]);
      j = from;
    }
  }
  usable_ = true;
  return true;
}

// The entry of the exact name when the directory holds it, else the first
// of the names that differ from it only in letter case.  The first entry
// whose capitals are not below the key lies among those of the key's head
// (a head orders as its capitals do, and equal capitals have equal heads):
// found in the heads, then in the capitals of that head alone.
DirectorySnapshot::Entry* DirectorySnapshot::resolve(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return nullptr;
  const std::string key = capitals(name);
  const std::uint64_t head = head_of(key);
  const auto heads = std::equal_range(heads_.begin(), heads_.end(), head);
  const auto from = entries_.begin() + (heads.first - heads_.begin());
  const auto to = entries_.begin() + (heads.second - heads_.begin());
  auto at = std::lower_bound(from, to, key,
                             [](const Entry& e, const std::string& k) { return e.capitals < k; });
  Entry* first = nullptr;
  for (; at != entries_.end() && at->capitals == key; ++at) {
    if (at->gone) continue;
    if (at->name == name) return &*at;
    if (first == nullptr) first = &*at;
  }
  return first;
}

bool DirectorySnapshot::look_up(const char* dos_path, Entry*& entry) {
  if (last_valid_ && dos_path != nullptr && last_path_ == dos_path) {
    entry = last_entry_;
    return true;
  }
  std::string_view dir, name;
  split(dos_path, dir, name);
  // The directory read already, told without a copy of its name.
  if (!(loaded_ && dir == dir_) && !load(std::string(dir))) return false;
  if (!usable_) return false;
  entry = resolve(name);
  last_path_ = dos_path != nullptr ? dos_path : "";
  last_entry_ = entry;
  last_valid_ = dos_path != nullptr;
  return true;
}

std::string DirectorySnapshot::entry_of(const char* dos_path) {
  Entry* entry = nullptr;
  if (!look_up(dos_path, entry)) return std::string();
  return entry ? entry->name : std::string();
}

void DirectorySnapshot::mark(const char* dos_path) {
  Entry* entry = nullptr;
  if (look_up(dos_path, entry) && entry != nullptr) entry->mark = marks_;
}

bool DirectorySnapshot::marked(const char* dos_path) {
  Entry* entry = nullptr;
  return look_up(dos_path, entry) && entry != nullptr && entry->mark == marks_;
}

void DirectorySnapshot::clear_marks() {
  if (++marks_ != 0) return;
  for (Entry& e : entries_) e.mark = 0;  // the count came round: cleared one by one
  marks_ = 1;
}

bool DirectorySnapshot::find(const char* dos_path) { return presence(dos_path) == Presence::kFile; }

Presence DirectorySnapshot::presence(const char* dos_path) {
  Entry* entry = nullptr;
  // A directory that cannot be listed (one that may be searched but not
  // read, a failing read) may still hold the file: the call itself answers.
  if (!look_up(dos_path, entry)) return look_for_file(dos_path);
  if (entry == nullptr) return Presence::kNone;
  Entry& e = *entry;
  if (e.regular < 0) {
    const Presence p = look_for_file((dir_ + e.name).c_str());
    if (p == Presence::kUntold) return p;  // asked again next time
    e.regular = p == Presence::kFile ? 1 : 0;
  }
  return e.regular == 1 ? Presence::kFile : Presence::kNone;
}

bool DirectorySnapshot::read(const char* dos_path) {
  std::string_view dir, name;
  split(dos_path, dir, name);
  if (loaded_ && dir == dir_) return usable_;
  return load(std::string(dir));
}

std::string DirectorySnapshot::forget(const char* dos_path) {
  Entry* entry = nullptr;
  if (!look_up(dos_path, entry) || entry == nullptr) return std::string();
  entry->gone = true;
  last_valid_ = false;  // names may resolve to another entry now
  return entry->name;
}

bool DirectorySnapshot::known_absent(const char* dos_path) {
  Entry* entry = nullptr;
  return look_up(dos_path, entry) && entry == nullptr;
}

int DirectorySnapshot::remove(const char* dos_path, std::string* removed) {
  const std::string entry = entry_of(dos_path);
  if (removed) removed->clear();
  // A name that the directory read does not hold: delete_file would look
  // for it through the whole directory and fail.
  if (entry.empty() && usable_) {
    set_last_error(kErrFileNotFound);
    return -1;
  }
  const int rc = delete_file(dos_path);
  if (rc == 0 && !entry.empty()) {
    forget(dos_path);
    if (removed) *removed = entry;
  }
  return rc;
}

}  // namespace dos
