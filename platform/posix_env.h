// The POSIX environment's services, one function per operation of the
// environment; the default environment hands its calls to them.  Only the
// platform layer includes this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/dos.h"

namespace dos::posix {

Handle open_shared(const char* dos_path, int access, unsigned share);
Handle open_file(const char* dos_path, int access);
Handle create_file(const char* dos_path);
Handle create_new_file(const char* dos_path);
// TextAppend::open takes kNoHandle from this as failure; the CR before each LF is added later, by
// TextAppend::write.
Handle open_append(const char* dos_path);
long read_file(Handle h, void* buffer, std::size_t count);
long peek_file(Handle h, std::uint32_t offset, void* buffer, std::size_t count);
// TextAppend::write counts any result but the full count as failure, so a short write of 300 out
// of 512 bytes stops the append.
long write_file(Handle h, const void* buffer, std::size_t count);
long seek_file(Handle h, std::uint32_t offset, SeekFrom from);
bool map_reads(Handle h, std::uint32_t limit);
int truncate_file(Handle h, std::uint32_t length);
int sync_file(Handle h);
std::size_t sync_files(const Handle* handles, std::size_t count);
void close_file(Handle h);
int delete_file(const char* dos_path);
// Nothing is returned, so the outcome for a path can reach the caller only through errors.
void delete_files(const char* const* dos_paths, std::size_t count, int* errors);
int sync_directory(const char* dos_path);
bool find_first(const char* dos_path);
int file_date_time(Handle h, std::uint16_t& date, std::uint16_t& time);
int file_modified(Handle h, FileTime& time);
int set_file_modified(Handle h, const FileTime& time);
Date system_date();
Time system_time();
void wait_hundredths(unsigned hundredths);

bool directory_reachable(const char* dos_path, std::string& host);
FileAttributes file_attributes(const char* dos_path);
bool apply_file_attributes(const char* dos_path, const FileAttributes& a);
// The result is a plain int for unlock_file, not a Handle for close_file.
int lock_file(const char* dos_path, bool create);
void unlock_file(int lock);
bool list_directory(const char* dos_dir, std::vector<std::string>& names);
bool read_directory(const char* dos_dir, std::vector<DirectoryEntry>& entries);
// host_dir is filled in here and is a host path, as remove_private_directory expects; don't pass
// it where a dos_path is asked for.
bool make_private_directory(std::string& host_dir);
// The two paths are of different kinds: the source is a DOS path, the target a host path.
bool copy_file(const char* dos_path, const std::string& host_target);
void remove_private_directory(const std::string& host_dir);

}  // namespace dos::posix
