// An environment that loses power at the N-th file call: that call and
// every later one fail (DOS error 31, general failure), as if the machine
// stopped there, and restore() then puts every file the run touched back as
// the disk holds it after the loss:
//   - a file keeps the content of its last sync (sync_file, or the close of
//     a handle that wrote); one never synced is empty;
//   - a name created or deleted is durable only once its directory was
//     synced (sync_directory), or at once when the environment is made with
//     Names::AtOnce (a file system that journals its names before it
//     returns); a new file whose name was not durable vanishes, a deleted
//     one whose deletion was not comes back with its last synced content.
// With keep_grown_lengths(), a file that grew since its last sync keeps its
// new length after the loss but not the new data: the bytes beyond what was
// synced read as NULs (a file system that writes a length before the data
// it covers).
// Files that exist when first touched count as synced as they are.  A
// file's modification time is what it was at the same sync: a time set
// (set_file_modified) counts as a write, kept by the next sync of the
// handle (or its close, as for every write here), lost otherwise; so is the
// new time that a write or a cut gives the file.
//
//   doubles::PowerLossEnv power;            // count mode: never cut
//   { dos::ScopedEnv use(power); run(); }   // power.calls(): how many
//   for (long n = 1; n <= total; ++n) {
//     fresh board; doubles::PowerLossEnv cut; cut.cut_at(n);
//     { dos::ScopedEnv use(cut); run(); }  cut.restore();  check the board
//   }
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/env.h"

namespace doubles {

class PowerLossEnv : public dos::EnvWrapper {
 public:
  enum class Names { OnDirectorySync, AtOnce };

  explicit PowerLossEnv(dos::Env& target = dos::current_env(), Names names = Names::OnDirectorySync)
      : EnvWrapper(target), names_(names) {}

  void keep_grown_lengths() { grown_lengths_ = true; }

  // Power goes at the nth file call from now (1 = the next one); 0: never.
  void cut_at(long nth) { cut_at_ = nth < 1 ? 0 : calls_ + nth; }
  // File calls made so far (clock and wait not counted), the lost ones too.
  long calls() const { return calls_; }
  bool lost() const { return lost_; }

  // The files as the disk holds them after the loss; call it once the run
  // has closed its handles.  Nothing happens when the power never went.
  void restore();

  dos::Handle open_shared(const char* p, int access, unsigned share) override;
  dos::Handle open_file(const char* p, int access) override;
  dos::Handle create_file(const char* p) override;
  dos::Handle create_new_file(const char* p) override;
  dos::Handle open_append(const char* p) override;
  long read_file(dos::Handle h, void* b, std::size_t n) override;
  long write_file(dos::Handle h, const void* b, std::size_t n) override;
  long seek_file(dos::Handle h, std::uint32_t offset, dos::SeekFrom from) override;
  bool map_reads(dos::Handle h, std::uint32_t limit) override;
  int truncate_file(dos::Handle h, std::uint32_t length) override;
  int sync_file(dos::Handle h) override;
  void close_file(dos::Handle h) override;
  int delete_file(const char* p) override;
  int sync_directory(const char* p) override;
  bool find_first(const char* p) override;
  int file_date_time(dos::Handle h, std::uint16_t& d, std::uint16_t& t) override;
  int file_modified(dos::Handle h, dos::FileTime& t) override;
  int set_file_modified(dos::Handle h, const dos::FileTime& t) override;
  int lock_file(const char* p, bool create) override;
  bool apply_file_attributes(const char* p, const dos::FileAttributes& a) override;
  bool copy_file(const char* p, const std::string& host_target) override;

 private:
  static constexpr int kNone = -1;
  struct Name {
    int now = kNone;      // file under this name now
    int durable = kNone;  // file under it after a power loss
  };
  struct File {
    std::optional<std::string> synced;  // content at the last sync
    std::optional<dos::FileTime> time;  // modification time at the last sync
  };
  struct Open {
    int file = kNone;
    bool written = false;  // since the last sync
  };

  // Counts the call; true (error set) once the power is gone.
  bool dead();
  // The absolute host path of a DOS path, tracked from now on; empty when
  // the path does not resolve.
  std::string track(const char* dos_path);
  dos::Handle opened(const std::string& host, dos::Handle h, bool creates);
  void synced(int file);

  Names names_;
  bool grown_lengths_ = false;
  long calls_ = 0;
  long cut_at_ = 0;
  bool lost_ = false;
  std::map<std::string, Name> names_by_path_;
  std::vector<File> files_;
  std::map<dos::Handle, Open> opens_;
};

}  // namespace doubles
