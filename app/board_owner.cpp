/*
 * Hands newly created files to another user by wrapping the current DOS environment in a layer
 * that looks at the disk before and after a creating call. BoardOwner::adopt_if_root decides
 * whether that layer is needed and holds it in impl_; while impl_ is null nothing is wrapped and
 * BoardOwner::give does nothing. A file made outside the layer goes through BoardOwner::give,
 * which ends in the same ownership call.
 */
#include "app/board_owner.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/dos.h"
#include "platform/env.h"

namespace app {

namespace {

bool exists(const std::string& host) {
  struct stat st {};
  // lstat looks at the link itself, so a symbolic link whose target is missing still counts as
  // present.
  return ::lstat(host.c_str(), &st) == 0;
}

// The creating calls of the environment, each followed, for a file that
// was not there before, by the change of its owner.
class OwningEnv : public dos::EnvWrapper {
 public:
  OwningEnv(dos::Env& target, uid_t uid, gid_t gid) : EnvWrapper(target), uid_(uid), gid_(gid) {}

  template <typename Open>
  int adopt(const char* p, Open open) {
    std::string host;
    const bool resolved = dos::host_path(p, host);
    // A path that does not resolve counts as already there, so no change of owner is tried on it.
    const bool was_there = !resolved || exists(host);
    const int result = open();
    // The disk is asked again instead of judging by result, whose meaning differs between handles
    // and lock calls; a failed call that left no file changes nothing.
    if (!was_there && exists(host)) give(host);
    return result;
  }

  dos::Handle create_file(const char* p) override {
    return adopt(p, [&] { return target().create_file(p); });
  }
  dos::Handle create_new_file(const char* p) override {
    return adopt(p, [&] { return target().create_new_file(p); });
  }
  dos::Handle open_append(const char* p) override {
    return adopt(p, [&] { return target().open_append(p); });
  }
  int lock_file(const char* p, bool create) override {
    if (!create) return target().lock_file(p, create);
    return adopt(p, [&] { return target().lock_file(p, create); });
  }

  void give(const std::string& host) const {
    // With AT_SYMLINK_NOFOLLOW a link's own owner changes, not its target's. A failure is only
    // reported, and the run goes on.
    if (::fchownat(AT_FDCWD, host.c_str(), uid_, gid_, AT_SYMLINK_NOFOLLOW) != 0) {
      dos::errf("vlresync: cannot give %s to the board's owner: %s\n", host.c_str(),
                std::strerror(errno));
    }
  }

 private:
  uid_t uid_;
  gid_t gid_;
};

}  // namespace

struct BoardOwner::Impl {
  explicit Impl(uid_t uid, gid_t gid) : env(dos::current_env(), uid, gid), scope(env) {}
  // Must stay declared before scope, which is built on it: members are destroyed in reverse order,
  // so scope ends while env still exists.
  OwningEnv env;
  dos::ScopedEnv scope;
};

BoardOwner::BoardOwner() = default;
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
BoardOwner::~BoardOwner() = default;

void BoardOwner::adopt_if_root() {
  if (::geteuid() != 0) return;
  struct stat st {};
  if (::stat(".", &st) != 0 || st.st_uid == 0) return;
  const struct passwd* pw = ::getpwuid(st.st_uid);
  // A uid without a passwd entry is shown as its number, so uid 1042 reads "1042".
  const std::string who = pw != nullptr ? std::string(pw->pw_name) : std::to_string(st.st_uid);
  dos::errf(
      "vlresync: warning: running as root on a board that belongs to %s (uid %u); the files "
      "this run creates are given owner %u and group %u, as the board's directory has\n",
      who.c_str(), unsigned(st.st_uid), unsigned(st.st_uid), unsigned(st.st_gid));
  impl_ = std::make_unique<Impl>(st.st_uid, st.st_gid);
}

void BoardOwner::give(const std::string& host_path) const {
  if (impl_ != nullptr) impl_->env.give(host_path);
}

}  // namespace app
