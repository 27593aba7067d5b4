// The engine's fatal I/O trap: any file operation that fails deep inside a
// handler abandons the whole call, which returns -1: a db_call operation or
// a maintenance entry (maintenance.h) alike.
#pragma once

#include "platform/dos.h"

namespace engine {

// Thrown only by the engine's file layer; caught only in the one runner
// that every entry shares (call_frame.cpp), which counts the failure and
// tells the transaction (transaction.h): a call that had changed something
// fails it, a commit that the trap ended is rolled back.
struct IoTrap {};

[[noreturn]] inline void fail_call() { throw IoTrap{}; }

// The same, leaving a DOS error code of the engine's own: for a file that
// holds what the engine cannot use (13, invalid data) or a request that
// names no open file.
[[noreturn]] inline void fail_with(int dos_code) {
  dos::set_last_error(dos_code);
  fail_call();
}

}  // namespace engine
