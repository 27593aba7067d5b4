// Fault injection for tests: make the Nth call of one kind of file operation
// fail, or move fewer bytes than asked.  Only tests call this; the programs
// never arm it.
#pragma once

namespace dos::fault {

enum class Op { Open, Create, Read, Write, Seek, Delete, Sync, Count };

// Arm op: the nth call of that kind from now on (1 = the next one) fails
// with DOS error code `error` or, when short_count >= 0 (reads and writes
// only), moves at most short_count bytes and succeeds.  Each op has one arm;
// arming again replaces it, and an nth below 1 disarms it.  It fires once.
// Open counts open_shared, open_file and the open of a text append; Create
// counts create_file; Delete counts delete_file.  Sync counts sync_file and
// sync_directory_of; truncate_file counts as a Write, create_locked as a
// Create, open_locked as an Open, delete_locked as a Delete.
void arm(Op op, int nth, int error = 5, long short_count = -1);

// Disarm everything and zero the call counters.
void reset();

// Calls of each kind made since the last reset (counted whether armed or
// not), so that tests can arm "the call after the k-th".
long calls(Op op);

// Used by the file layer: true when this call is to fail (the error code is
// already set).  For reads and writes, `count` may be lowered instead.
bool should_fail(Op op);
bool should_fail_transfer(Op op, unsigned long& count);

}  // namespace dos::fault
