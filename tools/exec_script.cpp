// The engine shell: parsing of command lines, the calls, the answers.
#include "tools/exec_script.h"

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/control_schema.h"
#include "engine/db.h"
#include "engine/inspect.h"
#include "platform/dos.h"
#include "tools/tool_paths.h"

namespace tools {

namespace {

// Size of both session buffers, and so the longest key value a line may give.
constexpr std::size_t kBufferSize = 1024;

enum class Kind {
  Open,
  None,
  Currency,
  SetCurrency,
  Seek,
  SeekKey,
  Fetch,
  FetchKey,
  FetchCurrent,
  Store,
  Modify,
  Delete,
  SetSeek,
  FetchMember,
  FetchOwner,
  Connect,
  Help
};

struct Command {
  const char* name;
  int op;
  Kind kind;
  int args;  // number of tokens after the name
};

const Command kCommands[] = {
    {"open", OP_OPEN, Kind::Open, 3},
    {"close", OP_CLOSE, Kind::None, 0},
    {"flush", OP_FLUSH, Kind::None, 0},
    {"get_currency", OP_GET_CURRENCY, Kind::Currency, 1},
    {"set_currency", OP_SET_CURRENCY, Kind::SetCurrency, 2},
    {"seek_first", OP_SEEK_FIRST, Kind::Seek, 2},
    {"seek_last", OP_SEEK_LAST, Kind::Seek, 2},
    {"seek_next", OP_SEEK_NEXT, Kind::Seek, 2},
    {"seek_prev", OP_SEEK_PREV, Kind::Seek, 2},
    {"seek_key", OP_SEEK_KEY, Kind::SeekKey, 3},
    {"fetch_first", OP_FETCH_FIRST, Kind::Fetch, 2},
    {"fetch_last", OP_FETCH_LAST, Kind::Fetch, 2},
    {"fetch_next", OP_FETCH_NEXT, Kind::Fetch, 2},
    {"fetch_prev", OP_FETCH_PREV, Kind::Fetch, 2},
    {"fetch_key", OP_FETCH_KEY, Kind::FetchKey, 3},
    {"fetch_current", OP_FETCH_CURRENT, Kind::FetchCurrent, 1},
    {"store", OP_STORE, Kind::Store, 2},
    {"modify", OP_MODIFY, Kind::Modify, 2},
    {"delete", OP_DELETE, Kind::Delete, 1},
    {"seek_member_first", OP_SEEK_MEMBER_FIRST, Kind::SetSeek, 2},
    {"seek_member_last", OP_SEEK_MEMBER_LAST, Kind::SetSeek, 2},
    {"seek_member_next", OP_SEEK_MEMBER_NEXT, Kind::SetSeek, 2},
    {"seek_member_prev", OP_SEEK_MEMBER_PREV, Kind::SetSeek, 2},
    {"fetch_member_first", OP_FETCH_MEMBER_FIRST, Kind::FetchMember, 2},
    {"fetch_member_last", OP_FETCH_MEMBER_LAST, Kind::FetchMember, 2},
    {"fetch_member_next", OP_FETCH_MEMBER_NEXT, Kind::FetchMember, 2},
    {"fetch_member_prev", OP_FETCH_MEMBER_PREV, Kind::FetchMember, 2},
    {"fetch_owner", OP_FETCH_OWNER, Kind::FetchOwner, 2},
    {"connect", OP_CONNECT, Kind::Connect, 2},
    {"disconnect", OP_DISCONNECT, Kind::Connect, 2},
    {"help", -1, Kind::Help, 0},
};

// The answer to `help`: the language in brief (vlcdb(1) has it whole).
constexpr const char* kHelp =
    "Commands, one per line; each answered by its status, and by the bytes in hex\n"
    "for get_currency and a fetch that succeeded.  HEX is bytes in hex; record\n"
    "data shorter than the record is padded with zero bytes.\n"
    "  open DIR DICTNAME SHAREHEX      DIR - for the current directory; SHAREHEX 40\n"
    "                                  shared, 10 exclusive\n"
    "  close | flush                   commit (and close)\n"
    "  get_currency REC | set_currency REC HEX\n"
    "  seek_first|seek_last|seek_next|seek_prev REC FIELD | seek_key REC FIELD HEX\n"
    "  fetch_first|fetch_last|fetch_next|fetch_prev REC FIELD\n"
    "  fetch_key REC FIELD HEX | fetch_current REC\n"
    "  store REC HEX | modify REC HEX | delete REC\n"
    "  seek_member_first|_last|_next|_prev OWNER MEMBER\n"
    "  fetch_member_first|_last|_next|_prev OWNER MEMBER\n"
    "  fetch_owner OWNER MEMBER | connect OWNER MEMBER | disconnect OWNER MEMBER\n"
    "  help                            this text\n"
    "Statuses: 0 done, 1 no such record type, 2 no such field, 3 no such set,\n"
    "4 not a key, 5 not found, 6 best guess, 7 no currency, 8 no next, 9 no prev,\n"
    "11 no owner; -1 a file failed, -2 the database is damaged, -3 a call out of\n"
    "turn (the database closed, or open already).  Lines starting with # are skipped.\n";

const Command* find_command(const std::string& name) {
  for (const Command& c : kCommands)
    if (name == c.name) return &c;
  return nullptr;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hex text to bytes; false with a reason when it is not whole bytes of hex.
bool parse_hex(const std::string& text, std::vector<unsigned char>& bytes, std::string& why) {
  if (text.size() % 2 != 0) {
    why = "odd number of hex digits in '" + text + "'";
    return false;
  }
  bytes.clear();
  // Two digits make a byte, the high one first: "4a" gives 4 * 16 + 10 = 74. On a bad digit the
  // bytes before it stay in the vector, so callers must go by the result.
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit(text[i]);
    const int lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) {
      why = "not hexadecimal: '" + text + "'";
      return false;
    }
    bytes.push_back(static_cast<unsigned char>(hi * 16 + lo));
  }
  return true;
}

// The words of a line, as reading them one by one from a stream would give
// them: runs of characters between blanks (space, tab, line and page ends).
void split_words(const std::string& line, std::vector<std::string>& words) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  };
  // used counts the words of this line. Strings left from the line before are overwritten in place
  // to reuse their storage, and the final resize drops the surplus: two words after a line of four
  // cut the last two.
  std::size_t used = 0;
  for (std::size_t i = 0; i < line.size();) {
    if (blank(line[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < line.size() && !blank(line[end])) ++end;
    if (used == words.size()) words.emplace_back();
    words[used++].assign(line, i, end - i);
    i = end;
  }
  words.resize(used);
}

// Why a call returned a negative status, in plain words; the DOS error
// of a file failure is read at once after the call.
std::string failure_reason(DbStatus status) {
  switch (status) {
    case DB_IO_ERROR: {
      const int code = dos::last_error();
      return std::string(dos::error_reason(code)) + " (DOS error " + std::to_string(code) + ")";
    }
    case DB_INTEGRITY:
      return "the database is damaged (run vlcdb check)";
    case DB_BAD_CALL:
      return db_is_open() ? "the database is open already" : "the database is not open";
    default:
      return "status " + std::to_string(status);
  }
}

class Session {
 public:
  Session(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}

  // True once the run lock of a board the script opens could not be taken.
  bool refused() const { return refused_; }
  // The host path of the run lock that the caller holds.
  void caller_holds(const std::string& host) { caller_lock_ = host; }

  // One line; false when it was malformed.
  bool run_line(const std::string& line, int number) {
    std::vector<std::string>& tokens = tokens_;
    split_words(line, tokens);
    if (tokens.empty() || tokens[0][0] == '#') return true;
    const Command* c = find_command(tokens[0]);
    if (c == nullptr) return malformed(number, "unknown command '" + tokens[0] + "'");
    if (static_cast<int>(tokens.size()) - 1 != c->args)
      return malformed(number, std::string(c->name) + " takes " + std::to_string(c->args) +
                                   " argument" + (c->args == 1 ? "" : "s"));
    std::string why;
    line_ = number;
    if (!call(*c, tokens, why)) return malformed(number, why);
    return true;
  }

  // The calls that returned a negative status, and the line of the first.
  long failures() const { return failures_; }
  int first_failure() const { return first_failure_; }

  // The close of a database the script left open; false (told) when it
  // failed.
  bool close_at_end() {
    if (!db_is_open()) return true;
    const DbStatus st = db_close();
    if (st >= 0) return true;
    ++failures_;
    err_ << "vlcdb exec: at the end of the script: the close of the database returned " << st
         << ": " << failure_reason(st) << "; what the script did since its last flush is lost\n";
    return false;
  }

 private:
  bool malformed(int number, const std::string& why) {
    err_ << "vlcdb exec: line " << number << ": " << why << "\n";
    return false;
  }

  // A negative status is a failure: the first is told with its line and
  // reason (the later ones are counted, and told by their answers).
  void note(DbStatus status) {
    if (status >= 0) return;
    if (failures_++ != 0) return;
    first_failure_ = line_;
    out_.flush();
    err_ << "vlcdb exec: line " << line_ << ": " << tokens_[0] << " returned " << status << ": "
         << failure_reason(status) << "\n";
  }

  void answer(DbStatus status) {
    out_ << status << "\n";
    note(status);
  }
  void answer(DbStatus status, const unsigned char* bytes, int length) {
    out_ << status;
    if (status == DB_OK && length >= 0) out_ << " " << to_hex(bytes, std::size_t(length));
    out_ << "\n";
    note(status);
  }

  // A HEX argument into a zeroed buffer of `room` bytes.
  bool hex_arg(const std::string& text, std::size_t room, std::string& why) {
    std::vector<unsigned char> bytes;
    if (!parse_hex(text, bytes, why)) return false;
    if (bytes.size() > room) {
      why = std::to_string(bytes.size()) + " bytes given where at most " + std::to_string(room) +
            " fit";
      return false;
    }
    // The whole buffer is cleared, not just room bytes, so a short record or key is followed by
    // zeros and not by the tail of an earlier argument.
    std::memset(value_, 0, sizeof value_);
    std::memcpy(value_, bytes.data(), bytes.size());
    return true;
  }

  bool call(const Command& c, const std::vector<std::string>& t, std::string& why) {
    std::memset(data_, 0, sizeof data_);
    const char* a1 = t.size() > 1 ? t[1].c_str() : nullptr;
    const char* a2 = t.size() > 2 ? t[2].c_str() : nullptr;
    switch (c.kind) {
      case Kind::Help:
        out_ << kHelp;
        return true;
      case Kind::Open: {
        std::vector<unsigned char> share;
        if (!parse_hex(t[3], share, why) || share.size() != 1) {
          if (why.empty()) why = "share mode is one byte of hex, like 40 or 10";
          return false;
        }
        // The run lock of the board that the open names, held until the
        // script ends or opens another once this one is closed: no run may
        // change it meanwhile.  One that cannot be taken ends the script.
        const std::string prefix = t[1] == "-" ? ".\\" : t[1];
        if (!db_is_open() && !held_by_caller(prefix)) {
          lock_.release();
          if (!lock_board(lock_, prefix, t[2].c_str(), "exec")) {
            refused_ = true;
            return true;
          }
        }
        answer(db_open(t[1] == "-" ? nullptr : a1, a2, share[0]));
        return true;
      }
      case Kind::None:
        answer(db_call(c.op));
        return true;
      case Kind::Currency:
        answer(db_call(c.op, a1, data_), data_, DB_CURRENCY_SIZE);
        return true;
      case Kind::SetCurrency:
        if (!hex_arg(t[2], DB_CURRENCY_SIZE, why)) return false;
        answer(db_call(c.op, a1, value_));
        return true;
      case Kind::Seek:
      case Kind::SetSeek:
      case Kind::Connect:
        answer(db_call(c.op, a1, a2));
        return true;
      case Kind::SeekKey:
        if (!hex_arg(t[3], sizeof value_, why)) return false;
        answer(db_call(c.op, a1, a2, value_));
        return true;
      case Kind::Fetch:
        answer(db_call(c.op, a1, a2, data_), data_, engine::inspect::data_length_of(t[1]));
        return true;
      case Kind::FetchKey:
        if (!hex_arg(t[3], sizeof value_, why)) return false;
        answer(db_call(c.op, a1, a2, data_, value_), data_, engine::inspect::data_length_of(t[1]));
        return true;
      case Kind::FetchCurrent:
        answer(db_call(c.op, a1, nullptr, data_), data_, engine::inspect::data_length_of(t[1]));
        return true;
      case Kind::Store:
      case Kind::Modify: {
        const int length = engine::inspect::data_length_of(t[1]);
        if (!hex_arg(t[2], length >= 0 ? std::size_t(length) : kBufferSize, why)) return false;
        answer(db_call(c.op, a1, value_));
        return true;
      }
      case Kind::Delete:
        answer(db_call(c.op, a1));
        return true;
      case Kind::FetchMember:
        answer(db_call(c.op, a1, a2, data_), data_, engine::inspect::data_length_of(t[2]));
        return true;
      case Kind::FetchOwner:
        answer(db_call(c.op, a1, a2, data_), data_, engine::inspect::data_length_of(t[1]));
        return true;
    }
    return true;
  }

  std::ostream& out_;
  std::ostream& err_;
  // Whether the lock of the board named by prefix is the one the caller
  // holds (a second lock of the same file would shut this process out).
  bool held_by_caller(const std::string& prefix) const {
    if (caller_lock_.empty()) return false;
    std::error_code ec;
    return std::filesystem::equivalent(
        dos::shown_host_path((prefix + schema::kRunLockName).c_str()), caller_lock_, ec);
  }

  dos::RunLock lock_;
  std::string caller_lock_;
  bool refused_ = false;
  unsigned char data_[kBufferSize];   // receives records and currencies
  unsigned char value_[kBufferSize];  // record data, key values, currencies
  std::vector<std::string> tokens_;   // the words of the line, kept for the next
  int line_ = 0;                      // the number of the line being run
  long failures_ = 0;
  int first_failure_ = 0;
};

}  // namespace

std::string to_hex(const unsigned char* p, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// The answers are written out whenever the script has no further line
// ready (a program that sends one line at a time gets each answer before
// it sends the next), and a report on the error stream comes after the
// answers before it; a script read from a file is answered in large writes.
int run_exec_script(std::istream& in, std::ostream& out, std::ostream& err,
                    const ExecOptions& options) {
  Session session(out, err);
  session.caller_holds(options.held_lock);
  std::ostream* const tied = err.tie(&out);
  int malformed = 0;
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!session.run_line(line, number)) ++malformed;
    if (session.refused()) break;
    if (in.rdbuf()->in_avail() <= 0) out.flush();
    if (options.stop_at_failure && (malformed != 0 || session.failures() != 0)) {
      out.flush();
      err << "vlcdb exec: stopped at line " << number << "; the lines after it were not run\n";
      break;
    }
  }
  const long failed_before_close = session.failures();
  session.close_at_end();
  out.flush();
  if (failed_before_close > 1)
    err << "vlcdb exec: " << failed_before_close
        << " calls returned a negative status, the first at line " << session.first_failure()
        << "\n";
  err.tie(tied);
  if (session.refused()) return 8;
  return malformed == 0 && session.failures() == 0 ? 0 : 1;
}

}  // namespace tools
