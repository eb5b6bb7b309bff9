// Real-process tests: forked children that end with their result code, one-byte
// pipe handshakes between them, and a fast clock, so that the engine's waits of
// nine ticks between lock attempts cost milliseconds and contended processes still
// take turns.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

#include "platform/env.h"

namespace fixture {

// A one-byte signal between processes.
class Pipe {
 public:
  Pipe() {
    if (::pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Pipe() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  bool Send(char c = '.') { return ::write(fds_[1], &c, 1) == 1; }
  bool Receive() {
    char c;
    return ::read(fds_[0], &c, 1) == 1;
  }

 private:
  int fds_[2] = {-1, -1};
};

// Runs body in a child process that ends with its result, never returning into
// the test framework.
inline pid_t Spawn(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  return pid;
}

// The child's exit code, or 1000 plus the signal that ended it.
inline int WaitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 1000 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// Timer ticks of tickMicroseconds (200 by default: the nine ticks between lock
// attempts cost about two milliseconds instead of half a second).
class FastClockEnv : public platform::EnvWrapper {
 public:
  explicit FastClockEnv(int64_t tickMicroseconds = 200)
      : EnvWrapper(platform::PosixEnv()), tick_(tickMicroseconds) {}
  uint32_t BiosTicks(bool*) override {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                  std::chrono::steady_clock::now().time_since_epoch())
                  .count();
    return static_cast<uint32_t>(us / tick_);
  }
  void ReleaseSlice() override { std::this_thread::sleep_for(std::chrono::microseconds(100)); }
  // Transfers as the program makes them: positioned, through the mapping, with
  // or without their lock check.
  uint16_t PositionedRead(platform::Handle h, void* b, int32_t p, uint16_t c, uint16_t* d,
                          bool check) override {
    return Target()->PositionedRead(h, b, p, c, d, check);
  }
  uint16_t PositionedWrite(platform::Handle h, const void* b, int32_t p, uint16_t c, uint16_t* d,
                           bool check) override {
    return Target()->PositionedWrite(h, b, p, c, d, check);
  }

 private:
  int64_t tick_;
};

}  // namespace fixture
