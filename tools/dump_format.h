// The text form of records for `vlcdb dump`: each field decoded by its type
// code (texts quoted up to their NUL, numbers in decimal, anything else in
// hex) and the record's set links, on one line a sysop can read and grep.
#pragma once

#include <string>

#include "engine/db.h"
#include "engine/layout.h"
#include "engine/check_snapshot.h"

namespace tools::dump {

namespace check = ::engine::check;

// One field's value, `length` bytes of the field f.
std::string format_value(const engine::FieldDesc& f, const unsigned char* value);

// "TYPE #N Field=value ... first[MEMBER]=#a last=#b owner[OWNER]=#o prev=#p next=#n"
// for the slot image of record n of type t (slot_length bytes).
std::string format_record(const check::Snapshot& s, int t, RecordNumber n,
                          const unsigned char* image);

}  // namespace tools::dump
