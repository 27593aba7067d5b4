/*
 * Builds the operator's explanation of a failed DOS path from its drive variable, host path and
 * error code.
 */
#include "app/path_report.h"

#include <cstdlib>

#include "platform/dos.h"

namespace app {

std::string describe_failed_path(const char* dos_path, const std::string& host, int code) {
  const std::string var = dos::drive_variable(dos_path);
  const char* mapped = var.empty() ? nullptr : std::getenv(var.c_str());
  const std::string drive = var.empty() ? std::string() : std::string(1, var.back()) + ":";
  // An empty value counts as unset; past this return, mapped is non-null whenever var is not
  // empty.
  if (!var.empty() && (mapped == nullptr || mapped[0] == '\0'))
    return "drive " + drive + " has no mapping (" + var + " is not set)";
  std::string text = host.empty() ? std::string("no host path") : "host path " + host;
  text += ": ";
  text += dos::error_reason(code);
  if (!var.empty()) text += "; drive " + drive + " maps through " + var + "=" + mapped;
  return text;
}

}  // namespace app
