// The engine's fatal I/O trap: any file operation that fails deep inside a
// handler abandons the whole call, and db_call returns -1.
#pragma once

namespace engine {

// Thrown only by the engine's file layer, caught only in db_call.
struct IoTrap {};

[[noreturn]] inline void fail_call() { throw IoTrap{}; }

}  // namespace engine
