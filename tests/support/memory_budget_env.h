// An Env for tests that reports a smaller heap than the host's, to size the
// record cache down: it wraps the Env current when it is made, installs itself,
// and puts that Env back when it goes (or earlier, on Restore).
#pragma once

#include <cstdint>

#include "platform/env.h"
#include "support/bbs/test_installation.h"

namespace fixture {

class MemoryBudgetEnv : public platform::EnvWrapper {
 public:
  MemoryBudgetEnv(uint32_t largestBlock, uint32_t totalFree)
      : EnvWrapper(&testbbs::Host()), largestBlock_(largestBlock), totalFree_(totalFree) {
    testbbs::SetHost(this);
  }
  ~MemoryBudgetEnv() override { Restore(); }
  MemoryBudgetEnv(const MemoryBudgetEnv&) = delete;
  MemoryBudgetEnv& operator=(const MemoryBudgetEnv&) = delete;

  // Installs the wrapped Env again: from here on the host's figures apply.
  // Requires: no other Env was installed over this one meanwhile.
  void Restore() {
    if (installed_) testbbs::SetHost(Target());
    installed_ = false;
  }

  uint32_t MaxAvail() override { return largestBlock_; }
  uint32_t MemAvail() override { return totalFree_; }

 private:
  uint32_t largestBlock_, totalFree_;
  bool installed_ = true;
};

}  // namespace fixture
