// The sweep of held files that expired, vanished from disk or have no
// recipient left.
#pragma once

namespace app {

void sweep_held_files();

}  // namespace app
