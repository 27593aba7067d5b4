// The engine shell behind `vlcdb exec`: engine calls read one per line,
// each answered by one line holding the status and, for get_currency and
// for a fetch that succeeded, the bytes returned in lower-case hex.
//
//   open DIR DICTNAME SHAREHEX     (DIR "-" is a null directory)
//   close | flush
//   get_currency REC | set_currency REC HEX
//   seek_first|seek_last|seek_next|seek_prev REC FIELD | seek_key REC FIELD HEX
//   fetch_first|fetch_last|fetch_next|fetch_prev REC FIELD
//   fetch_key REC FIELD HEX | fetch_current REC
//   store REC HEX | modify REC HEX | delete REC
//   seek_member_first|..._last|..._next|..._prev OWNER MEMBER
//   fetch_member_first|..._last|..._next|..._prev OWNER MEMBER
//   fetch_owner OWNER MEMBER | connect OWNER MEMBER | disconnect OWNER MEMBER
//   help                           (the language in brief, on the output)
//
// Blank lines and lines starting with '#' are skipped.  HEX is the exact
// bytes; record data shorter than the record type's data length is padded
// with zero bytes, longer data is refused.  A malformed line is reported on
// the error stream with its line number and gets no answer.  A call that
// returns a negative status is a failure: the first is told on the error
// stream with its line and reason, and a count of them at the end when
// there were more.  The lines after a malformed line or a failure still
// run, unless the options stop at the first.  A database left open at the
// end is closed, and a failure of that close is told.
#pragma once

#include <cstddef>
#include <istream>
#include <ostream>
#include <string>

namespace tools {

// The bytes in lower-case hex, as the script's HEX arguments and answers
// hold them.
std::string to_hex(const unsigned char* p, std::size_t n);

struct ExecOptions {
  bool stop_at_failure = false;  // no line after the first malformed or failed one
  // The host path of a run lock that the caller holds already (empty for
  // none): an open of its board takes no second one.
  std::string held_lock;
};

// Runs the script; 0 when every line was well-formed and no call returned a
// negative status, 1 otherwise, 8 when the run lock of a board that an open
// names could not be taken (a line on the error stream; the script ends
// there, that open unanswered).
int run_exec_script(std::istream& in, std::ostream& out, std::ostream& err,
                    const ExecOptions& options = {});

}  // namespace tools
