// An environment that keeps every file call inside one directory.  A call
// that would change a file outside it (a create, an append, an open for
// writing or a deletion of a file that exists, a mode change, a run lock
// that makes its file, a copy to a place outside) ends the run with a
// report, so that the fuzzer keeps the input as a finding.  A call that
// only reads or looks outside is refused (DOS error 5), or ends the run too
// when the target must never look outside (Escape::Abort).  The private
// directories of a dry run, made through this environment, count as inside.
//
// The report goes to the error stream as it was when the program started:
// the fuzzer closes the error stream of the runs it makes.
#pragma once

#include <string>
#include <vector>

#include "platform/env.h"

namespace fuzzing {

class JailEnv : public dos::EnvWrapper {
 public:
  enum class Escape { RefuseReads, Abort };
  JailEnv(dos::Env& target, std::string root, Escape escape)
      : EnvWrapper(target), root_(std::move(root)), escape_(escape) {}

  dos::Handle open_shared(const char* p, int access, unsigned share) override;
  dos::Handle open_file(const char* p, int access) override;
  dos::Handle create_file(const char* p) override;
  dos::Handle create_new_file(const char* p) override;
  dos::Handle open_append(const char* p) override;
  int delete_file(const char* p) override;
  int sync_directory(const char* p) override;
  int lock_file(const char* p, bool create) override;
  dos::FileAttributes file_attributes(const char* p) override;
  bool apply_file_attributes(const char* p, const dos::FileAttributes& a) override;
  bool make_private_directory(std::string& host_dir) override;
  bool copy_file(const char* p, const std::string& host_target) override;
  void remove_private_directory(const std::string& host_dir) override;

 private:
  enum class Call { Looks, Changes, ChangesExisting, ChangesExistingFile };
  // True when the path stays inside the root or a private directory;
  // otherwise refused (false, error 5) or fatal, as the call's kind and the
  // mode say.  ChangesExisting: a change only when the path exists;
  // ChangesExistingFile: only when it exists and is no directory (opening a
  // directory for writing, or deleting it as a file, fails by itself).
  bool inside(const char* dos_path, const char* call, Call kind);
  bool host_inside(const std::string& abs) const;
  [[noreturn]] void escape(const char* call, const char* path, const std::string& abs) const;

  std::string root_;  // absolute, normal, without a trailing "/"
  Escape escape_;
  std::vector<std::string> private_dirs_;  // the same, made by this run
};

}  // namespace fuzzing
