// The problems that `vlcdb check` finds: one line each on the report's
// stream, naming the file, the place in it and what is wrong, and their
// count for the summary.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace engine::check {

class Report {
 public:
  // A null stream only counts.
  explicit Report(std::FILE* out) : out_(out) {}
  // "FILE: WHERE: WHAT"
  void problem(const std::string& file, const std::string& where, const std::string& what);
  int count() const { return count_; }
  // The files named by the problems, each once, in the order first named.
  const std::vector<std::string>& files() const { return files_; }

 private:
  std::FILE* out_;
  int count_ = 0;
  std::vector<std::string> files_;
};

// printf into a std::string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace engine::check
