#include "app/dry_run.h"

#include <cctype>
#include <cstring>
#include <memory>
#include <vector>

#include "app/run_settings.h"
#include "app/schema.h"
#include "platform/dos.h"
#include "platform/env.h"

namespace app {

namespace {

// File names are appended to this directly, so it has to end with a separator.
std::string g_private_dir;

// "B:\HELD\OLD.ZIP (/srv/bbs/d/HELD/OLD.ZIP)": a DOS path and the host
// path it names.
std::string with_host_path(const char* path) {
  const std::string host = dos::shown_host_path(path);
  return host == path ? std::string(path) : std::string(path) + " (" + host + ")";
}

// Every deletion outside the private copy only noted: those that the open
// of the copy makes when it finishes the journal of an interrupted run
// (its held files that wait to be deleted).
class NotingEnv : public dos::EnvWrapper {
 public:
  using EnvWrapper::EnvWrapper;
  int delete_file(const char* p) override {
    std::string host;
    if (dos::host_path(p, host) && host.rfind(g_private_dir, 0) == 0)
      return target().delete_file(p);
    summary().deleted_paths.push_back(with_host_path(p) +
                                      ", left to be deleted by an interrupted run");
    return 0;
  }
};

struct Noting {
  Noting() : env(dos::current_env()), scope(env) {}
  NotingEnv env;
  dos::ScopedEnv scope;
};
std::unique_ptr<Noting> g_noting;

// The length test comes first and keeps b[i] within the string. The casts matter because toupper
// is undefined for negative char values.
bool same_ignoring_case(const std::string& a, const char* b) {
  if (a.size() != std::strlen(b)) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The dictionary, the data and key files "VL01nnnn.DAT" / ".KEY", the
// journal of an interrupted run, which the open of the copy rolls back or
// finishes as the open of the board would, and the notices that wait to be
// appended, which the copy's commit appends as the board's would.
bool is_database_file(const std::string& name) {
  if (same_ignoring_case(name, kDictionaryName)) return true;
  if (same_ignoring_case(name, (std::string(kFilePrefix) + "JRNL.JNL").c_str())) return true;
  if (same_ignoring_case(name, (std::string(kFilePrefix) + "APND.PND").c_str())) return true;
  if (name.size() != 12 || !same_ignoring_case(name.substr(0, 4), kFilePrefix)) return false;
  for (int i = 4; i < 8; ++i)
    if (!std::isdigit(static_cast<unsigned char>(name[std::size_t(i)]))) return false;
  const std::string ext = name.substr(8);
  return same_ignoring_case(ext, ".DAT") || same_ignoring_case(ext, ".KEY");
}

std::string upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

bool start_dry_run() {
  std::vector<std::string> names;
  if (!dos::list_directory(".", names)) {
    dos::errf("vlresync: dry run: cannot read the current directory: %s\n",
              dos::error_reason(dos::last_error()));
    return false;
  }
  if (!dos::make_private_directory(g_private_dir)) {
    dos::errf("vlresync: dry run: cannot make a private directory: %s\n",
              dos::error_reason(dos::last_error()));
    return false;
  }
  for (const std::string& name : names) {
    if (!is_database_file(name)) continue;
    // Upper-cased in the copy, where the engine's names find them exactly.
    if (!dos::copy_file(name.c_str(), g_private_dir + upper(name))) {
      dos::errf("vlresync: dry run: cannot copy %s to %s: %s\n", name.c_str(),
                g_private_dir.c_str(), dos::error_reason(dos::last_error()));
      end_dry_run();
      return false;
    }
  }
  settings().db_dir = g_private_dir;
  settings().dry_run = true;
  g_noting = std::make_unique<Noting>();
  return true;
}

void end_dry_run() {
  g_noting.reset();
  if (!g_private_dir.empty()) dos::remove_private_directory(g_private_dir);
  g_private_dir.clear();
}

void delete_held_file(const char* path, DeleteReason reason) {
  if (!settings().dry_run) {
    dos::delete_file(path);
    return;
  }
  summary().deleted_paths.push_back(with_host_path(path) + ", " + delete_reason_words(reason));
}

void note_dry_run_notice(const std::string& line) {
  std::string shown;
  // Each field ends in a backspace character, which becomes a three-character separator.
  // "A\bB\b\n" grows to "A | B | " and the trim below leaves "A | B".
  for (char c : line) {
    if (c == '\n') break;
    shown += c == '\b' ? std::string(" | ") : std::string(1, c);
  }
  // The separator after the last field.
  if (shown.size() >= 3) shown.resize(shown.size() - 3);
  summary().notices.push_back(shown);
}

std::string dry_run_report(const RunSummary& s, const std::string& message_file) {
  std::string out = "\nDry run: nothing on the board was changed.\n";
  out += s.deleted_paths.empty() ? "No held file would be deleted.\n"
                                 : "Held files that would be deleted:\n";
  for (const std::string& p : s.deleted_paths) out += "  " + p + "\n";
  out += s.notices.empty() ? "No notice would be written.\n"
                           : "Notices that would be written to " + message_file + ":\n";
  for (const std::string& n : s.notices) out += "  " + n + "\n";
  return out;
}

}  // namespace app
