// A fault-injecting Env for tests: counts the calls of each host operation and
// answers the Nth call of a chosen one (and, if asked, every later one) with a
// chosen DOS code or a short transfer, passing everything else through. A test
// runs an operation once to learn how many calls it makes, then fails each.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "platform/env.h"

namespace fixture {

// The host operations a fault can hit. Transfer is any Read or Write, counted
// together in the order they happen.
enum class FaultOp { Read, Write, Transfer, Lock, Unlock, FileSize, Open, Create, PrinterWrite };
constexpr int kFaultOps = 9;

// Answers a transfer with half of its bytes done and no error code, as DOS does
// at the end of a file or on a full disk; only Read, Write and Transfer take it.
constexpr uint16_t kShortTransfer = 0xFFFF;

struct Fault {
  FaultOp op = FaultOp::Read;
  int nth = 0;  // 1 for the first call of op; 0 injects nothing
  uint16_t code = platform::DosAccessDenied;
  bool persist = false;  // fail every call of op from the nth on
};

inline const char* FaultOpName(FaultOp op) {
  static constexpr const char* kNames[kFaultOps] = {"read", "write",  "transfer",
                                                    "lock", "unlock", "size query",
                                                    "open", "create", "printer write"};
  return kNames[static_cast<int>(op)];
}

class FaultEnv : public platform::EnvWrapper {
 public:
  explicit FaultEnv(platform::Env* target = platform::PosixEnv()) : EnvWrapper(target) {}

  // Replaces the fault and starts every count afresh.
  void Inject(const Fault& fault) {
    const bool transfer =
        fault.op == FaultOp::Read || fault.op == FaultOp::Write || fault.op == FaultOp::Transfer;
    if (fault.code == kShortTransfer && !transfer) {
      ADD_FAILURE() << "a short transfer cannot be injected into a " << FaultOpName(fault.op);
    }
    fault_ = fault;
    calls_.fill(0);
    failed_ = 0;
  }
  // Calls of op since the last Inject (or construction).
  int Calls(FaultOp op) const { return calls_[static_cast<int>(op)]; }
  // Calls answered with the fault.
  int Failed() const { return failed_; }

  uint16_t Read(platform::Handle h, void* b, uint16_t c, uint16_t* d) override {
    if (uint16_t code = Hit(FaultOp::Read))
      return Short(code, c, d, [&](uint16_t part) { return EnvWrapper::Read(h, b, part, d); });
    return EnvWrapper::Read(h, b, c, d);
  }
  uint16_t Write(platform::Handle h, const void* b, uint16_t c, uint16_t* d) override {
    if (uint16_t code = Hit(FaultOp::Write))
      return Short(code, c, d, [&](uint16_t part) { return EnvWrapper::Write(h, b, part, d); });
    return EnvWrapper::Write(h, b, c, d);
  }
  uint16_t Lock(platform::Handle h, bool unlock, uint32_t o, uint32_t l) override {
    if (uint16_t code = Hit(unlock ? FaultOp::Unlock : FaultOp::Lock)) return code;
    return EnvWrapper::Lock(h, unlock, o, l);
  }
  uint16_t FileSize(platform::Handle h, int32_t* s) override {
    if (uint16_t code = Hit(FaultOp::FileSize)) return code;
    return EnvWrapper::FileSize(h, s);
  }
  uint16_t Open(const std::string& p, platform::Handle* h) override {
    if (uint16_t code = Hit(FaultOp::Open)) return code;
    return EnvWrapper::Open(p, h);
  }
  uint16_t Create(const std::string& p, platform::Handle* h) override {
    if (uint16_t code = Hit(FaultOp::Create)) return code;
    return EnvWrapper::Create(p, h);
  }
  uint16_t PrinterWrite(const void* b, uint32_t c) override {
    if (uint16_t code = Hit(FaultOp::PrinterWrite)) return code;
    return EnvWrapper::PrinterWrite(b, c);
  }

 private:
  // Counts a call of op (and of Transfer for reads and writes); the code it is
  // to be answered with, 0 to pass it through.
  uint16_t Hit(FaultOp op) {
    int n = ++calls_[static_cast<int>(op)];
    if (op == FaultOp::Read || op == FaultOp::Write) {
      int t = ++calls_[static_cast<int>(FaultOp::Transfer)];
      if (fault_.op == FaultOp::Transfer)
        n = t;
      else if (fault_.op != op)
        return 0;
    } else if (fault_.op != op) {
      return 0;
    }
    if (fault_.nth == 0 || n < fault_.nth || (n > fault_.nth && !fault_.persist)) return 0;
    ++failed_;
    return fault_.code;
  }

  // A short transfer does half of the bytes and reports success with that count;
  // any other code is returned with nothing done.
  template <typename Transfer>
  static uint16_t Short(uint16_t code, uint16_t count, uint16_t* done, Transfer transfer) {
    *done = 0;
    if (code != kShortTransfer) return code;
    if (count / 2 == 0) return platform::DosOk;
    return transfer(static_cast<uint16_t>(count / 2));
  }

  Fault fault_;
  std::array<int, kFaultOps> calls_{};
  int failed_ = 0;
};

}  // namespace fixture
