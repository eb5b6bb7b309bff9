// An Env for tests in which another node holds every byte-range lock the program
// asks for: lock requests are refused with a lock violation (unlocks pass), on a
// BIOS clock that runs fast so the engine's retries take no time.
#pragma once

#include <cstdint>

#include "platform/env.h"

namespace fixture {

class LockRefusingEnv : public platform::EnvWrapper {
 public:
  LockRefusingEnv() : EnvWrapper(platform::PosixEnv()) {}
  uint16_t Lock(platform::Handle h, bool unlock, uint32_t offset, uint32_t length) override {
    if (!unlock) return platform::DosLockViolation;
    return EnvWrapper::Lock(h, unlock, offset, length);
  }
  uint32_t BiosTicks(bool*) override { return ticks_ += 3; }
  void ReleaseSlice() override {}
  // The clock moves with each reading: a wait needs no real sleep.
  void SleepMilliseconds(uint32_t) override {}

 private:
  uint32_t ticks_ = 0;
};

}  // namespace fixture
