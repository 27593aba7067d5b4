// Data and key files: names, creation with headers, opening on demand, the
// handle pool of at most 12 open files, header transfer, data file growth
// and the commit of written files (db_flush).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/dos.h"

namespace engine {

void open_key_file(int t);
void open_data_file(int t);
void read_key_header(int t);
void write_key_header(int t);
void read_data_header(int t);
void write_data_header(int t);
void extend_data_file(int t);

void pool_push(int file);
void pool_touch(int file);
void pool_make_room();

void commit_files();

// The commit point of db_flush and db_close: the changed key pages into
// the pager, then its commit.  False when the transaction had failed or
// the commit did not complete: everything since the last commit is then
// rolled back (roll_back_transaction) and the DOS error of the failure is
// the last error.
bool commit_transaction();
// Drops the cached pages, closes every file, undoes the transaction in the
// files, and forgets headers and currencies, which the files give again.
void roll_back_transaction();

// Checked transfers on an open file of the file table: seek to offset (or
// the end), read or write exactly count bytes, else fire the trap.  Writes
// set the file's written flag.
void file_seek(int file, std::uint32_t offset);
void file_seek_end(int file);
void file_read(int file, void* buffer, std::size_t count);
void file_write(int file, const void* buffer, std::size_t count);
// A read of at most count bytes that does not fire the trap when fewer come:
// the number of bytes moved, 0 when the read failed.
std::size_t file_read_some(int file, void* buffer, std::size_t count);

// Close every open file and empty the pool (db_close).
void close_all_files();

}  // namespace engine
