// The program's run from banner to exit status.
#pragma once

namespace app {

constexpr const char* kVersion = "1.1";
constexpr const char* kHostName = "PCBoard 14.5a";

// Exit status 0, 4 or 8 (or the status of a refused run).
int run(int argc, char** argv);

}  // namespace app
