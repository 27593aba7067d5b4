// An environment that keeps every file call inside one directory: a path
// that resolves outside it is refused (DOS error 5) or, when the target is
// one that must never leave the directory, ends the run with a report so
// that the fuzzer keeps the input.
#pragma once

#include <string>

#include "platform/env.h"

namespace fuzzing {

class JailEnv : public dos::EnvWrapper {
 public:
  enum class Escape { Refuse, Abort };
  JailEnv(dos::Env& target, std::string root, Escape escape)
      : EnvWrapper(target), root_(std::move(root)), escape_(escape) {}

  dos::Handle open_shared(const char* p, int access, unsigned share) override;
  dos::Handle open_file(const char* p, int access) override;
  dos::Handle create_file(const char* p) override;
  dos::Handle open_append(const char* p) override;
  int delete_file(const char* p) override;
  int sync_directory(const char* p) override;

 private:
  // True when the path stays inside the root; otherwise refused or fatal.
  bool inside(const char* dos_path, const char* call);

  std::string root_;  // absolute, normal, without a trailing "/"
  Escape escape_;
};

}  // namespace fuzzing
