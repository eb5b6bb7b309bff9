// The crash model of the fault tests: an Env that counts the process's host
// writes and kills the process with SIGKILL at a chosen one, before it or after
// only a prefix of it, the way a kill or a power cut would.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cstdint>

#include "platform/env.h"
#include "support/child_process.h"

namespace faults {

// What fixture::WaitFor gives for a child ended at its crash point.
constexpr int kKilled = fixture::kSignalled + SIGKILL;

// How much of the k-th write reaches the file. A process killed between writes
// leaves each write whole (Before); a torn write (power lost inside one transfer)
// leaves a prefix of it.
enum class Tear { Before, Half, AllButOne };
constexpr Tear kTears[] = {Tear::Before, Tear::Half, Tear::AllButOne};

inline const char* TearName(Tear tear) {
  switch (tear) {
    case Tear::Before:
      return "before the write";
    case Tear::Half:
      return "after half of it";
    case Tear::AllButOne:
      return "after all but its last byte";
  }
  return "";
}

// Counts the process's writes and kills it at the stopAt-th: no exit step and no
// destructor runs, the cache is not flushed, the lock goes with the process.
// stopAt 0 lets every write through.
class CrashingEnv : public platform::EnvWrapper {
 public:
  CrashingEnv(int stopAt, Tear tear)
      : EnvWrapper(platform::PosixEnv()), stopAt_(stopAt), tear_(tear) {}
  uint16_t Write(platform::Handle h, const void* b, uint16_t c, uint16_t* d) override {
    if (++writes_ == stopAt_) {
      uint16_t part = tear_ == Tear::Before ? 0 : (tear_ == Tear::Half ? c / 2 : c - 1);
      uint16_t done = 0;
      if (part > 0) EnvWrapper::Write(h, b, part, &done);
      ::kill(::getpid(), SIGKILL);
      ::pause();  // the signal is on its way; nothing of this process runs on
    }
    return EnvWrapper::Write(h, b, c, d);
  }
  void ReleaseSlice() override {}
  int Writes() const { return writes_; }

 private:
  int stopAt_;
  Tear tear_;
  int writes_ = 0;
};

}  // namespace faults
