// The power-loss environment: a table of names (what each names now and
// after a loss) over a table of files (their content at the last sync).
#include "tests/doubles/power_loss_env.h"

#include <sys/stat.h>

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace doubles {

namespace fs = std::filesystem;

namespace {

// The file calls overridden here are counted and passed on until the cut, while the class keeps
// its own tables of what a disk would hold. track() has to see a path before the wrapped call
// changes it, and opened() ties the new handle to a numbered file. A sync, or the close of a
// written handle, copies that file's present content and time into its entry. Creating and
// deleting change only what a name holds now, unless names are durable at once, and a directory
// sync settles the rest. restore() rewrites the real files from these tables.
std::optional<std::string> read_whole(const std::string& host) {
  std::error_code ec;
  if (!fs::is_regular_file(host, ec)) return std::nullopt;
  std::ifstream in(host, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::optional<dos::FileTime> time_of(const std::string& host) {
  struct stat st;
  if (::stat(host.c_str(), &st) != 0) return std::nullopt;
  return dos::FileTime{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                       static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
}

}  // namespace

bool PowerLossEnv::dead() {
  ++calls_;
  // Nothing sets lost_ back, so all later calls fail too. After 4 calls, cut_at(1) has stored 5,
  // and the 5th call is the first to fail.
  if (!lost_ && cut_at_ != 0 && calls_ >= cut_at_) lost_ = true;
  if (lost_) dos::set_last_error(dos::kErrGeneralFailure);
  return lost_;
}

std::string PowerLossEnv::track(const char* dos_path) {
  std::string host;
  if (!dos::host_path(dos_path, host)) return std::string();
  std::error_code ec;
  fs::path abs = fs::absolute(host, ec);
  if (ec) return std::string();
  // One spelling per file: "a/../b" and "b" must share an entry, or a sync through one would miss
  // changes made through the other.
  host = abs.lexically_normal().string();
  // Only the first touch reads the disk. Reading again later would take content that was never
  // synced for durable.
  if (names_by_path_.count(host) == 0) {
    Name n;
    if (std::optional<std::string> content = read_whole(host)) {
      files_.push_back(File{std::move(content), time_of(host)});
      n.now = n.durable = int(files_.size()) - 1;
    }
    // A path with no regular file behind it is entered too, holding no file now or after a loss,
    // so that restore() removes what the run creates there.
    names_by_path_[host] = n;
  }
  return host;
}

dos::Handle PowerLossEnv::opened(const std::string& host, dos::Handle h, bool creates) {
  if (h == dos::kNoHandle || host.empty()) return h;
  Name& n = names_by_path_[host];
  // A create over an existing file keeps its number, so a loss before the next sync brings back
  // the content of the last one.
  if (n.now == kNone && creates) {
    files_.push_back(File{});
    n.now = int(files_.size()) - 1;
    if (names_ == Names::AtOnce) n.durable = n.now;
  }
  opens_[h] = Open{n.now, false};
  return h;
}

void PowerLossEnv::synced(int file) {
  if (file == kNone) return;
  // The content is read through the name the file has now. A file deleted while still open has
  // none, and keeps what its earlier sync recorded.
  for (const auto& [host, n] : names_by_path_)
    if (n.now == file) {
      if (std::optional<std::string> content = read_whole(host)) {
        files_[file].synced = content;
        files_[file].time = time_of(host);
      }
      return;
    }
}

dos::Handle PowerLossEnv::open_shared(const char* p, int access, unsigned share) {
  if (dead()) return dos::kNoHandle;
  std::string host = track(p);
  return opened(host, EnvWrapper::open_shared(p, access, share), false);
}

dos::Handle PowerLossEnv::open_file(const char* p, int access) {
  if (dead()) return dos::kNoHandle;
  std::string host = track(p);
  return opened(host, EnvWrapper::open_file(p, access), false);
}

dos::Handle PowerLossEnv::create_file(const char* p) {
  if (dead()) return dos::kNoHandle;
  std::string host = track(p);
  return opened(host, EnvWrapper::create_file(p), true);
}

dos::Handle PowerLossEnv::create_new_file(const char* p) {
  if (dead()) return dos::kNoHandle;
  std::string host = track(p);
  return opened(host, EnvWrapper::create_new_file(p), true);
}

dos::Handle PowerLossEnv::open_append(const char* p) {
  if (dead()) return dos::kNoHandle;
  std::string host = track(p);
  return opened(host, EnvWrapper::open_append(p), true);
}

long PowerLossEnv::read_file(dos::Handle h, void* b, std::size_t n) {
  return dead() ? -1 : EnvWrapper::read_file(h, b, n);
}

long PowerLossEnv::write_file(dos::Handle h, const void* b, std::size_t n) {
  if (dead()) return -1;
  long moved = EnvWrapper::write_file(h, b, n);
  // A write that fails or moves nothing leaves the handle unmarked, and its close then syncs
  // nothing.
  if (moved > 0) {
    auto it = opens_.find(h);
    if (it != opens_.end()) it->second.written = true;
  }
  return moved;
}

long PowerLossEnv::seek_file(dos::Handle h, std::uint32_t offset, dos::SeekFrom from) {
  return dead() ? -1 : EnvWrapper::seek_file(h, offset, from);
}

bool PowerLossEnv::map_reads(dos::Handle h, std::uint32_t limit) {
  return dead() ? false : EnvWrapper::map_reads(h, limit);
}

int PowerLossEnv::truncate_file(dos::Handle h, std::uint32_t length) {
  if (dead()) return -1;
  int rc = EnvWrapper::truncate_file(h, length);
  auto it = opens_.find(h);
  if (rc == 0 && it != opens_.end()) it->second.written = true;
  return rc;
}

int PowerLossEnv::sync_file(dos::Handle h) {
  if (dead()) return -1;
  int rc = EnvWrapper::sync_file(h);
  auto it = opens_.find(h);
  if (rc == 0 && it != opens_.end()) {
    synced(it->second.file);
    it->second.written = false;
  }
  return rc;
}

// dead() is asked first, so each close is counted, and a close that is itself the cut records
// nothing.
void PowerLossEnv::close_file(dos::Handle h) {
  auto it = opens_.find(h);
  // The close of a written handle syncs it, unless the power went first;
  // the handle is let go either way, so that its lock goes with it.
  if (!dead() && it != opens_.end() && it->second.written) synced(it->second.file);
  if (it != opens_.end()) opens_.erase(it);
  EnvWrapper::close_file(h);
}

int PowerLossEnv::delete_file(const char* p) {
  if (dead()) return -1;
  std::string host = track(p);
  int rc = EnvWrapper::delete_file(p);
  if (rc == 0 && !host.empty()) {
    Name& n = names_by_path_[host];
    // The entry in files_ stays, because durable may point to it until the directory is synced.
    n.now = kNone;
    if (names_ == Names::AtOnce) n.durable = kNone;
  }
  return rc;
}

int PowerLossEnv::sync_directory(const char* p) {
  if (dead()) return -1;
  int rc = EnvWrapper::sync_directory(p);
  std::string host;
  if (rc != 0 || !dos::host_path(p, host)) return rc;
  std::error_code ec;
  fs::path dir = fs::absolute(host, ec).lexically_normal();
  if (ec) return rc;
  if (!dir.has_filename()) dir = dir.parent_path();  // "/a/b/" names b
  // Settles creations and deletions alike, for names directly in this directory: syncing /b
  // settles /b/X but not /b/c/X.
  for (auto& [path, n] : names_by_path_)
    if (fs::path(path).parent_path() == dir) n.durable = n.now;
  return rc;
}

int PowerLossEnv::file_modified(dos::Handle h, dos::FileTime& t) {
  return dead() ? -1 : EnvWrapper::file_modified(h, t);
}

int PowerLossEnv::set_file_modified(dos::Handle h, const dos::FileTime& t) {
  if (dead()) return -1;
  int rc = EnvWrapper::set_file_modified(h, t);
  auto it = opens_.find(h);
  if (rc == 0 && it != opens_.end()) it->second.written = true;
  return rc;
}

bool PowerLossEnv::find_first(const char* p) { return dead() ? false : EnvWrapper::find_first(p); }

int PowerLossEnv::file_date_time(dos::Handle h, std::uint16_t& d, std::uint16_t& t) {
  return dead() ? -1 : EnvWrapper::file_date_time(h, d, t);
}

int PowerLossEnv::lock_file(const char* p, bool create) {
  return dead() ? -1 : EnvWrapper::lock_file(p, create);
}

bool PowerLossEnv::apply_file_attributes(const char* p, const dos::FileAttributes& a) {
  return dead() ? false : EnvWrapper::apply_file_attributes(p, a);
}

bool PowerLossEnv::copy_file(const char* p, const std::string& host_target) {
  return dead() ? false : EnvWrapper::copy_file(p, host_target);
}

void PowerLossEnv::restore() {
  if (!lost_) return;
  for (const auto& [host, n] : names_by_path_) {
    std::error_code ec;
    if (n.durable == kNone) {
      // A tracked path may be a directory or may not exist; only a regular file is removed.
      if (fs::is_regular_file(host, ec)) fs::remove(host, ec);
      continue;
    }
    const File& file = files_[n.durable];
    // No recorded sync means that the name lasted but the data did not, so the file comes back
    // empty.
    std::string content = file.synced ? *file.synced : std::string();
    // The present length counts only while the name still holds the same file. Synced at 6 bytes
    // and now 10 long, it comes back as those 6 bytes and 4 NULs.
    if (grown_lengths_ && n.now == n.durable) {
      const auto now = fs::file_size(host, ec);
      if (!ec && now > content.size()) content.resize(now, '\0');
    }
    {
      // The inner block closes the stream before the time is set; a flush after that would change
      // the modification time again.
      std::ofstream out(host, std::ios::binary | std::ios::trunc);
      out.write(content.data(), std::streamsize(content.size()));
    }
    if (file.time) {
      struct timespec times[2] = {};
      times[0].tv_nsec = UTIME_OMIT;
      times[1].tv_sec = static_cast<std::time_t>(file.time->seconds);
      times[1].tv_nsec = static_cast<long>(file.time->nanoseconds);
      ::utimensat(AT_FDCWD, host.c_str(), times, 0);
    }
  }
}

}  // namespace doubles
