// The content of the sample board that `vlcdb sample` writes: a few dozen
// users, a users table a little behind the USERS file, held files and
// groups with something for every kind of line the program prints.  Dates
// are relative to the day it is made, so that expiry works whenever it is
// run.
#pragma once

#include <ctime>

#include "tools/sample_board.h"

namespace tools {

Board sample_content(std::time_t now);

}  // namespace tools
