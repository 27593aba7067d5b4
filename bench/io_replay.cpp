/*
 * Turns a recorded system call log into a list of ops and times their replay on a directory at the
 * same path. strace_prefix() gives the command that makes the log, parse() keeps the successful
 * calls that touch the directory, and prepare() must then fill in the bytes to write, since the
 * log holds none. run() reads the inputs and hands the ops to a Replayer, which takes them in log
 * order and maps recorded descriptors to its own. Runs of adjacent unlinks are the one part that
 * can go over several threads.
 */
#include "bench/io_replay.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace replay {

namespace {

// The character after the prefix has to be a slash, so that a sibling with a longer name does not
// match: /a/bc is not under /a/b, while /a/b/c and /a/b itself are.
bool under(const std::string& path, const std::string& dir) {
  return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
                         path[dir.size()] == '/');
}

bool held(const std::string& path, const std::string& dir) { return under(path, dir + "/HELD"); }

// "N</path>" at the start of `args`: the descriptor and its path.
bool fd_and_path(const std::string& args, int& fd, std::string& path) {
  const std::size_t lt = args.find('<');
  const std::size_t gt = args.find('>', lt);
  if (lt == std::string::npos || gt == std::string::npos) return false;
  // atoi stops at the '<', so "5</d/F>" gives descriptor 5 and path /d/F.
  fd = std::atoi(args.c_str());
  path = args.substr(lt + 1, gt - lt - 1);
  return true;
}

// The first quoted string of `args`.
std::string quoted(const std::string& args) {
  const std::size_t a = args.find('"');
  const std::size_t b = args.find('"', a + 1);
  return a == std::string::npos || b == std::string::npos ? std::string()
                                                          : args.substr(a + 1, b - a - 1);
}

// The numbers that end the argument list: "..., A, B)".
std::vector<unsigned long long> last_numbers(const std::string& args) {
  // For `5</d/F>, ""..., 512, 1024)` the result is 512 and 1024: the quoted data yields no digits,
  // and a number counts only if a comma or the closing parenthesis follows it at once.
  std::vector<unsigned long long> out;
  std::size_t at = 0;
  while ((at = args.find(", ", at)) != std::string::npos) {
    at += 2;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(args.c_str() + at, &end, 10);
    if (end != args.c_str() + at && (*end == ',' || *end == ')')) out.push_back(v);
  }
  return out;
}

}  // namespace

// parse() needs the paths that -y prints behind descriptors; -s 0 keeps the written data out of
// the log. The list of traced calls and the names that parse() tests belong together, as parse()
// drops a call it does not know.
std::vector<std::string> strace_prefix(const std::string& log_path) {
  return {"/usr/bin/strace",
          "-f",
          "-qq",
          "-y",
          "-s",
          "0",
          "-o",
          log_path,
          "-e",
          "trace=openat,close,pwrite64,write,ftruncate,fsync,fdatasync,utimensat,unlink,unlinkat"};
}

std::vector<Op> parse(const std::string& log_path, const std::string& dir) {
  std::ifstream in(log_path);
  std::map<int, std::string> pending;  // unfinished calls, by thread
  std::vector<Op> ops;
  for (std::string line; std::getline(in, line);) {
    const int tid = std::atoi(line.c_str());
    std::size_t at = line.find(' ');
    if (at == std::string::npos) continue;
    while (at < line.size() && line[at] == ' ') ++at;
    std::string call = line.substr(at);
    const std::size_t unfinished = call.find(" <unfinished ...>");
    if (unfinished != std::string::npos) {
      // strace splits a call when another thread's line comes between. "fsync(5</d/F>" is kept
      // here, and the later "<... fsync resumed>) = 0" adds ") = 0" to make the whole line, so the
      // op takes its place where the call ended, not where it began.
      pending[tid] = call.substr(0, unfinished);
      continue;
    }
    if (call.rfind("<... ", 0) == 0) {
      const std::size_t r = call.find("resumed>");
      if (r == std::string::npos) continue;
      call = pending[tid] + call.substr(r + 8);
      pending.erase(tid);
    }
    const std::size_t paren = call.find('(');
    const std::size_t eq = call.rfind(" = ");
    if (paren == std::string::npos || eq == std::string::npos) continue;
    const std::string name = call.substr(0, paren);
    const std::string args = call.substr(paren + 1, eq - paren - 1);
    const std::string ret = call.substr(eq + 3);
    // A failed call changed nothing, so there is nothing to replay.
    if (ret.rfind("-1", 0) == 0) continue;
    Op op;
    op.tid = tid;
    if (name == "openat") {
      // The path is taken from the returned descriptor, because the first one in the arguments
      // belongs to the starting directory. Opens in HELD are dropped here and calls on descriptors
      // in HELD further down, but unlinks there are kept.
      if (!fd_and_path(ret, op.fd, op.path) || !under(op.path, dir) || held(op.path, dir)) continue;
      op.kind = Kind::Open;
      op.directory = args.find("O_DIRECTORY") != std::string::npos;
      op.create = args.find("O_CREAT") != std::string::npos;
      op.append = args.find("O_APPEND") != std::string::npos;
    } else if (name == "unlink" || name == "unlinkat") {
      std::string p = quoted(name == "unlink" ? args : args.substr(args.find(", ") + 2));
      if (p.empty()) continue;
      // A relative name is resolved against `dir`, which takes the run to have worked in that
      // directory.
      if (p[0] != '/') p = dir + "/" + p;
      if (!under(p, dir)) continue;
      op.kind = Kind::Unlink;
      op.path = p;
    } else {
      if (!fd_and_path(args, op.fd, op.path) || !under(op.path, dir) || held(op.path, dir))
        continue;
      const std::vector<unsigned long long> n = last_numbers(args);
      if (name == "close") {
        op.kind = Kind::Close;
      } else if (name == "pwrite64" && n.size() >= 2) {
        op.kind = Kind::Write;
        // The length is the count the call returned, not the one it asked for, so a short write is
        // replayed as short.
        op.length = std::strtoull(ret.c_str(), nullptr, 10);
        op.offset = n.back();
      } else if (name == "write") {
        op.kind = Kind::Append;
        op.length = std::strtoull(ret.c_str(), nullptr, 10);
      } else if (name == "ftruncate" && !n.empty()) {
        op.kind = Kind::Truncate;
        op.length = n.back();
      } else if (name == "fsync") {
        op.kind = Kind::Sync;
      } else if (name == "fdatasync") {
        op.kind = Kind::DataSync;
      } else if (name == "utimensat") {
        op.kind = Kind::Utime;
      } else {
        continue;
      }
    }
    ops.push_back(std::move(op));
  }
  return ops;
}

// Walks the ops in order while tracking each file's size. A write gets the bytes that its place
// holds after the whole run, so an early write that was later overwritten already carries the
// final content.
void prepare(std::vector<Op>& ops, const std::string& dir,
             const std::map<std::string, std::string>& before,
             const std::map<std::string, std::string>& after) {
  std::map<std::string, unsigned long long> size;
  for (const auto& [name, bytes] : before) size[dir + "/" + name] = bytes.size();
  std::map<std::string, const std::string*> final_bytes;
  for (const auto& [name, bytes] : after) final_bytes[dir + "/" + name] = &bytes;
  for (Op& op : ops) {
    if (op.kind == Kind::Unlink) size[op.path] = 0;
    if (op.kind == Kind::Truncate) size[op.path] = op.length;
    if (op.kind != Kind::Write && op.kind != Kind::Append) continue;
    // With 100 bytes in the file, an append of 20 gets offset 100 and the size becomes 120. The
    // offset serves only to pick the bytes, since the replay calls write() without it.
    if (op.kind == Kind::Append) op.offset = size[op.path];
    size[op.path] = std::max(size[op.path], op.offset + op.length);
    op.bytes.assign(op.length, '\0');
    const auto it = final_bytes.find(op.path);
    // Without this test, replace() would throw for an offset beyond the end of the final content;
    // such a write keeps its zeros.
    if (it == final_bytes.end() || op.offset >= it->second->size()) continue;
    const std::string& src = *it->second;
    // Both sides are cut at the end of the final content: 512 bytes at offset 1024 of a 1200 byte
    // file get 176 real bytes and keep 336 zeros, so the length never changes.
    op.bytes.replace(0, std::min<unsigned long long>(op.length, src.size() - op.offset), src,
                     op.offset, op.length);
  }
}

namespace {

// Keeps a reference to the ops, not a copy, so the vector must outlive it. Ops that prepare() has
// not seen would write zero bytes.
class Replayer {
 public:
  explicit Replayer(const std::vector<Op>& ops) : ops_(ops) {}
  ~Replayer() {
    for (auto& [recorded, fd] : open_) ::close(fd);
  }
  Replayer(const Replayer&) = delete;
  Replayer& operator=(const Replayer&) = delete;

  void run() {
    for (std::size_t i = 0; i < ops_.size();) {
      if (ops_[i].kind == Kind::Unlink) {
        std::size_t end = i;
        while (end < ops_.size() && ops_[end].kind == Kind::Unlink) ++end;
        unlinks(i, end);
        i = end;
        continue;
      }
      one(ops_[i++]);
    }
  }

 private:
  // A run of unlinks, each thread's share on a thread of its own.
  void unlinks(std::size_t from, std::size_t to) {
    std::map<int, std::vector<const char*>> by_thread;
    for (std::size_t i = from; i < to; ++i) by_thread[ops_[i].tid].push_back(ops_[i].path.c_str());
    // One thread's unlinks run right here, so that no thread start is added to the measured time.
    if (by_thread.size() == 1) {
      for (const char* p : by_thread.begin()->second) ::unlink(p);
      return;
    }
    std::vector<std::thread> threads;
    for (auto& [tid, paths] : by_thread)
      threads.emplace_back([&list = paths] {
        for (const char* p : list) ::unlink(p);
      });
    // The threads read lists that live in by_thread, so they must end before it is destroyed.
    // Order holds within one thread's list but not between lists.
    for (std::thread& t : threads) t.join();
  }

  // Our descriptor for the recorded one, opened on first use as it was
  // opened.
  int fd_for(const Op& op) {
    const auto it = open_.find(op.fd);
    if (it != open_.end()) return it->second;
    const Open& how = how_[op.fd];
    // A directory cannot be opened for writing, so it is opened read-only, which is enough to sync
    // it.
    int flags = how.directory ? O_RDONLY | O_DIRECTORY : O_RDWR;
    if (how.create) flags |= O_CREAT;
    if (how.append) flags |= O_APPEND;
    const int fd = ::open(op.path.c_str(), flags | O_CLOEXEC, 0666);
    if (fd < 0) {
      std::perror(op.path.c_str());
      std::abort();
    }
    open_[op.fd] = fd;
    return fd;
  }

  void one(const Op& op) {
    switch (op.kind) {
      case Kind::Open:
        // Opening is put off until a call needs the descriptor, so a file that was merely opened
        // and closed costs nothing here.
        how_[op.fd] = Open{op.directory, op.create, op.append};
        if (op.create) fd_for(op);  // a file that the open may create is made
        return;
      case Kind::Close: {
        const auto it = open_.find(op.fd);
        if (it != open_.end()) {
          ::close(it->second);
          // The system hands out closed descriptor numbers again. If the entry stayed, later ops
          // on a reused number would go to the earlier file.
          open_.erase(it);
        }
        return;
      }
      case Kind::Write:
        if (::pwrite(fd_for(op), op.bytes.data(), op.bytes.size(), off_t(op.offset)) < 0)
          std::abort();
        return;
      case Kind::Append:
        if (::write(fd_for(op), op.bytes.data(), op.bytes.size()) < 0) std::abort();
        return;
      case Kind::Truncate:
        if (::ftruncate(fd_for(op), off_t(op.length)) != 0) std::abort();
        return;
      case Kind::Sync:
        ::fsync(fd_for(op));
        return;
      case Kind::DataSync:
        ::fdatasync(fd_for(op));
        return;
      case Kind::Utime:
        ::futimens(fd_for(op), nullptr);
        return;
      case Kind::Unlink:
        ::unlink(op.path.c_str());
        return;
    }
  }

  struct Open {
    bool directory = false, create = false, append = false;
  };
  const std::vector<Op>& ops_;
  std::map<int, Open> how_;  // by recorded descriptor
  std::map<int, int> open_;  // recorded descriptor -> ours
};

}  // namespace

void read_once(const std::vector<std::string>& inputs) {
  std::vector<char> block(1 << 20);
  for (const std::string& path : inputs) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) continue;
    while (::read(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }
}

double run(const std::vector<Op>& ops, const std::vector<std::string>& inputs) {
  const auto start = std::chrono::steady_clock::now();
  read_once(inputs);
  {
    // The inner block ends the Replayer before the clock is read, so closing the descriptors that
    // the log left open is timed too.
    Replayer r(ops);
    r.run();
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace replay
