// Real child processes for tests: a one-byte pipe signal, a child that runs a body
// and ends with its result, a bounded wait that kills what is still running when
// its deadline passes (so a test that would hang fails instead), counters the
// processes share, and a fast clock so that the engine's nine-tick waits between
// lock attempts cost milliseconds.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <thread>
#include <vector>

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
  // Blocks until a byte arrives; false at end of input or on an error.
  bool Receive(char* c = nullptr) {
    char byte = 0;
    ssize_t r;
    do {
      r = ::read(fds_[0], &byte, 1);
    } while (r < 0 && errno == EINTR);
    if (c != nullptr) *c = byte;
    return r == 1;
  }
  // The same, giving up after limit: false when nothing came in time, so that a
  // handshake with a process that went wrong cannot hang the test.
  bool ReceiveWithin(std::chrono::milliseconds limit, char* c = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd in{fds_[0], POLLIN, 0};
      int r = ::poll(&in, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
      if (r > 0) return Receive(c);
      if ((r == 0 && left.count() <= 0) || (r < 0 && errno != EINTR)) return false;
    }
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

// What a child ended with: its exit code, or 1000 + the signal that ended it.
constexpr int kSignalled = 1000;
inline int StatusCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return kSignalled + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

inline int WaitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return StatusCode(status);
}

// Waits for every child until the deadline; children still running then are
// killed and reported as hung (-1). A watchdog only: nothing is synchronised by
// the polling, which merely notices ends.
inline std::vector<int> WaitAllWithin(const std::vector<pid_t>& pids, std::chrono::seconds limit) {
  std::vector<int> codes(pids.size(), -1);
  std::vector<bool> done(pids.size(), false);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  size_t left = pids.size();
  while (left > 0 && std::chrono::steady_clock::now() < deadline) {
    for (size_t i = 0; i < pids.size(); ++i) {
      int status = 0;
      if (!done[i] && ::waitpid(pids[i], &status, WNOHANG) == pids[i]) {
        done[i] = true;
        codes[i] = StatusCode(status);
        --left;
      }
    }
    if (left > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (size_t i = 0; i < pids.size(); ++i) {
    if (done[i]) continue;
    ::kill(pids[i], SIGKILL);
    WaitFor(pids[i]);
  }
  return codes;
}

// Counters that a test's processes share: mapped before the children are forked,
// so every one of them adds to the same memory.
class SharedCounters {
 public:
  explicit SharedCounters(size_t count) : count_(count) {
    void* memory =
        ::mmap(nullptr, Bytes(), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) ::abort();
    values_ = static_cast<std::atomic<uint64_t>*>(memory);
    for (size_t i = 0; i < count_; ++i) new (&values_[i]) std::atomic<uint64_t>(0);
  }
  ~SharedCounters() { ::munmap(values_, Bytes()); }
  SharedCounters(const SharedCounters&) = delete;
  SharedCounters& operator=(const SharedCounters&) = delete;
  std::atomic<uint64_t>& operator[](size_t i) { return values_[i]; }

 private:
  size_t Bytes() const { return count_ * sizeof(std::atomic<uint64_t>); }
  size_t count_;
  std::atomic<uint64_t>* values_ = nullptr;
};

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
  // A wait sleeps for the time its ticks take on the PC's timer (about 54.9 ms
  // each); here a tick is tickMicroseconds, so the sleep shrinks alike.
  void SleepMilliseconds(uint32_t ms) override {
    std::this_thread::sleep_for(std::chrono::microseconds(int64_t{ms} * tick_ * 1000 / 54925));
  }
  // Transfers as the program makes them: positioned, through the mapping, with
  // or without their lock check.
  uint16_t PositionedRead(platform::Handle h, void* b, int32_t p, uint16_t c, uint16_t* d,
                          bool check) override {
    return Target()->PositionedRead(h, b, p, c, d, check);
  }
  uint16_t PositionedWrite(platform::Handle h, const void* b, int32_t p, uint16_t c, uint16_t* d,
                           bool check) override {
    uint16_t result = Target()->PositionedWrite(h, b, p, c, d, check);
    if (writePause.count() > 0) std::this_thread::sleep_for(writePause);
    return result;
  }
  // Each write takes this long, as on a slow disk or a file server: the passing
  // states of an update last long enough for other processes' reads to meet them.
  std::chrono::microseconds writePause{0};
  // With updatesBegun set, every header lock granted adds one to it: the moment
  // an update has begun, before it writes anything. A reader that finds the
  // count unchanged across its reads knows no update began between them.
  std::atomic<uint64_t>* updatesBegun = nullptr;
  uint16_t Lock(platform::Handle h, bool unlock, uint32_t offset, uint32_t length) override {
    uint16_t result = Target()->Lock(h, unlock, offset, length);
    if (result == 0 && !unlock && offset == 0 && length == kHeaderLockLength &&
        updatesBegun != nullptr) {
      updatesBegun->fetch_add(1);
    }
    return result;
  }

 private:
  static constexpr uint32_t kHeaderLockLength = 12;  // bytes 0 to 11, as every update locks
  int64_t tick_;
};

}  // namespace fixture
