/*
 * Guards the step from database text to disk paths. held_file_path joins a name to the directory
 * only after is_plain_file_name accepts it, and names_host_root lets the driver refuse a directory
 * setting before any sweep starts.
 */
#include "app/held_file_name.h"

#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/dos.h"

namespace app {

bool is_plain_file_name(const char* name, std::size_t length) {
  if (name == nullptr || length == 0 || length > kMaxHeldName) return false;
  bool only_dots = true;
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f) return false;
    if (c == '\\' || c == '/' || c == ':' || c == '*' || c == '?') return false;
    if (c != '.') only_dots = false;
  }
  return !only_dots;
}

bool held_file_path(const char* held_dir, const char* name, std::size_t length, char* path,
                    std::size_t size) {
  if (path == nullptr || size == 0) return false;
  path[0] = '\0';
  if (!is_plain_file_name(name, length)) return false;
  // The directory is cut at 81 characters; with a 12-character name and the NUL that makes 94
  // bytes, exactly kMaxHeldPath + 1.
  const std::size_t dir_length = held_dir ? strnlen(held_dir, kMaxHeldPath - kMaxHeldName) : 0;
  if (dir_length + length + 1 > size) return false;
  if (dir_length > 0) std::memcpy(path, held_dir, dir_length);
  std::memcpy(path + dir_length, name, length);
  path[dir_length + length] = '\0';
  return true;
}

bool names_host_root(const char* dir) {
  std::string host;
  if (dir == nullptr || !dos::host_path(dir, host)) return false;
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(fs::absolute(host, ec), ec);
  // When links cannot be resolved, "." and ".." are still folded by text alone, so "/held/.." is
  // recognised as the root.
  if (ec) resolved = fs::absolute(host, ec).lexically_normal();
  if (ec) return false;
  return resolved == resolved.root_path();
}

}  // namespace app
