// A real second process holding a byte-range lock: a forked child takes the lock
// through its own open file description (or a classic fcntl lock) and keeps it
// until told to let go or killed. Start and release are pipe handshakes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace fixture {

enum class HolderKind { Ofd, OfdAfterSecondHandle, Classic };

class LockHolder {
 public:
  // Returns once the child holds the lock (a test failure when it could not).
  LockHolder(const std::string& path, uint32_t offset, uint32_t length, HolderKind kind);
  ~LockHolder() { Release(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  // Lets the child end normally, and waits for it.
  void Release();
  // Ends the child with SIGKILL, and waits for it.
  void Kill();

 private:
  void Reap();

  pid_t pid_ = -1;
  int release_ = -1;
};

}  // namespace fixture
