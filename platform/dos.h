// DOS file, clock and console services on POSIX.
//
// Everything the engine and the program need of the operating system goes
// through this header, and each call goes on to the installed environment
// (platform/env.h), the POSIX one unless a test installs another: DOS paths (drive letters,
// backslashes, case-blind names), opens with DOS sharing modes realised as open-file-description
// locks, the DOS error code of the last failing call, file time stamps as DOS
// date and time words, the system clock, the text append of the message file
// and the console.  Nothing here knows records, keys or users.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace dos {

// A DOS file handle.  0 is never a valid handle ("no handle").
using Handle = int;
constexpr Handle kNoHandle = 0;

// Access codes of the DOS open call.
constexpr int kReadOnly = 0;
constexpr int kReadWrite = 2;

// DOS sharing modes (bits 4 to 6 of the open mode).
constexpr unsigned kShareCompat = 0x00;
constexpr unsigned kShareDenyReadWrite = 0x10;
constexpr unsigned kShareDenyWrite = 0x20;
constexpr unsigned kShareDenyRead = 0x30;
constexpr unsigned kShareDenyNone = 0x40;
// The bits of an open mode that carry the sharing mode; the open ignores
// the others, but for kOwnFile.
constexpr unsigned kShareModeBits = 0x70;
// A bit of this layer's own beside the sharing mode of open_shared: the
// file is one of the board's own that the program writes (the journal),
// opened only where it stands, never through a symbolic link (error 5).
constexpr unsigned kOwnFile = 0x100;

// DOS error codes that the program explains.
constexpr int kErrInvalidFunction = 1;
constexpr int kErrFileNotFound = 2;
constexpr int kErrPathNotFound = 3;
constexpr int kErrTooManyOpenFiles = 4;
constexpr int kErrAccessDenied = 5;
constexpr int kErrBadHandle = 6;
constexpr int kErrNoMemory = 8;
constexpr int kErrInvalidData = 13;
constexpr int kErrInvalidDrive = 15;
constexpr int kErrNoMoreFiles = 18;
constexpr int kErrWriteFault = 29;
constexpr int kErrReadFault = 30;
constexpr int kErrGeneralFailure = 31;
constexpr int kErrSharingViolation = 32;
constexpr int kErrLockViolation = 33;
constexpr int kErrSharingBufferExceeded = 36;
constexpr int kErrDiskFull = 39;
constexpr int kErrFileExists = 80;

// The code of the last failing call, one process-wide value.  Calls that
// succeed leave it alone, as DOS does.
int last_error();
void set_last_error(int code);

// errno value -> DOS error code.
int dos_error_from_errno(int err);

// ---------------------------------------------------------------------------
// Paths.
//
// A DOS path uses "\" or "/" between components.  "X:" at its start names a
// drive, which maps to the host directory given by the environment variable
// VLRESYNC_DRIVE_X (letter in upper case); a drive without a mapping fails
// with error 15 (invalid drive).  A path rooted without a drive ("\HELD") is
// the host path from "/" ("/HELD"), so that a board may name host directories
// directly.  Any other path is relative to the current directory.  A ".."
// that would climb above the drive or the root fails with error 3 (path not
// found), as in a DOS root directory, so that a mapped drive never reaches
// outside its host directory.  Each component that does not exist with its
// exact name is looked up in its directory without regard to ASCII letter
// case (several matches: the lowest in byte order).  The dot of an empty extension is dropped, as
// DOS drops it
// ("VMESSAGE." is VMESSAGE).
//
// host_path gives the host path a DOS path names, or false (with the error
// code set) when a drive is unmapped or a ".." climbs above the root.  The last component of a file
// that does not exist yet is upper-cased, as DOS stores names.
bool host_path(const char* dos_path, std::string& out);

// ---------------------------------------------------------------------------
// Files.  Every failing call sets the last error code and returns kNoHandle
// or -1.

// Open an existing file with a DOS sharing mode.  Deny-none, compatibility and
// deny-write take a shared lock on the whole file; deny-read-write and
// deny-read an exclusive one.  A conflicting lock held through another open
// (in any process) fails the open with error 32.
Handle open_shared(const char* dos_path, int access, unsigned share);

// Open an existing file without a sharing mode (data and key files).  Takes
// a shared lock, so that the file cannot be deleted or opened exclusively
// while it is open.  An open for writing does not follow a symbolic link
// (error 5): the files the program writes are opened where they stand.
Handle open_file(const char* dos_path, int access);

// Open a file for appending, creating it when missing: every write goes to
// its end (the message files, which other programs append to as well).  A
// symbolic link to an existing regular file is followed (a sysop may keep
// the file elsewhere); a link to nothing is refused (error 2), never
// followed to create a file at its end.
Handle open_append(const char* dos_path);

// Create a file (truncating an existing one) for reading and writing; a new
// file gets mode 0666 less the umask and an upper-cased name, an existing
// one keeps its mode.  Takes the same shared lock as open_file.  A symbolic
// link in its place is refused (error 5), whether or not it leads anywhere.
Handle create_file(const char* dos_path);

// Create a new file for reading and writing, as create_file does, only when
// nothing at all stands under its name: an existing file, a directory or a
// link (even one that leads nowhere) fails it with 80 (file exists), and
// nothing is changed.  For files whose creation must never cut one that
// exists (the tables).
Handle create_new_file(const char* dos_path);

// Number of bytes moved, or -1 on failure.
long read_file(Handle h, void* buffer, std::size_t count);
// A read of count bytes at offset that moves no file position and is no
// DOS call of the program's: the failing environment neither counts nor
// fails it.
// For looking at a file's bytes beside the program's own sequence of calls
// (the engine's key index).  Bytes moved, or -1.
long peek_file(Handle h, std::uint32_t offset, void* buffer, std::size_t count);
long write_file(Handle h, const void* buffer, std::size_t count);

// Serve the reads of the first `limit` bytes of an open file from a view of
// the system's file cache (a shared read-only mapping) rather than with a
// system call each.  What a read moves and returns stays the same.  Meant
// for files that nobody else changes while they are open, and that are
// read many times over, as the key files are.  False, nothing changed,
// when the system cannot map the file.
bool map_reads(Handle h, std::uint32_t limit);

enum class SeekFrom { Start, End };
// New position, or -1 on failure.
long seek_file(Handle h, std::uint32_t offset, SeekFrom from = SeekFrom::Start);

// The open file cut (or grown with zeros) to length bytes; counts as a
// write of the handle.  0 or -1.
int truncate_file(Handle h, std::uint32_t length);

// What was written through the handle reaches the disk before it returns,
// with the file's length and modification time (a time set with
// set_file_modified too).  0 or -1.
int sync_file(Handle h);

// sync_file for each of count handles, in their order as far as anything
// can tell: the number synced before the first that fails (count when none
// does), whose error is then the last error.  For several files that must
// all reach the disk at one point, which may be synced side by side (the
// disk then takes them in fewer flushes); a file after a failing one may
// have been synced too, which changes nothing of what the caller is told.
std::size_t sync_files(const Handle* handles, std::size_t count);

// Closing releases the lock; a handle that was written to since its last
// sync is synced to disk first.  Failures are ignored.
void close_file(Handle h);

// Delete a file.  Fails (error 32) while the file is held open through this
// layer by any process, error 2 when it does not exist, 5 for a directory or
// a file that may not be opened for writing (DOS's read-only).  0 or -1.
int delete_file(const char* dos_path);

// delete_file for each of count paths, in their order as far as anything
// can tell: the same files go, errors[i] gets 0 or the error code of the
// failing deletion of dos_paths[i], and the last error is left by the last
// one that failed.  For many files in one go, which may be deleted side by
// side.
void delete_files(const char* const* dos_paths, std::size_t count, int* errors);

// The names created and deleted in the directory that dos_path names ("."
// for the current one) reach the disk before it returns: a new file
// survives a power loss only once its data and its directory are synced.
// 0 or -1.
int sync_directory(const char* dos_path);

// Find first with attribute mask hidden + system: true when the path names a
// file (normal, read-only, archive, hidden or system); directories are not
// found.  No wildcards.  Not found sets 18 (no more files), or 3 when the
// directory is missing.  Any other code means that the search itself failed
// (an input/output error, a directory that cannot be read): it tells
// nothing of the file, which may well be there.
bool find_first(const char* dos_path);

// What find_first tells of a path, absence told apart from failure.
enum class Presence {
  kFile,    // a file stands there
  kNone,    // no file: the name (or its directory) is absent, or names no file
  kUntold,  // the search failed: the error code is set, and a line on the
            // error stream has named the path and the reason
};
Presence look_for_file(const char* dos_path);
// Whether a DOS error code that find_first left means "no file there".
bool is_absence(int code);

// A line on the error stream for a file call that failed for another
// reason than absence: the program's name, what was being done, the host
// path and the reason ("vlresync: cannot look for /srv/b/VL010000.KEY:
// input/output error").  The last error is left as it was.
void report_file_error(const char* doing, const char* dos_path, int code);

// DOS date word (bits 9-15 year - 1980, 5-8 month, 0-4 day) and time word
// (bits 11-15 hour, 5-10 minute, 0-4 seconds / 2) of the last write, in local
// time.  0 or -1.
int file_date_time(Handle h, std::uint16_t& date, std::uint16_t& time);

// A file's time of last modification, to the nanosecond where the file
// system keeps it.
struct FileTime {
  std::int64_t seconds = 0;  // since 1970-01-01 00:00 UTC
  std::uint32_t nanoseconds = 0;
};
// The modification time of an open file.  0 or -1.
int file_modified(Handle h, FileTime& time);
// Sets the modification time of a file open for writing; its access time
// stays as it is.  Like a write, the change is durable once the file is
// synced.  0 or -1.
int set_file_modified(Handle h, const FileTime& time);

// ---------------------------------------------------------------------------
// Clock, through the C library's local time.
struct Date {
  int year;   // four digits
  int month;  // 1..12
  int day;    // 1..31
};
struct Time {
  int hour;        // 0..23
  int minute;      // 0..59
  int second;      // 0..59
  int hundredths;  // 0..99
};
Date system_date();
Time system_time();

// Wait the given hundredths of a second on the time-of-day clock, coping
// with midnight.
void wait_hundredths(unsigned hundredths);

// ---------------------------------------------------------------------------
// Text append: the file is opened for appending (created when missing), each
// "\n" written as CR LF, and closed.
class TextAppend {
 public:
  TextAppend() = default;
  ~TextAppend();
  TextAppend(const TextAppend&) = delete;
  TextAppend& operator=(const TextAppend&) = delete;

  bool open(const char* dos_path);  // false with the error code set
  bool write(const char* text, std::size_t length);
  bool write(const std::string& text) { return write(text.data(), text.size()); }
  void close();
  bool is_open() const { return handle_ != kNoHandle; }

 private:
  Handle handle_ = kNoHandle;
};

// ---------------------------------------------------------------------------
// Console.  Standard output is the console; the error stream takes the one
// system-error line.  The two reach their files in the order written, and
// every call is written out before it returns, unless hold_console_output
// was called.
void out(const char* text);
void out(const std::string& text);
void outf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The parts one after another, as one text: what outf gives for a format
// of plain text and "%.*s" fields, without the formatting.
void out_parts(std::initializer_list<std::string_view> parts);
void err(const char* text);
void errf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A console whose reader has gone (a closed pipe) fails the writes
// instead of ending the process in the middle of its work.  Called once at
// the start of a program.
void keep_running_without_reader();

// Whether a console write has failed since the start (stdout full, closed
// or a broken pipe), and the DOS code of the first failure.
bool console_failed(bool error_stream, int& code);
// From now on, while standard output is no terminal, its texts are held
// and written in large writes: when the hold is full, before the error
// stream is written, before a wait, at console_flush or console_failed, and
// when the program ends (see console.cpp).  Called once by a program at its
// start; a terminal keeps every text written at once.
void hold_console_output();
void console_flush();

// Every console text is also handed to the tee while one is installed
// (nullptr removes it): the program's log.
class ConsoleTee {
 public:
  virtual ~ConsoleTee() = default;
  virtual void text(const char* text, std::size_t length, bool error_stream) = 0;
};
void set_console_tee(ConsoleTee* tee);

// ---------------------------------------------------------------------------
// Board administration: what the program needs beyond DOS's own services to
// run safely unattended.

// Whether another open (of any process) holds a lock on the file, asked
// without taking one and through a handle that only reads: 1 held, 0 not,
// -1 when it cannot be told (the error code set; 2 for no such file).
int lock_held(const char* dos_path);

// Plain words for a DOS error code, for lines that name a host path
// ("path not found", "drive has no mapping").
const char* error_reason(int code);

// The absolute host path of a DOS path for a line an operator reads; the
// DOS path itself when it names none (an unmapped drive).
std::string shown_host_path(const char* dos_path);

// The absolute host path a file's DOS path resolves to now: its directory
// with every link, "." and ".." resolved, then the last component as given.
// The same file for any later folder or drive mapping, and a DOS path
// itself (rooted without a drive).  False with the error code set when the
// directory cannot be resolved, or its path holds a backslash.
bool resolved_host_path(const char* dos_path, std::string& out);

// The environment variable that maps the drive of a DOS path
// ("VLRESYNC_DRIVE_D" for "D:\HELD"); empty when the path has no drive.
std::string drive_variable(const char* dos_path);

// True when the DOS path names a directory that can be searched.  host gets
// the host path it resolved to (empty when the drive has no mapping); false
// with the error code set: 15 unmapped drive, 3 missing or not a directory,
// 5 not searchable.
bool directory_reachable(const char* dos_path, std::string& host);

// The mode and group of an existing file, to give to the file that
// replaces it.
struct FileAttributes {
  bool known = false;
  unsigned mode = 0;
  unsigned group = 0;
};
FileAttributes file_attributes(const char* dos_path);
// Gives the file the mode and (when allowed) the group; false when the
// mode could not be set.
bool apply_file_attributes(const char* dos_path, const FileAttributes& a);

// A lock that this program's runs and the database tool take for their whole
// length: an exclusive open-file-description lock on a file that the DOS
// programs never open.  try_lock fails with 32 while another holder has it,
// and with the file's own error when it cannot be opened (or, with
// create false, does not exist: 2).  The lock goes with release or the
// destructor; the file stays.
class RunLock {
 public:
  RunLock() = default;
  ~RunLock();
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;
  bool try_lock(const char* dos_path, bool create);
  // try_lock, retried for about two seconds while another holder has it
  // (error 32 when it still has it then).
  bool lock_waiting(const char* dos_path, bool create);
  void release();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A host file opened for appending by the rule of the message file (see
// open_append): a link to an existing regular file is followed, a link to
// nothing refused, a missing file made in place (mode 0666 less the
// umask); anything but a regular file refused (a FIFO at once).  The
// descriptor, or -1 with errno set.  Not through the environment: for the
// operator's own file beside the board, the run log.
int open_host_append(const char* host_path);

// The names in a DOS directory (files only), in byte order.  False with the
// error code set when it cannot be read.
bool list_directory(const char* dos_dir, std::vector<std::string>& names);
// A read of a directory that fails part of the way fails the whole call:
// a listing is never taken for complete when it is not.
// Every entry of a DOS directory but "." and "..", in the directory's order,
// with what the directory itself tells of its type: a file, something else,
// or not told (a link, or a file system that does not say), which
// find_first on the entry answers.  False with the error code set when the
// directory cannot be read.
struct DirectoryEntry {
  enum class Kind { kFile, kOther, kUntold };
  std::string name;
  Kind kind = Kind::kUntold;
};
bool read_directory(const char* dos_dir, std::vector<DirectoryEntry>& entries);
// A new private directory under the system's temporary directory; its host
// path ends in "/".
bool make_private_directory(std::string& host_dir);
// Copies a regular file to a new file at a host path, keeping its
// modification time.  Fails (80, file exists) when anything stands at the
// host path already: a file, a link (even one to nothing), a FIFO.
bool copy_file(const char* dos_path, const std::string& host_target);
// Removes a directory made by make_private_directory with its files.
void remove_private_directory(const std::string& host_dir);

// Memory [p, p + n), about to be written whole, given its pages in one go
// rather than a fault at a time as each is first touched.  A hint only:
// what the memory holds does not change, and where the system cannot, it
// does nothing.
void prepare_pages(void* p, std::size_t n);

// Memory of n bytes (n > 0) taken straight from the system and given back
// to it whole by release_pages(p, n), rather than kept by the allocator for
// later use: for large buffers that live a short while, so that what comes
// after them does not stack on memory they leave behind.  nullptr when the
// system has none to give.  What it holds at first is unspecified.
void* take_pages(std::size_t n);
void release_pages(void* p, std::size_t n);

}  // namespace dos
