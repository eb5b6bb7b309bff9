// The exit chain: steps installed at start-up run in reverse order of installation
// on every way out of the program (normal end, a fatal condition deep in a lower
// layer, Ctrl-Break), then the console is shut down and the process ends.
#pragma once

#include <cstdint>

namespace platform {

using ExitStep = void (*)();

// Installs step in front of the ones installed before it.
void AddExitStep(ExitStep step);

// Runs the exit chain (each step once, newest first), shuts the console down
// (the last screen stays visible) and ends the process with code. Safe to call
// from inside an exit step: the remaining steps still run once.
[[noreturn]] void Halt(int code);

// For tests: forgets every installed step.
void ResetExitChain();

}  // namespace platform
