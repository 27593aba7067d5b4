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
  Connect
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
};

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
    if (!call(*c, tokens, why)) return malformed(number, why);
    return true;
  }

 private:
  bool malformed(int number, const std::string& why) {
    err_ << "vlcdb exec: line " << number << ": " << why << "\n";
    return false;
  }

  void answer(DbStatus status) { out_ << status << "\n"; }
  void answer(DbStatus status, const unsigned char* bytes, int length) {
    out_ << status;
    if (status == DB_OK && length >= 0) out_ << " " << to_hex(bytes, std::size_t(length));
    out_ << "\n";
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
    std::memset(value_, 0, sizeof value_);
    std::memcpy(value_, bytes.data(), bytes.size());
    return true;
  }

  bool call(const Command& c, const std::vector<std::string>& t, std::string& why) {
    std::memset(data_, 0, sizeof data_);
    const char* a1 = t.size() > 1 ? t[1].c_str() : nullptr;
    const char* a2 = t.size() > 2 ? t[2].c_str() : nullptr;
    switch (c.kind) {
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
                    const std::string& held_lock) {
  Session session(out, err);
  session.caller_holds(held_lock);
  std::ostream* const tied = err.tie(&out);
  bool clean = true;
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!session.run_line(line, number)) clean = false;
    if (session.refused()) break;
    if (in.rdbuf()->in_avail() <= 0) out.flush();
  }
  if (db_is_open()) db_close();
  out.flush();
  err.tie(tied);
  if (session.refused()) return 8;
  return clean ? 0 : 1;
}

}  // namespace tools
