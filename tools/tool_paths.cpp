/*
 * Prepares a vlcdb command's work on a database: the words of the command line become a directory,
 * a record name and a dictionary name, then the directory is checked, the run lock taken or the
 * database loaded. These last steps print their own error line and return false, while
 * parse_dir_record refuses silently and leaves the message to its caller. File system queries pass
 * an error_code, so a failed query gives a result here instead of an exception.
 */
#include "tools/tool_paths.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "app/control_schema.h"

namespace tools {

// Works on the text of the path, so the path need not exist and links are not resolved:
// "/data/./board/" gives "/data/board". The root keeps its only "/".
std::string shown_path(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) return path;
  std::string shown = absolute.lexically_normal().string();
  while (shown.size() > 1 && shown.back() == '/') shown.pop_back();
  return shown;
}

std::string dir_prefix(const std::string& dir) {
  // An empty dir stays empty and so means the current directory; a "/" added to it would name the
  // root.
  return dir.empty() || dir.back() == '/' ? dir : dir + "/";
}

std::string shown_file(const std::string& dir, const std::string& name) {
  return dos::shown_host_path((dir_prefix(dir) + name).c_str());
}

bool is_directory(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

bool require_directory(const char* command, const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (!ec && fs::is_directory(st)) return true;
  // A path that exists but is a plain file leaves ec clear, so its reason has to be made here.
  const std::string reason =
      ec ? ec.message() : std::make_error_code(std::errc::not_a_directory).message();
  std::fprintf(stderr, "vlcdb %s: %s: %s\n", command, shown_path(path).c_str(), reason.c_str());
  return false;
}

bool load_database(const char* command, const std::string& dir, const std::string& dict,
                   engine::check::Snapshot& out, engine::check::PendingWork* pending) {
  std::string reason;
  int code = 0;
  if (pending != nullptr
          ? engine::check::load_snapshot_read_only(dir, dict, out, *pending, reason, &code)
          : engine::check::load_snapshot(dir, dict, out, reason, &code))
    return true;
  const std::string path = shown_file(dir, dict);
  // The case is known only by the opening words of reason, so this text must stay the same as the
  // loader's. A code still 0 means that there is no DOS error to show, and reason is printed
  // alone.
  if (pending != nullptr && reason.rfind("cannot read the journal", 0) == 0)
    std::fprintf(stderr, "vlcdb %s: %s: %s: %s (DOS error %d)\n", command, path.c_str(),
                 reason.c_str(),
                 code == dos::kErrSharingViolation ? "a run is still going (a sharing violation)"
                                                   : dos::error_reason(code),
                 code);
  else if (code == 0)
    std::fprintf(stderr, "vlcdb %s: %s: %s\n", command, path.c_str(), reason.c_str());
  else
    std::fprintf(stderr, "vlcdb %s: %s: cannot load the dictionary: %s (DOS error %d)\n", command,
                 path.c_str(), dos::error_reason(code), code);
  return false;
}

bool looks_like_record_name(const std::string& word) {
  if (word.empty()) return false;
  for (char c : word)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  std::error_code ec;
  // A lookup that fails counts as absent, so the word still passes as a record name.
  return !std::filesystem::exists(word, ec);
}

bool parse_dir_record(int argc, char** argv, const std::vector<std::string>& known,
                      std::size_t max_words, bool dir_only, DirRecordArgs& out) {
  out.dict = schema::kDictionaryName;
  std::vector<std::string> words;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next word as the name even if it begins with "-". A "--dict" at the very end has
    // no value and is treated as an option, refused unless known lists it.
    if (arg == "--dict" && i + 1 < argc) {
      out.dict = argv[++i];
    } else if (arg[0] == '-') {
      bool ok = false;
      for (const std::string& k : known) ok = ok || arg == k;
      if (!ok) return false;
      out.flags.push_back(arg);
    } else {
      words.push_back(arg);
    }
  }
  if (words.size() > max_words) return false;
  // Two words go by position, untested. A single "USERS" becomes the record if no such path exists
  // and dir_only is false, and out.dir keeps its earlier value; "my-board" becomes the directory
  // because of its "-".
  if (words.size() == 2) {
    out.dir = words[0];
    out.record = words[1];
  } else if (words.size() == 1) {
    (dir_only || is_directory(words[0]) || !looks_like_record_name(words[0]) ? out.dir
                                                                             : out.record) =
        words[0];
  }
  return true;
}

bool lock_board(dos::RunLock& lock, const std::string& prefix, const char* dict,
                const char* command) {
  const bool have_db = dos::look_for_file((prefix + dict).c_str()) != dos::Presence::kNone;
  const std::string path = prefix + schema::kRunLockName;
  if (lock.lock_waiting(path.c_str(), have_db)) return true;
  // Read before any further dos call can alter it. The return below gives true with no lock held.
  const int code = dos::last_error();
  // No dictionary and no lock file: there is no database to keep apart.
  if (!have_db && dos::is_absence(code)) return true;
  if (code == dos::kErrSharingViolation)
    std::fprintf(
        stderr, "vlcdb %s: another vlresync run or vlcdb holds the run lock %s; nothing was done\n",
        command, dos::shown_host_path(path.c_str()).c_str());
  else
    std::fprintf(stderr, "vlcdb %s: cannot take the run lock %s: %s; nothing was done\n", command,
                 dos::shown_host_path(path.c_str()).c_str(), dos::error_reason(code));
  return false;
}

bool lock_database(dos::RunLock& lock, const std::string& dir, const char* command) {
  return lock_board(lock, dir_prefix(dir), schema::kDictionaryName, command);
}

}  // namespace tools
