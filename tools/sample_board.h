// Whole boards written from a description: the standard dictionary, the
// BBS USERS file of 400-byte records, the control database's contents
// (global records, users table, held files with their recipients, groups
// with their members, members without an owner) stored through the
// engine's public calls, the held files on disk and the time stamps of the
// USERS file and of the users table.  `vlcdb sample` and the tests build
// their boards with it.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace tools {

struct BoardUser {
  std::string name;                      // USERS user_name, at most 25 characters
  unsigned char level = 10;              // 0: not a user for the suite
  std::string level_date = "000101";     // YYMMDD
  std::string activity_date = "000101";  // YYMMDD
  // The users table's record for this user: stored when in_table (and the
  // level is not 0), with table_level in place of the level when > 0.
  bool in_table = true;
  int table_level = -1;
};

struct BoardFile {
  std::string name;           // File: up to 13 bytes, stored as given
  std::string uploader;       // up to 31 bytes each, as stored
  std::uint32_t expires = 0;  // yyyymmdd
  std::string text1, text2;   // up to 61 bytes
  std::vector<std::string> recipients;
  bool on_disk = true;  // written into the held-files directory
  std::string content = "held file\r\n";
};

struct BoardGroup {
  std::string name;
  std::string host;  // empty: no host
  std::vector<std::string> members;
};

struct Board {
  // Global records 2 and 4, as stored.
  std::string held_value = "B:\\HELD";
  std::string users_value = "B:\\BBS\\USERS";
  // Host paths of the held-files directory and of the USERS file, relative
  // to the board's directory (empty held_dir: none is made).
  std::string held_dir = "HELD";
  std::string users_file = "BBS/USERS";

  std::vector<BoardUser> users;
  std::vector<BoardFile> files;
  std::vector<BoardGroup> groups;
  std::vector<std::string> orphan_members;     // C2_GROUPS in no group
  std::vector<std::string> orphan_recipients;  // B2_FILES of no file

  // Modification times set last (0: left as written).
  std::time_t users_mtime = 0;
  std::time_t table_mtime = 0;
};

// Writes the board into dir (made when missing).  False, with a reason,
// when a file could not be written or the engine refused a call.  The
// engine must be closed; it is closed again on return.
bool write_board(const std::string& dir, const Board& board, std::string& error);

// A copy of the board in `from` made in `to` (which must not exist): every
// directory and file, each file with its modification time (the program
// compares the USERS file's time with the users table's).  False, with a
// reason, when something could not be copied.
bool copy_board(const std::string& from, const std::string& to, std::string& error);

// The 400-byte USERS record of a user.
std::string users_record(const BoardUser& user);
// The users table's Name for a user_name, as the program forms it: upper
// case, trailing blanks removed, a NUL, blanks up to byte 30.
void table_name(const std::string& user_name, unsigned char* name31);
// yyyymmdd of six characters YYMMDD (years 1980 to 2079).
std::uint32_t date_number_of(const std::string& yymmdd);

}  // namespace tools
