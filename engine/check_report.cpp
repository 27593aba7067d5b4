/*
 * Collects problems and formats their text; the count and the file list are updated before the
 * stream is tested, so a null stream still fills both.
 */
#include "engine/check_report.h"

#include <algorithm>
#include <cstdarg>

namespace engine::check {

void Report::problem(const std::string& file, const std::string& where, const std::string& what) {
  ++count_;
  if (std::find(files_.begin(), files_.end(), file) == files_.end()) files_.push_back(file);
  if (out_ == nullptr) return;
  std::fprintf(out_, "%s: %s: %s\n", file.c_str(), where.c_str(), what.c_str());
}

std::string format(const char* fmt, ...) {
  // Longer text is cut to 511 characters plus the terminator.
  char text[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  return text;
}

}  // namespace engine::check
