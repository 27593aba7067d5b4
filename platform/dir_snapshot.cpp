// A directory read once, answering presence tests as find_first does.
#include "platform/dir_snapshot.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "platform/dos.h"

namespace dos {

namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

std::string upper(const std::string& s) {
  std::string u = s;
  for (char& c : u)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return u;
}

}  // namespace

void DirectorySnapshot::split(const char* dos_path, std::string& dir, std::string& name) {
  const std::string path = dos_path ? dos_path : "";
  std::size_t cut = 0;
  if (path.size() >= 2 && path[1] == ':') cut = 2;  // a drive: its directory
  for (std::size_t i = cut; i < path.size(); ++i)
    if (is_separator(path[i])) cut = i + 1;
  dir = path.substr(0, cut);
  name = path.substr(cut);
  // The dot of an empty extension is no part of a DOS name.
  if (name.find_first_not_of('.') != std::string::npos)
    while (!name.empty() && name.back() == '.') name.pop_back();
}

bool DirectorySnapshot::load(const std::string& dir) {
  if (loaded_ && dir == dir_) return usable_;
  loaded_ = true;
  usable_ = false;
  dir_ = dir;
  entries_.clear();
  by_upper_.clear();
  if (!host_path(dir.c_str(), host_)) return false;
  DIR* d = ::opendir(host_.c_str());
  if (d == nullptr) return false;
  while (const struct dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // The entry's type as the directory gives it: a file or something
    // else for certain, except a link (stat follows it) or a type the file
    // system does not tell, which the first find stats.
    Entry entry;
    if (e->d_type == DT_REG)
      entry.regular = 1;
    else if (e->d_type != DT_LNK && e->d_type != DT_UNKNOWN)
      entry.regular = 0;
    entries_[name] = entry;
    by_upper_[upper(name)].push_back(name);
  }
  ::closedir(d);
  for (auto& [key, names] : by_upper_) std::sort(names.begin(), names.end());
  usable_ = true;
  return true;
}

const std::string* DirectorySnapshot::resolve(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return nullptr;
  const auto exact = entries_.find(name);
  if (exact != entries_.end()) return &exact->first;
  const auto folded = by_upper_.find(upper(name));
  if (folded == by_upper_.end() || folded->second.empty()) return nullptr;
  return &entries_.find(folded->second.front())->first;
}

std::string DirectorySnapshot::entry_of(const char* dos_path) {
  std::string dir, name;
  split(dos_path, dir, name);
  if (!load(dir)) return std::string();
  const std::string* entry = resolve(name);
  return entry ? *entry : std::string();
}

bool DirectorySnapshot::find(const char* dos_path) {
  std::string dir, name;
  split(dos_path, dir, name);
  if (!load(dir)) return false;
  const std::string* entry = resolve(name);
  if (entry == nullptr) return false;
  Entry& e = entries_[*entry];
  if (e.regular < 0) {
    const std::string host =
        host_ == "." ? *entry : host_ + (host_.back() == '/' ? "" : "/") + *entry;
    struct stat st;
    e.regular = ::stat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
  }
  return e.regular == 1;
}

std::string DirectorySnapshot::forget(const char* dos_path) {
  const std::string entry = entry_of(dos_path);
  if (entry.empty()) return entry;
  entries_.erase(entry);
  auto& names = by_upper_[upper(entry)];
  names.erase(std::remove(names.begin(), names.end(), entry), names.end());
  return entry;
}

bool DirectorySnapshot::known_absent(const char* dos_path) {
  std::string dir, name;
  split(dos_path, dir, name);
  return load(dir) && resolve(name) == nullptr;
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
