// The exit chain: steps run newest first, each exactly once, on every way out;
// then the console is restored and the process ends with the given code.
#include "platform/exit.h"

#include <unistd.h>

#include <cstdio>
#include <vector>

#include "platform/console.h"

#ifdef TARNWICK_COVERAGE
// The profile runtime writes at normal process end only; _exit skips that.
extern "C" int __llvm_profile_write_file(void);
#endif

namespace platform {
namespace {

struct ExitState {
  std::vector<ExitStep> steps;
};

ExitState& State() {
  static ExitState* state = new ExitState();  // outlives static destructors
  return *state;
}

}  // namespace

void AddExitStep(ExitStep step) {
  if (step != nullptr) State().steps.push_back(step);
}

void Halt(int code) {
  // A step is removed before it runs, so a Halt from inside a step carries on
  // with the remaining steps and none runs twice.
  std::vector<ExitStep>& steps = State().steps;
  while (!steps.empty()) {
    ExitStep step = steps.back();
    steps.pop_back();
    step();
  }
  ShutdownConsole();
  std::fflush(nullptr);
  // _exit: static destructors and atexit handlers must not run after the chain
  // (they could touch files the steps have closed).
#ifdef TARNWICK_COVERAGE
  __llvm_profile_write_file();  // so that the ways out count in coverage builds
#endif
  ::_exit(code);
}

void ResetExitChain() {
  State().steps.clear();
}

}  // namespace platform
