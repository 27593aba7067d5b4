/*
 * Turns the command line into an Options value and supplies the help text. Parsing is one pass
 * from left to right that stops at the first bad argument with a message for the caller to show;
 * it prints nothing and acts on no option itself. Words that are not options are gathered in order
 * as nodes, without a check of their number or form. The help text is fixed but for the version
 * and host name, so a change to an option or an exit status has to be made there too.
 */
#include "app/options.h"

#include <strings.h>

#include <cstring>

#include "app/driver.h"

namespace app {

namespace {

// Whole words in exact case: "--dry" or "-nV" matches nothing and ends as an unknown option.
bool is(const char* arg, const char* word) { return std::strcmp(arg, word) == 0; }

// The word help in any letter case: the usage, as --help gives it.
bool is_help_word(const char* arg) { return strcasecmp(arg, "help") == 0; }

}  // namespace

// On false, options holds what was read before the bad argument, so only error is of use; on true,
// error is left as it came in.
bool parse_options(int argc, char** argv, Options& options, std::string& error) {
  options = Options{};
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    // Tested before the node branch, which would otherwise take "help" as a node. After "--" the
    // word is a node again, and straight after "--log" it is the log's file name, since that
    // branch consumes it.
    if (!options_ended && is_help_word(arg)) {
      options.help = true;
      // The scan goes on after a request for help, so "help --bogus" still fails as a usage error.
      continue;
    }
    // An empty argument has NUL as its first character, so it counts as a node; a lone "-" goes on
    // to the option tests and is refused there.
    if (options_ended || arg[0] != '-') {
      options.nodes.push_back(arg);
      continue;
    }
    if (is(arg, "--")) {
      // Only the first "--" is dropped: "-- -5 --" gives the nodes "-5" and "--".
      options_ended = true;
    } else if (is(arg, "--help") || is(arg, "-h")) {
      options.help = true;
    } else if (is(arg, "--version") || is(arg, "-V")) {
      options.version = true;
    } else if (is(arg, "--dry-run") || is(arg, "-n")) {
      options.dry_run = true;
    } else if (is(arg, "--rebuild-users")) {
      options.rebuild_users = true;
    } else if (is(arg, "--held-dir-empty")) {
      options.held_dir_empty = true;
    } else if (is(arg, "--log") || std::strncmp(arg, "--log=", 6) == 0) {
      // Index 5 is the "=" of "--log=FILE" or the NUL that ends a plain "--log", so the read stays
      // inside the string. The plain form takes the next argument and moves i past it, so that it
      // is not read again as a node; as the last argument it yields nullptr.
      const char* file = arg[5] == '=' ? arg + 6 : (i + 1 < argc ? argv[++i] : nullptr);
      // Catches "--log" at the end of the line, "--log=" with nothing after it, and an empty
      // argument after "--log".
      if (file == nullptr || file[0] == '\0') {
        error = "option '--log' needs a file name";
        return false;
      }
      // An option word after --log is a forgotten file name; a file whose
      // name begins with "-" is given as --log=FILE or --log ./FILE.
      if (arg[5] != '=' && file[0] == '-') {
        error = std::string("option '--log' needs a file name, not '") + file +
                "' (give --log=FILE for a name beginning with '-')";
        return false;
      }
      // A repeated option replaces the earlier name: "--log A --log=B" leaves B.
      options.log = file;
    } else {
      error = std::string("unknown option '") + arg + "'";
      return false;
    }
  }
  return true;
}

std::string usage_text() {
  std::string text = "VLRESYNC version ";
  text += kVersion;
  text += ": Vellora User Database Rebuilder for ";
  text += kHostName;
  // The exit statuses listed here are those of app/exit_status.h. The two signal values are worked
  // out from kExitSignalBase: 128 + 2 for SIGINT is 130, 128 + 15 for SIGTERM is 143.
  text +=
      "\n"
      "\n"
      "Usage: vlresync NODE\n"
      "       vlresync [-n] [--log FILE] [--rebuild-users] [--held-dir-empty] NODE\n"
      "\n"
      "Run from the directory that holds the Vellora control database\n"
      "(VL01CDB.DBD).  NODE is the BBS node number; its first character names\n"
      "the node's message file VMESSAGE.<node>.  Without it node 0 is used.\n"
      "\n"
      "Options:\n"
      "  -n, --dry-run      do the whole run on a private copy of the database;\n"
      "                     print its console and a summary of what it would\n"
      "                     delete and which notices it would write; change\n"
      "                     nothing on the board\n"
      "  --log FILE         append every console line to FILE with a time stamp,\n"
      "                     with a start line, a summary and an end line\n"
      "  --rebuild-users    rebuild the users table from the USERS file, even\n"
      "                     from one that holds no user\n"
      "  --held-dir-empty   the held-files directory really is empty: its held\n"
      "                     files that have not expired are deleted as missing\n"
      "  -h, --help         print this text\n"
      "  -V, --version      print the version\n"
      "  --                 end of options (a NODE beginning with '-' follows)\n"
      "\n"
      "Exit status (the highest that applies):\n"
      "  0   the run completed (also when no update was necessary, or when\n"
      "      another task held the database, which kept the checks out)\n"
      "  2   usage error: an unknown option or a bad option argument; nothing\n"
      "      was opened\n"
      "  4   the users table could not be brought up to date (the BBS USERS file\n"
      "      did not open or could not be read, the database did not open\n"
      "      exclusively, or the database engine failed while the users table\n"
      "      was rebuilt or freshened; the table was then left as it was), a\n"
      "      global setting record (2 or 4) is missing or unusable, the held-files\n"
      "      directory could not be reached or is empty while held files should\n"
      "      be in it (the run still did its other work), the USERS file holds\n"
      "      no user while the users table does (nothing was changed), a\n"
      "      damaged or unreadable table was found before the validation passes\n"
      "      (nothing was changed), or a held file could not be deleted from\n"
      "      disk (the next run tries again)\n"
      "  8   the database could not be opened: another task held it for 15\n"
      "      attempts, or it is not there or may not be opened (no wait), or\n"
      "      another run holds the run lock VL01CDB.LCK, or the exclusive open\n"
      "      for the checks failed otherwise than by another task's hold\n"
      "  12  the database engine failed during the validation passes, the\n"
      "      sweep or the final close; the database was rolled back to its\n"
      "      last commit (or a committed journal could not be removed: the\n"
      "      next run removes it)\n"
      "  16  output could not be written (standard output or error, the\n"
      "      message file, the log)\n"
      "  130, 143  stopped by SIGINT or SIGTERM (128 and the signal's number);\n"
      "      the database is as it was at its last commit\n"
      "\n"
      "Drive letters in the paths of the database's settings map to host\n"
      "directories through the environment: VLRESYNC_DRIVE_X=<directory> for\n"
      "drive X: (for example VLRESYNC_DRIVE_D=/srv/bbs for D:\\HELD).  A path\n"
      "rooted without a drive (\\HELD) is the host path from /.\n";
  return text;
}

}  // namespace app
