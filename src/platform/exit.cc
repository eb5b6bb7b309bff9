// The exit chain: steps run newest first, each exactly once, on every way out;
// then the final steps (the console's shutdown) and the process ends with the
// given code.
#include "platform/exit.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#ifdef TARNWICK_COVERAGE
// The profile runtime writes at normal process end only; _exit skips that.
extern "C" int __llvm_profile_write_file(void);
#endif

namespace platform {
namespace {

struct ExitState {
  std::vector<ExitStep> steps;
  std::vector<ExitStep> finalSteps;
};

// Takes the newest step off the list and runs it: a Halt from inside a step
// carries on with the remaining ones and none runs twice.
void RunAll(std::vector<ExitStep>& steps) {
  while (!steps.empty()) {
    ExitStep step = steps.back();
    steps.pop_back();
    step();
  }
}

ExitState& State() {
  static ExitState* state = new ExitState();  // outlives static destructors
  return *state;
}

}  // namespace

void AddExitStep(ExitStep step) {
  if (step != nullptr) State().steps.push_back(step);
}

void AddFinalExitStep(ExitStep step) {
  std::vector<ExitStep>& steps = State().finalSteps;
  if (step != nullptr && std::find(steps.begin(), steps.end(), step) == steps.end()) {
    steps.push_back(step);
  }
}

void Halt(int code) {
  RunAll(State().steps);
  RunAll(State().finalSteps);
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
