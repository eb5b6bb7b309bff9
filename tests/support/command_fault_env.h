// The fault-injecting platform of whole command runs: counts the host calls of
// each class (transfer, lock, unlock, size query, open, printer write) and fails
// the Nth call of one class with a DOS code or a short count; it also keeps which
// handles are still open and which byte-range locks are still held, and runs the
// DOS clock fast, for the checks after a run. (fault_env.h is the engine tests'
// smaller one, which fails a call once or for good.)
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>

#include "platform/env.h"

namespace fixture {

// The classes a call is counted in. Transfer is every read or write of bytes,
// whatever call carries it.
enum class CallClass : uint8_t { Transfer, Lock, Unlock, SizeQuery, Open, PrinterWrite };
inline constexpr int kCallClasses = 6;

inline const char* CallClassName(CallClass c) {
  static constexpr const char* kNames[kCallClasses] = {"transfer",   "lock", "unlock",
                                                       "size query", "open", "printer write"};
  return kNames[static_cast<int>(c)];
}

// How the chosen call fails: with a DOS code (nothing transferred), or, for a
// transfer, short: half the bytes really move and the smaller count is reported
// without an error, as DOS reports a full disk or an end of file.
struct FaultOutcome {
  uint16_t code = 0;
  bool shortCount = false;
};

// Every outcome the host can give a call: access denied, invalid handle, lock
// violation, sharing buffer overflow, disk full, and the short transfer.
inline constexpr FaultOutcome kFaultOutcomes[] = {
    {platform::DosAccessDenied, false},  {platform::DosInvalidHandle, false},
    {platform::DosLockViolation, false}, {platform::DosSharingBufferExceeded, false},
    {platform::DosDiskFull, false},      {0, true}};

inline std::string FaultOutcomeName(const FaultOutcome& o) {
  return o.shortCount ? std::string("short") : "code " + std::to_string(o.code);
}

// Only transfers can end short; every other class fails with a code.
inline bool Applies(CallClass c, const FaultOutcome& o) {
  return !o.shortCount || c == CallClass::Transfer;
}

class CommandFaultEnv : public platform::EnvWrapper {
 public:
  CommandFaultEnv() : EnvWrapper(platform::PosixEnv()) {}

  // Fails the nth call (1 for the first) of class c with outcome; 0 fails none.
  void FailNth(CallClass c, int64_t nth, FaultOutcome outcome) {
    failClass_ = c;
    failNth_ = nth;
    outcome_ = outcome;
  }
  int64_t Count(CallClass c) const { return counts_[static_cast<int>(c)]; }
  // When set, every counted call adds a line: its class, number and handle.
  std::string* trace = nullptr;
  bool Injected() const { return injected_; }

  // Handles open now, with the path they were opened under.
  const std::map<platform::Handle, std::string>& OpenHandles() const { return open_; }
  // Locks taken and not released since: (handle, offset, length) -> count. An
  // unlock that was the injected failure releases its lock here, as the program
  // cannot do more than ask.
  const std::map<std::tuple<platform::Handle, uint32_t, uint32_t>, int>& HeldLocks() const {
    return held_;
  }

  uint16_t Open(const std::string& p, platform::Handle* h) override {
    return Opened(p, h, [&] { return EnvWrapper::Open(p, h); });
  }
  uint16_t Create(const std::string& p, platform::Handle* h) override {
    return Opened(p, h, [&] { return EnvWrapper::Create(p, h); });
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
    return Transfer(h, c, d, [&](uint16_t n) { return EnvWrapper::Read(h, b, n, d); });
  }
  uint16_t Write(platform::Handle h, const void* b, uint16_t c, uint16_t* d) override {
    return Transfer(h, c, d, [&](uint16_t n) { return EnvWrapper::Write(h, b, n, d); });
  }
  uint16_t FileSize(platform::Handle h, int32_t* s) override {
    if (const FaultOutcome* f = Take(CallClass::SizeQuery, h)) return f->code;
    return EnvWrapper::FileSize(h, s);
  }
  uint16_t Lock(platform::Handle h, bool unlock, uint32_t o, uint32_t l) override {
    auto key = std::make_tuple(h, o, l);
    if (const FaultOutcome* f = Take(unlock ? CallClass::Unlock : CallClass::Lock, h, l)) {
      if (unlock) Release(key);
      return f->code;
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
  uint16_t PrinterWrite(const void* b, uint32_t c) override {
    if (const FaultOutcome* f = Take(CallClass::PrinterWrite)) return f->code;
    return EnvWrapper::PrinterWrite(b, c);
  }

  // The engine's retry waits take no time: the BIOS timer and the DOS clock run
  // fast, whichever the configuration has them measured by.
  uint32_t BiosTicks(bool* midnight) override {
    if (midnight != nullptr) *midnight = false;
    return ticks_ += 3;
  }
  platform::DosTime GetTime() override {
    hundredths_ += 7;
    uint32_t h = hundredths_ % (24u * 3600u * 100u);
    return {static_cast<uint8_t>(h / 360000), static_cast<uint8_t>(h / 6000 % 60),
            static_cast<uint8_t>(h / 100 % 60), static_cast<uint8_t>(h % 100)};
  }
  void ReleaseSlice() override {}
  void SleepMilliseconds(uint32_t) override {}

 private:
  // The one place that decides which call is the Nth of its class: every call
  // passes here once, before it reaches the host. New transfer calls (positioned
  // reads and writes) go through Transfer below and so count as transfers.
  const FaultOutcome* Take(CallClass c, platform::Handle h = platform::kNoHandle,
                           uint32_t count = 0) {
    int64_t n = ++counts_[static_cast<int>(c)];
    if (trace != nullptr) {
      *trace += std::string(CallClassName(c)) + " #" + std::to_string(n) + " handle " +
                std::to_string(h) + " at " + std::to_string(at_[h]) + " count " +
                std::to_string(count) + "\n";
    }
    if (c != failClass_ || n != failNth_) return nullptr;
    injected_ = true;
    return &outcome_;
  }

  // real(n) moves n bytes and sets the done count.
  template <typename Real>
  uint16_t Transfer(platform::Handle h, uint16_t count, uint16_t* done, Real real) {
    const FaultOutcome* f = Take(CallClass::Transfer, h, count);
    uint16_t r = 0;
    if (f == nullptr) {
      r = real(count);
    } else if (f->shortCount) {
      r = real(static_cast<uint16_t>(count / 2));
    } else {
      *done = 0;
      return f->code;
    }
    at_[h] += *done;
    return r;
  }

  template <typename Real>
  uint16_t Opened(const std::string& path, platform::Handle* h, Real real) {
    if (const FaultOutcome* f = Take(CallClass::Open)) {
      *h = platform::kNoHandle;
      return f->code;
    }
    uint16_t r = real();
    if (r == 0) open_[*h] = path;
    return r;
  }

  void Release(const std::tuple<platform::Handle, uint32_t, uint32_t>& key) {
    auto it = held_.find(key);
    if (it != held_.end() && --it->second == 0) held_.erase(it);
  }

  int64_t counts_[kCallClasses] = {};
  CallClass failClass_ = CallClass::Transfer;
  int64_t failNth_ = 0;
  FaultOutcome outcome_;
  bool injected_ = false;
  uint32_t ticks_ = 0;
  uint32_t hundredths_ = 0;
  std::map<platform::Handle, std::string> open_;
  std::map<platform::Handle, int32_t> at_;  // file positions, for the trace
  std::map<std::tuple<platform::Handle, uint32_t, uint32_t>, int> held_;
};

}  // namespace fixture
