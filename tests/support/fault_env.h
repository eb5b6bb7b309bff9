// The fault-injecting Env of the tests: counts the calls of each host operation
// and answers the Nth call of a chosen one (and, if asked, every later one) with a
// DOS code or a short transfer, passing everything else through. It also keeps
// which handles are open and which byte-range locks are held, can run the DOS
// clock fast, and can trace every counted call.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <tuple>

#include "platform/env.h"

namespace fixture {

// The host operations a fault can hit. Read and Write are every read or write of
// bytes, whatever call carries it (Read or PositionedRead, Write or
// PositionedWrite); Transfer is both counted together in the order they happen.
// Open and Create are the two calls; AnyOpen is both counted together.
enum class FaultOp {
  Read,
  Write,
  Transfer,
  Lock,
  Unlock,
  FileSize,
  Open,
  Create,
  PrinterWrite,
  AnyOpen
};
constexpr int kFaultOps = 10;

// Answers a transfer with half of its bytes done and no error code, as DOS does
// at the end of a file or on a full disk; only Read, Write and Transfer take it.
constexpr uint16_t kShortTransfer = 0xFFFF;

// Every answer the host can give a call: access denied, invalid handle, lock
// violation, sharing buffer overflow, disk full, and the short transfer.
inline constexpr uint16_t kFaultCodes[] = {
    platform::DosAccessDenied,          platform::DosInvalidHandle, platform::DosLockViolation,
    platform::DosSharingBufferExceeded, platform::DosDiskFull,      kShortTransfer};

struct Fault {
  FaultOp op = FaultOp::Read;
  int64_t nth = 0;  // 1 for the first call of op; 0 injects nothing
  uint16_t code = platform::DosAccessDenied;
  bool persist = false;  // fail every call of op from the nth on
};

inline const char* FaultOpName(FaultOp op) {
  static constexpr const char* kNames[kFaultOps] = {
      "read",       "write", "transfer", "lock",          "unlock",
      "size query", "open",  "create",   "printer write", "open or create"};
  return kNames[static_cast<int>(op)];
}

// Only transfers can end short; every other operation fails with a code.
inline bool TakesCode(FaultOp op, uint16_t code) {
  return code != kShortTransfer || op == FaultOp::Read || op == FaultOp::Write ||
         op == FaultOp::Transfer;
}

inline std::string FaultCodeName(uint16_t code) {
  return code == kShortTransfer ? std::string("short") : "code " + std::to_string(code);
}

class FaultEnv : public platform::EnvWrapper {
 public:
  using LockKey = std::tuple<platform::Handle, uint32_t, uint32_t>;

  explicit FaultEnv(platform::Env* target = platform::PosixEnv()) : EnvWrapper(target) {}

  // Replaces the fault and starts every count afresh.
  void Inject(const Fault& fault) {
    if (!TakesCode(fault.op, fault.code)) {
      ADD_FAILURE() << "a short transfer cannot be injected into a " << FaultOpName(fault.op);
    }
    fault_ = fault;
    calls_.fill(0);
    failed_ = 0;
  }
  // Calls of op since the last Inject (or construction).
  int64_t Calls(FaultOp op) const { return calls_[static_cast<int>(op)]; }
  // Calls answered with the fault.
  int Failed() const { return failed_; }
  // The retry waits of a whole command run take no time: the BIOS timer and the
  // DOS clock run fast and waits return at once.
  void RunClockFast() { fastClock_ = true; }
  // When set, every counted call adds a line: what it counts as, its handle,
  // the file position and the byte count.
  std::string* trace = nullptr;

  // Handles open now, with the path they were opened under.
  const std::map<platform::Handle, std::string>& OpenHandles() const { return open_; }
  // Locks taken and not released since: (handle, offset, length) -> count. An
  // unlock that was the injected failure releases its lock here, as the program
  // cannot do more than ask.
  const std::map<LockKey, int>& HeldLocks() const { return held_; }

  uint16_t Open(const std::string& p, platform::Access access, platform::Handle* h) override {
    return Opened(FaultOp::Open, p, h, [&] { return EnvWrapper::Open(p, access, h); });
  }
  uint16_t Create(const std::string& p, platform::Handle* h) override {
    return Opened(FaultOp::Create, p, h, [&] { return EnvWrapper::Create(p, h); });
  }
  uint16_t Duplicate(platform::Handle h, platform::Handle* d) override {
    uint16_t r = EnvWrapper::Duplicate(h, d);
    if (r == 0) open_[*d] = open_[h];
    return r;
  }
  uint16_t Close(platform::Handle h) override {
    open_.erase(h);
    return EnvWrapper::Close(h);
  }
  uint16_t Seek(platform::Handle h, int32_t p) override {
    at_[h] = p;
    return EnvWrapper::Seek(h, p);
  }
  uint16_t Read(platform::Handle h, void* b, uint16_t c, uint16_t* d) override {
    return Transfer(FaultOp::Read, h, at_[h], true, c, d,
                    [&](uint16_t n) { return EnvWrapper::Read(h, b, n, d); });
  }
  uint16_t Write(platform::Handle h, const void* b, uint16_t c, uint16_t* d) override {
    return Transfer(FaultOp::Write, h, at_[h], true, c, d,
                    [&](uint16_t n) { return EnvWrapper::Write(h, b, n, d); });
  }
  uint16_t PositionedRead(platform::Handle h, void* b, int32_t p, uint16_t c, uint16_t* d,
                          bool check) override {
    return Transfer(FaultOp::Read, h, p, false, c, d,
                    [&](uint16_t n) { return Target()->PositionedRead(h, b, p, n, d, check); });
  }
  uint16_t PositionedWrite(platform::Handle h, const void* b, int32_t p, uint16_t c, uint16_t* d,
                           bool check) override {
    return Transfer(FaultOp::Write, h, p, false, c, d,
                    [&](uint16_t n) { return Target()->PositionedWrite(h, b, p, n, d, check); });
  }
  uint16_t Lock(platform::Handle h, bool unlock, uint32_t o, uint32_t l) override {
    const LockKey key{h, o, l};
    if (uint16_t code = Hit({unlock ? FaultOp::Unlock : FaultOp::Lock}, h, l, at_[h])) {
      if (unlock) Release(key);
      return code;
    }
    uint16_t r = EnvWrapper::Lock(h, unlock, o, l);
    if (r == 0) {
      if (unlock) {
        Release(key);
      } else {
        ++held_[key];
      }
    }
    return r;
  }
  uint16_t FileSize(platform::Handle h, int32_t* s) override {
    if (uint16_t code = Hit({FaultOp::FileSize}, h, 0, at_[h])) return code;
    return EnvWrapper::FileSize(h, s);
  }
  uint16_t PrinterWrite(const void* b, uint32_t c) override {
    if (uint16_t code = Hit({FaultOp::PrinterWrite})) return code;
    return EnvWrapper::PrinterWrite(b, c);
  }

  uint32_t BiosTicks(bool* midnight) override {
    if (!fastClock_) return EnvWrapper::BiosTicks(midnight);
    if (midnight != nullptr) *midnight = false;
    return ticks_ += 3;
  }
  platform::DosTime GetTime() override {
    if (!fastClock_) return EnvWrapper::GetTime();
    hundredths_ += 7;
    uint32_t h = hundredths_ % (24u * 3600u * 100u);
    return {static_cast<uint8_t>(h / 360000), static_cast<uint8_t>(h / 6000 % 60),
            static_cast<uint8_t>(h / 100 % 60), static_cast<uint8_t>(h % 100)};
  }
  void ReleaseSlice() override {
    if (!fastClock_) EnvWrapper::ReleaseSlice();
  }
  void SleepMilliseconds(uint32_t ms) override {
    if (!fastClock_) EnvWrapper::SleepMilliseconds(ms);
  }

 private:
  // The one place that decides which call is the Nth of its operation: every
  // call passes here once, before it reaches the host, with every operation it
  // counts as. The code it is to be answered with, 0 to pass it through.
  uint16_t Hit(std::initializer_list<FaultOp> ops, platform::Handle h = platform::kNoHandle,
               uint32_t count = 0, int32_t position = 0) {
    uint16_t answer = 0;
    std::string line;
    for (FaultOp op : ops) {
      int64_t n = ++calls_[static_cast<int>(op)];
      line += std::string(FaultOpName(op)) + " #" + std::to_string(n) + " ";
      if (op != fault_.op || fault_.nth == 0 || n < fault_.nth) continue;
      if (n > fault_.nth && !fault_.persist) continue;
      ++failed_;
      answer = fault_.code;
    }
    if (trace != nullptr) {
      *trace += line + "handle " + std::to_string(h) + " at " + std::to_string(position) +
                " count " + std::to_string(count) + "\n";
    }
    return answer;
  }

  // A transfer of count bytes at position (the current one when current is
  // set, which the transfer then moves); real(n) moves n bytes and sets *done. A
  // short transfer really moves half of the bytes and reports success with that
  // count; any other code is returned with nothing done.
  template <typename Real>
  uint16_t Transfer(FaultOp op, platform::Handle h, int32_t position, bool current, uint16_t count,
                    uint16_t* done, Real real) {
    uint16_t code = Hit({op, FaultOp::Transfer}, h, count, position);
    if (code != 0 && code != kShortTransfer) {
      *done = 0;
      return code;
    }
    uint16_t r = real(code == 0 ? count : static_cast<uint16_t>(count / 2));
    if (current) at_[h] += *done;
    return r;
  }

  template <typename Real>
  uint16_t Opened(FaultOp op, const std::string& path, platform::Handle* h, Real real) {
    if (uint16_t code = Hit({op, FaultOp::AnyOpen})) {
      *h = platform::kNoHandle;
      return code;
    }
    uint16_t r = real();
    if (r == 0) open_[*h] = path;
    return r;
  }

  void Release(const LockKey& key) {
    auto it = held_.find(key);
    if (it != held_.end() && --it->second == 0) held_.erase(it);
  }

  Fault fault_;
  std::array<int64_t, kFaultOps> calls_{};
  int failed_ = 0;
  bool fastClock_ = false;
  uint32_t ticks_ = 0;
  uint32_t hundredths_ = 0;
  std::map<platform::Handle, std::string> open_;
  std::map<platform::Handle, int32_t> at_;  // current file positions, for the trace
  std::map<LockKey, int> held_;
};

}  // namespace fixture
