#include "fuzz/support/jail_env.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace fuzzing {

bool JailEnv::inside(const char* dos_path, const char* call) {
  std::string host;
  if (!dos::host_path(dos_path, host)) return true;  // fails by itself
  std::error_code ec;
  const std::string abs = std::filesystem::absolute(host, ec).lexically_normal().string();
  if (!ec && (abs == root_ || abs.compare(0, root_.size() + 1, root_ + "/") == 0)) return true;
  if (escape_ == Escape::Abort) {
    std::fprintf(stderr, "file call %s left the board: %s -> %s\n", call, dos_path, abs.c_str());
    std::abort();
  }
  dos::set_last_error(dos::kErrAccessDenied);
  return false;
}

dos::Handle JailEnv::open_shared(const char* p, int access, unsigned share) {
  return inside(p, "open_shared") ? EnvWrapper::open_shared(p, access, share) : dos::kNoHandle;
}
dos::Handle JailEnv::open_file(const char* p, int access) {
  return inside(p, "open_file") ? EnvWrapper::open_file(p, access) : dos::kNoHandle;
}
dos::Handle JailEnv::create_file(const char* p) {
  return inside(p, "create_file") ? EnvWrapper::create_file(p) : dos::kNoHandle;
}
dos::Handle JailEnv::open_append(const char* p) {
  return inside(p, "open_append") ? EnvWrapper::open_append(p) : dos::kNoHandle;
}
int JailEnv::delete_file(const char* p) {
  return inside(p, "delete_file") ? EnvWrapper::delete_file(p) : -1;
}
int JailEnv::sync_directory(const char* p) {
  return inside(p, "sync_directory") ? EnvWrapper::sync_directory(p) : -1;
}

}  // namespace fuzzing
