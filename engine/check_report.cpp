/*
 * Counts problems, keeps each file's name once and writes or holds the lines, so that reports
 * filled side by side can be handed on to one stream in a chosen order.
 */
#include "engine/check_report.h"

#include <algorithm>
#include <cstdarg>

namespace engine::check {

namespace {

void name_once(std::vector<std::string>& files, const std::string& file) {
  if (std::find(files.begin(), files.end(), file) == files.end()) files.push_back(file);
}

}  // namespace

Report Report::held_for(const Report& target) {
  Report r(nullptr);
  r.held_ = true;
  // A held target that keeps its own lines counts as one that writes, so held reports can be
  // nested.
  r.hold_lines_ = target.out_ != nullptr || (target.held_ && target.hold_lines_);
  return r;
}

void Report::problem(const std::string& file, const std::string& where, const std::string& what) {
  ++count_;
  name_once(files_, file);
  if (hold_lines_) lines_.push_back(Line{file, where, what});
  if (out_ == nullptr) return;
  std::fprintf(out_, "%s: %s: %s\n", file.c_str(), where.c_str(), what.c_str());
}

void Report::pass_to(Report& target) const {
  if (hold_lines_) {
    // problem() counts and names the file itself, so neither is added separately here.
    for (const Line& l : lines_) target.problem(l.file, l.where, l.what);
    return;
  }
  // Nothing is written: the count and the files in their order are all.
  target.count_ += count_;
  for (const std::string& file : files_) name_once(target.files_, file);
}

std::string format(const char* fmt, ...) {
  char text[512];
  va_list args;
  va_start(args, fmt);
  // Longer text is cut to 511 characters.
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  return text;
}

}  // namespace engine::check
