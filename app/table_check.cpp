#include "app/table_check.h"

#include <strings.h>

#include <string>

#include "app/exit_status.h"
#include "app/run_settings.h"
#include "app/schema.h"
#include "engine/check_passes.h"
#include "platform/dos.h"

namespace app {

namespace {

bool is_users_file(const std::string& name) {
  return strcasecmp(name.c_str(), kUsersDataFile) == 0 ||
         strcasecmp(name.c_str(), kUsersKeyFile) == 0;
}

// The table a damaged file belongs to, for the line: its record type's
// name, or the file's own name (the dictionary).
std::string table_of(const engine::check::Snapshot& s, const std::string& file) {
  for (int t = 0; t < s.record_count(); ++t)
    for (engine::FileKind kind : {engine::FileKind::kData, engine::FileKind::kKey})
      if (strcasecmp(s.file_name(t, kind).c_str(), file.c_str()) == 0) return s.record_name(t);
  return file;
}

// The first file of the snapshot that is there but could not be read, or
// nullptr.  A read that fails says nothing of the bytes: it is no damage.
const engine::check::FileBytes* unread_file(const engine::check::Snapshot& s) {
  for (const auto* files : {&s.data_files, &s.key_files})
    for (const engine::check::FileBytes& f : *files)
      if (f.present && !f.read_ok) return &f;
  return nullptr;
}

}  // namespace

int check_tables() {
  engine::check::Snapshot snapshot;
  engine::check::Report report(nullptr);
  std::string reason;
  const std::string& dir = settings().db_dir;
  if (!engine::check::load_and_check(dir.empty() ? "." : dir, kDictionaryName, snapshot, report,
                                     reason)) {
    dos::outf(
        "\nThe Vellora database could not be checked (%s); run vlcdb check.  Nothing was "
        "changed.\n",
        reason.c_str());
    return fail_run(kExitFailed, "the Vellora database could not be checked (" + reason + ")");
  }
  if (const engine::check::FileBytes* f = unread_file(snapshot)) {
    const std::string path = db_file(f->name.c_str());
    const std::string why = dos::error_reason(f->error);
    dos::errf("vlresync: cannot read %s: %s\n", dos::shown_host_path(path.c_str()).c_str(),
              why.c_str());
    dos::outf(
        "\nThe Vellora database could not be checked (%s cannot be read); nothing was "
        "changed.\n",
        f->name.c_str());
    return fail_run(kExitFailed,
                    "the Vellora database could not be checked (" + f->name +
                        " cannot be read: " + why + "); nothing was changed",
                    true);
  }
  bool users_damaged = false;
  for (const std::string& file : report.files()) {
    if (is_users_file(file)) {
      users_damaged = true;
      continue;
    }
    dos::outf(
        "\nThe Vellora database's table %s is damaged; run vlcdb check.  Nothing was "
        "changed.\n",
        table_of(snapshot, file).c_str());
    return fail_run(kExitFailed, "the Vellora database's table " + table_of(snapshot, file) +
                                     " is damaged; nothing was changed");
  }
  // The missing data file sends the freshen to the rebuild.  When it is
  // already missing, the freshen finds so itself and says so: the line is
  // only for damage that it would not have seen.
  const std::string data_file = db_file(kUsersDataFile);
  const dos::Presence there =
      users_damaged ? dos::look_for_file(data_file.c_str()) : dos::Presence::kNone;
  if (there == dos::Presence::kUntold) {  // the line on the error stream says why
    dos::outf(
        "\nThe Vellora database could not be checked (%s cannot be found); nothing was "
        "changed.\n",
        kUsersDataFile);
    return fail_run(kExitFailed,
                    std::string("the Vellora database could not be checked (") + kUsersDataFile +
                        " cannot be found); nothing was changed",
                    true);
  }
  if (there == dos::Presence::kFile) {
    dos::out("\nThe Vellora Users Database is damaged; it is rebuilt from the BBS Users File.\n");
    dos::delete_file(data_file.c_str());
  }
  return kExitDone;
}

}  // namespace app
