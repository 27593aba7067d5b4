// The platform tests' fixture: each test in a fresh host directory made the
// current one, the fault seam and the last DOS error cleared; host file
// helpers and a forked child whose result is its exit status.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/dos.h"
#include "tests/doubles/fault_seam.h"

namespace testing_support {

inline void write_host(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
}

inline std::string read_host(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Runs fn in a forked child; its result (a small number) is the exit status.
inline int in_child(const std::function<int()>& fn) {
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(fn() & 0xff);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vlplatform.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    dos::fault::reset();
    dos::set_last_error(0);
  }
  void TearDown() override {
    dos::fault::reset();
    ::unsetenv("VLRESYNC_DRIVE_C");
    ::unsetenv("VLRESYNC_DRIVE_D");
    std::filesystem::current_path(old_cwd_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // A host path under the test directory.
  std::string at(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
  std::filesystem::path old_cwd_;
};

}  // namespace testing_support
