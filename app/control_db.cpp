// open_control_db and the sysop's explanation of a failed open: the DOS
// condition behind a file failure, or the meaning of an engine status with
// the advice on recovering a damaged database.
#include "app/control_db.h"

#include <cstdio>

#include "app/exit_status.h"
#include "app/run_settings.h"
#include "app/schema.h"
#include "platform/dos.h"

namespace app {

namespace {

// The outcome of the latest open_control_db, kept because its return value folds every failure
// into kExitFailed. DB_OK is also the value before the first open, so it proves an open database
// only after a call.
DbStatus g_open_status = DB_OK;
int g_open_error = 0;

struct CodeText {
  int code;
  const char* text;
};

// Searched by code, so gaps are harmless: 32 has no row and comes out of system_error_text as
// "errnum = 32".
constexpr CodeText kSystemTexts[] = {
    {0, "no error"},        {1, "invalid function"},    {2, "no entity"},
    {3, "not a directory"}, {4, "too many open files"}, {5, "access error"},
    {6, "bad file handle"}, {7, "memory corrupted"},    {8, "no memory"},
    {9, "invalid address"}, {18, "no more files"},      {80, "file exists"},
    {1000, "too big"},      {1001, "can't execute"},    {1002, "domain error"},
    {1003, "range error"},
};

// A status without a row here is still reported, by its number and the general advice.
constexpr CodeText kStatusLines[] = {
    {DB_INTEGRITY, "DataBase Integrity Error."},
    {DB_BAD_RECORD, "Invalid Record Name."},
    {DB_BAD_FIELD, "Invalid Field Name."},
    {DB_BAD_SET, "Invalid Set."},
    {DB_BAD_KEY, "Invalid Key."},
    {DB_NOT_FOUND, "Record Not Found."},
    {DB_BEST_GUESS, "Best Guess Found."},
    {DB_NO_CURRENCY, "No Database Currency."},
    {DB_NO_NEXT, "Next Record not Found."},
    {DB_NO_PREV, "Previos Record not Found."},
    {DB_NO_OWNER, "Cannot Find Parent Record."},
};

constexpr const char* kAdvice[] = {
    "It's possible that there is a logic-error in Vellora.  More likely,",
    "your VLCDB01.DBD, or any of the VL0100??.??? files have been corrupted.",
    "You may contact the author for assistance, or try restoring VLCBD01.DBD",
    "and deleting all the VL0100??.??? files.  This will destroy the entire",
    "Vellora databases, and you should follow-up with a reconfigure and",
    "deleting all of the files that have been uploaded under Vellora.",
};

constexpr const char* kNotFoundLines[] = {
    "Wherever you have stored this file, you should make that directory",
    "your default directory and run all Vellora programs from there.",
};

constexpr const char* kLockedLines[] = {
    "Vellora performs file sharing using SHARE.EXE.  Some other task",
    "currently has this file locked.  Vellora only locks this file",
    "for the exact period of time required to complete its current",
    "function, and then releases it.  If you wish to try again, it",
    "is likely that the other task has finished its work by now, so",
    "you should succeed on your next attempt.  If this does not ",
    "apply (you are not running Windows or DesqView or something),",
    "then SHARE.EXE has been scrambled. Reboot to recover.",
};

constexpr const char* kShareFullLines[] = {
    "Vellora performs file sharing using SHARE.EXE.  SHARE is already",
    "at its maximum number of files which it can manage.  Wait for",
    "other tasks to finish, or change your CONFIG.SYS file and tell",
    "SHARE to manage at least one additonal lock. Consult your DOS",
    "manual for instructions on how to do this.",
};

// N is deduced from the array, so a line added to a table is printed without a count to update.
template <std::size_t N>
void print_lines(const char* const (&lines)[N]) {
  for (const char* line : lines) dos::outf("%s\n", line);
}

}  // namespace

// The result is either a constant text or the caller's buffer, so it must not be used after that
// buffer is gone. A listed code never touches the buffer, and an unlisted one with no buffer gives
// an empty string. A short buffer cuts the text: code 32 with size 8 gives "errnum " and the NUL.
const char* system_error_text(int code, char* buffer, unsigned size) {
  for (const CodeText& t : kSystemTexts)
    if (t.code == code) return t.text;
  if (buffer == nullptr || size == 0) return "";
  std::snprintf(buffer, size, "errnum = %d", code);
  return buffer;
}

DbStatus last_open_status() { return g_open_status; }
int last_open_error() { return g_open_error; }

// Each failed call prints its diagnostics again, so a caller that retries repeats them. The caller
// tells a busy database from a hopeless one through last_open_status and last_open_error, not
// through the return value.
int open_control_db(unsigned share_mode) {
  const std::string& dir = settings().db_dir;
  // An empty db_dir is passed as null. start_dry_run sets it to the private copy, which makes this
  // same call open the copy instead of the board's database.
  g_open_status = db_open(dir.empty() ? nullptr : dir.c_str(), kDictionaryName, share_mode);
  // Cleared on each call, so a code from an earlier failed attempt does not outlive a later
  // success.
  g_open_error = 0;
  if (g_open_status == DB_OK) {
    if (db_rolled_back())
      dos::out(
          "\nThe Vellora database was rolled back to its last commit: an earlier run "
          "was interrupted.\n");
    return kExitDone;
  }
  // Read before anything else can make a DOS call of its own.
  const int dos_error = dos::last_error();
  // For any other status the DOS code may be left over from an unrelated call, so 0 is recorded.
  g_open_error = g_open_status == DB_IO_ERROR ? dos_error : 0;

  char buffer[80];
  std::snprintf(buffer, sizeof buffer, "Cannot Open Database File: %s\n", kDictionaryName);
  // The engine itself refused the database, so its status is explained and the DOS error is left
  // out.
  if (g_open_status != DB_IO_ERROR) {
    dos::outf("%s\n", buffer);
    report_db_status(g_open_status);
    return kExitFailed;
  }

  // Room for the longest fallback: "errnum = " and an 11-character negative int take 20 characters
  // and the NUL.
  char text[32];
  dos::errf("%s: %s\n", buffer, system_error_text(dos_error, text, sizeof text));
  // The reason goes to the error stream, the longer advice to standard output. The three sharing
  // and lock codes that get advice here are also the ones the driver's open_worth_retrying tries
  // again; a code without a case gets the reason alone.
  switch (dos_error) {
    case dos::kErrFileNotFound:
      print_lines(kNotFoundLines);
      break;
    case dos::kErrSharingViolation:
    case dos::kErrLockViolation:
      print_lines(kLockedLines);
      break;
    case dos::kErrSharingBufferExceeded:
      print_lines(kShareFullLines);
      break;
    default:
      break;
  }
  return kExitFailed;
}

// The number comes first, so a status unknown to the table can still be identified. The advice
// follows whether or not a row matched.
void report_db_status(DbStatus status) {
  dos::outf("Specific DataBase Return-Code is: %d\n", status);
  for (const CodeText& t : kStatusLines) {
    if (t.code == status) {
      dos::outf("%s\n", t.text);
      break;
    }
  }
  print_lines(kAdvice);
}

}  // namespace app
