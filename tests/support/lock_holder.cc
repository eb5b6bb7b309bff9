// The lock-holding child process of lock_holder.h.
#include "support/lock_holder.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "gtest/gtest.h"
#include "platform/env.h"

namespace fixture {
namespace {

// The forked child takes the lock in HoldLock and reports 'y' or 'n' through one pipe, while the
// constructor blocks on that byte. The child then waits on a second pipe until Release closes its
// write end or Kill ends the process; both finish in Reap. HoldLock keeps the locked descriptor
// open on success, because closing it would drop the lock.
bool HoldLock(const std::string& path, uint32_t offset, uint32_t length, HolderKind kind) {
  if (kind == HolderKind::Classic) {
    int fd = ::open(path.c_str(), O_RDWR);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = offset;
    fl.l_len = length;
    return fd >= 0 && ::fcntl(fd, F_SETLK, &fl) == 0;
  }
  platform::Env* env = platform::PosixEnv();
  platform::Handle h;
  if (env->Open(path, platform::Access::ReadWrite, &h) != platform::DosOk ||
      env->Lock(h, false, offset, length) != platform::DosOk) {
    return false;
  }
  if (kind == HolderKind::OfdAfterSecondHandle) {
    // What a re-sync does while the update lock is held.
    platform::Handle second;
    // Closing any descriptor of a file drops the process's classic fcntl locks on it; the lock
    // taken above has to outlast this close.
    if (env->Open(path, platform::Access::ReadWrite, &second) != platform::DosOk ||
        env->Close(second) != platform::DosOk) {
      return false;
    }
  }
  return true;
}

}  // namespace

LockHolder::LockHolder(const std::string& path, uint32_t offset, uint32_t length, HolderKind kind) {
  int ready[2], release[2];
  if (::pipe(ready) != 0 || ::pipe(release) != 0) ADD_FAILURE() << "pipe";
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    char status = HoldLock(path, offset, length, kind) ? 'y' : 'n';
    if (::write(ready[1], &status, 1) != 1) ::_exit(1);
    char c;
    // Only an error, such as an interrupting signal, repeats the read; end of file returns 0 and
    // lets the child exit.
    while (::read(release[0], &c, 1) < 0) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  release_ = release[1];
  char status = 0;
  EXPECT_EQ(::read(ready[0], &status, 1), 1);
  EXPECT_EQ(status, 'y') << "the holder could not take its lock";
  ::close(ready[0]);
}

void LockHolder::Release() {
  // Reap sets pid_ to -1, so the destructor does nothing after an earlier Release or Kill.
  if (pid_ <= 0) return;
  ::close(release_);
  Reap();
}

void LockHolder::Kill() {
  ::kill(pid_, SIGKILL);
  ::close(release_);
  Reap();
}

void LockHolder::Reap() {
  int status;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace fixture
