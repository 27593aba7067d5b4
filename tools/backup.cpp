#include "tools/backup.h"

#include <filesystem>
#include <system_error>

#include "platform/dos.h"

namespace tools {

std::string backup_path(const std::string& dos_path, int n) {
  return n == 0 ? dos_path + ".bak" : dos_path + ".bak." + std::to_string(n);
}

std::string keep_backup(const std::string& dos_path, std::string& why) {
  // The oldest kept is overwritten by the one before it, and so on: a DOS
  // name is found whatever its letter case, a new one gets upper case.
  for (int n = kKeptBackups - 1; n > 0; --n) {
    const std::string older = backup_path(dos_path, n - 1);
    const dos::Presence there = dos::look_for_file(older.c_str());
    if (there == dos::Presence::kNone) continue;
    if (there == dos::Presence::kUntold) {  // never taken for a copy that is not there
      why = dos::shown_host_path(older.c_str()) + ": " + dos::error_reason(dos::last_error());
      return "";
    }
    std::error_code ec;
    const std::string to = dos::shown_host_path(backup_path(dos_path, n).c_str());
    std::filesystem::rename(dos::shown_host_path(older.c_str()), to, ec);
    if (ec) {
      why = to + ": " + ec.message();
      return "";
    }
  }
  const std::string kept = backup_path(dos_path, 0);
  if (dos::copy_file(dos_path.c_str(), dos::shown_host_path(kept.c_str()))) return kept;
  why = dos::error_reason(dos::last_error());
  return "";
}

}  // namespace tools
