// SIGINT and SIGTERM during a run: the signal is only noted, and the run
// stops at its next safe point (between two open attempts, between two
// records of the users update, between two passes, between two held
// files), with what it had not committed undone.  A second signal of the
// same kind ends the program at once, as the signal's default does.
#pragma once

namespace app {

// Installs the handlers for SIGINT and SIGTERM.
void catch_interrupts();
// 0, or the number of the first signal caught.
int interrupted();
// "SIGINT", "SIGTERM".
const char* signal_name(int signal);

}  // namespace app
