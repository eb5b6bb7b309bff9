// The exit chain: steps installed at start-up run in reverse order of installation
// on every way out of the program (normal end, a fatal condition deep in a lower
// layer, Ctrl-Break), then the final steps (the console shuts itself down there)
// and the process ends.
#pragma once

#include <cstdint>

namespace platform {

using ExitStep = void (*)();

// Installs step in front of the ones installed before it.
void AddExitStep(ExitStep step);

// Installs a step that runs after the whole chain, whatever is installed later:
// the console registers its shutdown here, because the steps of the chain may
// still write to it. A step installed twice runs once; ResetExitChain keeps these.
void AddFinalExitStep(ExitStep step);

// Runs the exit chain (each step once, newest first), then the final steps
// (newest first) and ends the process with code. Safe to call from inside a
// step: the remaining steps still run once.
[[noreturn]] void Halt(int code);

// For tests: forgets every installed step.
void ResetExitChain();

}  // namespace platform
