// Multitasker detection, time-slice release and the three ways WaitTicks measures
// time, all over the clock of the Env passed in, sleeping between its readings.
// No multitasker probe answers on this host, so every release ends in the
// Env's own ReleaseSlice.
#include "platform/timing.h"

#include <cstdint>

namespace platform {
namespace {

// Ticks from midnight to midnight of the BIOS counter (0x1800B0).
constexpr int64_t kTicksPerDay = 1573040;

// The probes of the multitaskers: none of them exists on this host.
bool DesqviewPresent() {
  return false;
}
bool WindowsEnhancedPresent() {
  return false;
}
bool Os2Present() {
  return false;
}
bool WindowsStandardPresent() {
  return false;
}
bool DoubleDosPresent() {
  return false;
}
// The multiplex idle call (2Fh, 1680h): nobody here answers it.
bool IdleCallSupported() {
  return false;
}

void ReleaseUnderDesqview(Env& env) {
  env.ReleaseSlice();
}
void ReleaseUnderDoubleDos(Env& env) {
  env.ReleaseSlice();
}
void DosIdle(Env& env) {
  env.ReleaseSlice();
}

// A wait sleeps until its next reading can show what it waits for, instead of
// polling: the readings, releases and the time waited stay those of the rules
// above, but a waiting process wakes about twice per wait, not a thousand times
// a second. Before a reading that looks for the first edge it sleeps one step
// of the clock (a reading taken a step later differs); before a counting
// reading, the time still to wait (a reading taken then has counted it all).
constexpr uint32_t kHundredthMilliseconds = 10;
// One BIOS tick is 65,536 / 1,193,180 of a second: 54.9 ms, rounded up.
constexpr uint32_t kTickMilliseconds = 55;
uint32_t TicksAsMilliseconds(int64_t ticks) {
  if (ticks <= 0) return 0;
  return static_cast<uint32_t>((ticks * 65536 * 1000 + 1193179) / 1193180);
}
void SleepFor(Env& env, uint32_t milliseconds) {
  if (milliseconds > 0) env.SleepMilliseconds(milliseconds);
}

// Method 0: the low 16 bits of the BIOS count, with the midnight flag honoured
// after every reading because reading it clears the BIOS's own flag.
void WaitBiosTimerTicks(Env& env, int16_t ticks) {
  auto reading = [&env]() {
    bool midnight = false;
    uint32_t count = env.BiosTicks(&midnight);
    if (midnight) AdvanceSystemDate(env);
    return static_cast<uint16_t>(count);
  };
  uint16_t previous = reading();
  uint16_t last = reading();
  while (last == previous) {
    SleepFor(env, kTickMilliseconds);
    last = reading();
  }
  int32_t remaining = ticks;
  do {
    SleepFor(env, TicksAsMilliseconds(remaining));
    ReleaseTimeSlice(env);
    uint16_t now = reading();
    remaining -= static_cast<uint16_t>(now - last);
    last = now;
  } while (remaining > 0);
}

// Method 1: only the hundredths of the DOS time, 5.5 of them per tick.
void WaitDosClockTicks(Env& env, int16_t ticks) {
  int32_t remaining = ticks / 2 + static_cast<int32_t>(ticks) * 5;
  uint8_t first = env.GetTime().hundredths;
  uint8_t kept = env.GetTime().hundredths;
  while (kept == first) {
    SleepFor(env, kHundredthMilliseconds);
    kept = env.GetTime().hundredths;
  }
  do {
    if (remaining > 0) SleepFor(env, static_cast<uint32_t>(remaining) * kHundredthMilliseconds);
    ReleaseTimeSlice(env);
    uint8_t h = env.GetTime().hundredths;
    remaining -= h >= kept ? h - kept : (100 - kept) + h;
    kept = h;
  } while (remaining > 0);
}

// Method 2: the 32-bit counter. It restarts from 0 at midnight; a reading below
// the start is taken as the next day's, so the wait neither ends early nor waits
// for the target a second time.
void WaitTickCounterTicks(Env& env, int16_t ticks) {
  uint32_t first = env.BiosTicks(nullptr);
  uint32_t start = env.BiosTicks(nullptr);
  while (start == first) {
    SleepFor(env, kTickMilliseconds);
    start = env.BiosTicks(nullptr);
  }
  int64_t target = static_cast<int64_t>(start) + ticks;
  int64_t now = start;
  do {
    SleepFor(env, TicksAsMilliseconds(target - now));
    ReleaseTimeSlice(env);
    now = env.BiosTicks(nullptr);
    if (now < start) now += kTicksPerDay;
  } while (now < target);
}

// Apart from TimingState, which tests reset wholesale: the console installs its
// step once for the life of the process.
WaitStep gBeforeWait = nullptr;

}  // namespace

TimingState& Timing() {
  static TimingState state;
  return state;
}

void DetectEnvironment() {
  TimingState& t = Timing();
  t.IdleCallEnabled = true;
  t.Environment = EnvPlainDos;
  // The first probe that answers wins.
  if (DesqviewPresent()) t.Environment = EnvDesqview;
  if (t.Environment == EnvPlainDos && WindowsEnhancedPresent()) t.Environment = EnvWindowsEnhanced;
  if (t.Environment == EnvPlainDos && Os2Present()) t.Environment = EnvOs2;
  if (t.Environment == EnvPlainDos && WindowsStandardPresent()) t.Environment = EnvWindowsStandard;
  if (t.Environment == EnvPlainDos && DoubleDosPresent()) t.Environment = EnvDoubleDos;
}

void ReleaseTimeSlice(Env& env) {
  TimingState& t = Timing();
  if (t.Environment == EnvDesqview) {
    ReleaseUnderDesqview(env);
  } else if (t.Environment == EnvDoubleDos) {
    ReleaseUnderDoubleDos(env);
  } else if (t.IdleCallEnabled && IdleCallSupported()) {
    env.ReleaseSlice();  // what the supported idle call amounts to here
  } else {
    t.IdleCallEnabled = false;
    DosIdle(env);
  }
}

void SetBeforeWaitStep(WaitStep step) {
  gBeforeWait = step;
}

void WaitTicks(Env& env, uint8_t method, int16_t ticks) {
  if (gBeforeWait != nullptr) gBeforeWait();
  switch (method) {
    case WaitBiosTimer:
      WaitBiosTimerTicks(env, ticks);
      break;
    case WaitDosClock:
      WaitDosClockTicks(env, ticks);
      break;
    case WaitTickCounter:
      WaitTickCounterTicks(env, ticks);
      break;
    default:
      break;  // any other method: no wait at all
  }
}

DosDate NextDay(DosDate date) {
  static constexpr uint8_t kMonthLength[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  uint8_t length = 31;
  if (date.month >= 1 && date.month <= 12) length = kMonthLength[date.month - 1];
  if (date.month == 2) length = date.year % 4 == 0 ? 29 : 28;  // as DOS counts
  ++date.day;
  if (date.day > length) {
    date.day = 1;
    ++date.month;
  }
  if (date.month > 12) {
    date.month = 1;
    ++date.year;
  }
  return date;
}

void AdvanceSystemDate(Env& env) {
  env.SetDate(NextDay(env.GetDate()));
}

}  // namespace platform
