// The problems that `vlcdb check` finds: one line each on the report's
// stream, naming the file, the place in it and what is wrong, and their
// count for the summary.
#pragma once

#include <cstdio>
#include <string>

namespace tools::check {

class Report {
 public:
  // A null stream only counts.
  explicit Report(std::FILE* out) : out_(out) {}
  // "FILE: WHERE: WHAT"
  void problem(const std::string& file, const std::string& where,
               const std::string& what);
  int count() const { return count_; }

 private:
  std::FILE* out_;
  int count_ = 0;
};

// printf into a std::string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tools::check
