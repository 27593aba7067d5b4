// Data and key files: names, creation with headers, opening on demand, the
// handle pool of at most 12 open files, header transfer, data file growth
// and the commit of written files (db_flush).  It knows nothing of the
// page cache or the slots above it: the pool tells its owner through
// Engine::before_pool_close before it closes a file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/dos.h"

namespace engine {

void open_key_file(int t);
// The key file of t created anew (an existing one truncated), with a fresh
// header and every key empty; open afterwards.  The cache must hold none
// of its pages.
void recreate_key_file(int t);
void open_data_file(int t);
// The data file of t made anew the same way: a fresh header, no slots.
void recreate_data_file(int t);
void read_key_header(int t);
void write_key_header(int t);
void read_data_header(int t);
void write_data_header(int t);
void extend_data_file(int t);

void pool_push(int file);
void pool_touch(int file);
// Closes the least recently used file when the pool is full, after telling
// Engine::before_pool_close (wired at db_open), so that nothing the engine
// holds of the file is lost with its handle.
void pool_make_room();

void commit_files();

// Checked transfers on an open file of the file table: seek to offset (or
// the end), read or write exactly count bytes, else fire the trap.  Writes
// set the file's written flag.
void file_seek(int file, std::uint32_t offset);
void file_seek_end(int file);
void file_read(int file, void* buffer, std::size_t count);
// file_seek to offset, then file_read: the same checks, the same trap, the
// same position left.
void file_read_at(int file, std::uint32_t offset, void* buffer, std::size_t count);
// The bytes at offset asked for ahead of a read of them, when the pager
// holds them; nothing changes, nothing fails.
void file_prefetch(int file, std::uint32_t offset, std::size_t count);
void file_write(int file, const void* buffer, std::size_t count);
// file_read into a buffer that the read replaces: when it fires the trap,
// the bytes that did not come are cleared, as if the buffer had been
// cleared before the read.
void file_read_whole(int file, void* buffer, std::size_t count);
// A read of at most count bytes that does not fire the trap when fewer come:
// the number of bytes moved, 0 when the read failed.
std::size_t file_read_some(int file, void* buffer, std::size_t count);

// Close every open file and empty the pool (db_close).
void close_all_files();

}  // namespace engine
