#include "tools/tool_paths.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "app/run_lock.h"
#include "app/schema.h"

namespace tools {

bool require_directory(const char* command, const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (!ec && fs::is_directory(st)) return true;
  const std::string reason =
      ec ? ec.message() : std::make_error_code(std::errc::not_a_directory).message();
  std::fprintf(stderr, "vlcdb %s: %s: %s\n", command, path.c_str(), reason.c_str());
  return false;
}

bool looks_like_record_name(const std::string& word) {
  if (word.empty()) return false;
  for (char c : word)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  std::error_code ec;
  return !std::filesystem::exists(word, ec);
}

bool lock_database(dos::RunLock& lock, const std::string& dir, const char* command) {
  const std::string prefix = dir.empty() || dir.back() == '/' ? dir : dir + "/";
  const bool have_db = dos::find_first((prefix + app::kDictionaryName).c_str());
  const std::string program = std::string("vlcdb ") + command;
  return app::take_run_lock(lock, prefix, have_db, program.c_str()) != app::LockResult::Busy;
}

}  // namespace tools
