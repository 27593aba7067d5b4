// What check and dump say about the work that an interrupted run left for
// the next vlresync run: one line "pending: ..." for each thing it will do,
// the held files with their host paths.
#pragma once

#include <cstdio>

#include "engine/read_only_view.h"

namespace tools {

void print_pending(const engine::check::PendingWork& pending, std::FILE* to);

}  // namespace tools
