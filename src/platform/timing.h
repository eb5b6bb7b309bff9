// Multitasker detection, time-slice release and timed waits counted in BIOS timer
// ticks (18.2 per second). On this host no multitasker probe answers, so the
// environment is plain DOS; waits use the clock of the Env passed in.
#pragma once

#include <cstdint>

#include "platform/env.h"

namespace platform {

enum EnvironmentCode : uint8_t {
  EnvPlainDos = 0,
  EnvDoubleDos = 1,
  EnvDesqview = 2,
  EnvWindowsStandard = 3,
  EnvWindowsEnhanced = 4,
  EnvOs2 = 5,
};

enum WaitMethodCode : uint8_t {
  WaitBiosTimer = 0,
  WaitDosClock = 1,
  WaitTickCounter = 2,
  // The no-wait test clock: this and every higher method make each wait return
  // at once, so tests and benchmarks retry without delay.
  WaitInstant = 3,
};

// What the machine runs under: the multitasker found and whether its idle call
// still works. A fact about the host, found once at the top (DetectEnvironment)
// and shared by the process; the wait method, which each BBS's configuration
// chooses, is passed to every wait instead.
struct TimingState {
  uint8_t Environment = EnvPlainDos;
  bool IdleCallEnabled = true;
};

// Process-wide state of this subsystem; tests may reset or change it.
TimingState& Timing();

void DetectEnvironment();
void ReleaseTimeSlice(Env& env);
// Waits at least ticks timer ticks of env's clock, measured by method (see the
// method rules), releasing slices.
// Runs the before-wait step first.
void WaitTicks(Env& env, uint8_t method, int16_t ticks);
// Installs the step that starts every WaitTicks (nullptr: none). The console
// installs its refresh there, so that what was written just before a wait (a
// retry message of the engine) is on the terminal while the wait lasts.
using WaitStep = void (*)();
void SetBeforeWaitStep(WaitStep step);
// Moves env's date on by one day (called when the BIOS reports midnight).
void AdvanceSystemDate(Env& env);
// The date arithmetic of AdvanceSystemDate, on its own.
DosDate NextDay(DosDate date);

}  // namespace platform
