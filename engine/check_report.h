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
  // A report held for `target`: what it is told is kept (the lines only
  // when the target writes them) until pass_to hands it on.  For passes
  // that run beside each other, each with its own, told in their order.
  static Report held_for(const Report& target);

  // "FILE: WHERE: WHAT"
  void problem(const std::string& file, const std::string& where, const std::string& what);
  int count() const { return count_; }
  // The files named by the problems, each once, in the order first named.
  const std::vector<std::string>& files() const { return files_; }

  // Tells `target` what a held report was told, in its order, as if it
  // had been told directly.
  void pass_to(Report& target) const;

 private:
  struct Line {
    std::string file, where, what;
  };
  std::FILE* out_;
  int count_ = 0;
  std::vector<std::string> files_;
  bool held_ = false;
  bool hold_lines_ = false;
  std::vector<Line> lines_;
};

// printf into a std::string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace engine::check
