// Tick waits over a scripted clock: how many readings and releases each method
// makes, the 16-bit and hundredths wraps, midnight and the date it moves on.
#include "platform/timing.h"

#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/env.h"
#include "support/fixture.h"
#include "support/test_host.h"

namespace platform {
namespace {

// Scripted clock: each reading takes the next value. BiosTicks reports the
// midnight flag on the readings listed in midnightAt (1-based).
class ScriptedClock : public EnvWrapper {
 public:
  ScriptedClock() : EnvWrapper(PosixEnv()) {}

  // Fill this before any tick reading: an overrun builds its value from the last entry.
  std::vector<uint32_t> ticks;
  std::vector<uint8_t> hundredths;
  std::vector<int> midnightAt;
  // The last day of a year, so one advance past midnight shows in the year as well.
  DosDate today{1999, 12, 31};
  std::vector<DosDate> setDates;
  // flagReadings counts the tick readings whose caller asked for the midnight flag, which tells
  // the BIOS method from the counter method.
  int tickReadings = 0, flagReadings = 0, timeReadings = 0, releases = 0;

  // The count goes up before it is used, so the first reading is number 1 in midnightAt and takes
  // ticks[0].
  uint32_t BiosTicks(bool* midnight) override {
    ++tickReadings;
    if (midnight != nullptr) {
      ++flagReadings;
      *midnight = false;
      for (int at : midnightAt) *midnight = *midnight || at == tickReadings;
    }
    if (tickReadings <= static_cast<int>(ticks.size())) return ticks[tickReadings - 1];
    ADD_FAILURE() << "more tick readings than scripted";
    // ADD_FAILURE does not stop the wait, so each extra reading must still move the clock:
    // successive ones lie 30000 ticks apart, also in the low 16 bits.
    return ticks.back() + 30000u * static_cast<uint32_t>(tickReadings);  // ends any wait
  }
  DosTime GetTime() override {
    ++timeReadings;
    DosTime t;
    if (timeReadings <= static_cast<int>(hundredths.size())) {
      t.hundredths = hundredths[timeReadings - 1];
    } else {
      ADD_FAILURE() << "more time readings than scripted";
      // Alternates between 0 and 50, so a wait that overruns its script still sees the clock
      // change and comes to an end.
      t.hundredths = static_cast<uint8_t>((timeReadings * 50) % 100);
    }
    return t;
  }
  DosDate GetDate() override { return today; }
  // Moves today as well, so a later GetDate continues from the new date as a real clock would.
  void SetDate(const DosDate& d) override {
    setDates.push_back(d);
    today = d;
  }
  void ReleaseSlice() override { ++releases; }
  // The clock is scripted, so nothing really sleeps; the lengths are kept.
  std::vector<uint32_t> sleeps;
  void SleepMilliseconds(uint32_t ms) override { sleeps.push_back(ms); }
};

class Waits : public ::testing::Test {
 protected:
  // The environment and the idle-call switch are shared by the whole process and a release can
  // change them, so each test starts from a fresh detection.
  void SetUp() override {
    DetectEnvironment();
    fixture::SetTestHost(&clock_);
  }
  // The clocks die with the fixture or with a loop pass, so the host is taken back before the next
  // test runs.
  void TearDown() override {
    fixture::SetTestHost(nullptr);
    DetectEnvironment();
  }
  ScriptedClock clock_;
};

// In each case readings equals the number of values: a wait that ends early misses the count, and
// one that runs on fails inside the clock.
struct WaitCase {
  const char* what;
  uint8_t method;
  int16_t ticks;
  std::vector<uint32_t> values;
  int readings;
  int releases;
};

// The two methods that read ticks: the BIOS call with its midnight flag (method
// 0) and the counter in the BIOS data area, which leaves the flag alone (2).
TEST_F(Waits, TickReadingMethods) {
  // The first reading is the base, readings follow until one differs (the edge), and from there on
  // steps are added up, with one release per counting reading. In the low 16 bits case 0x20000 is
  // the edge and 0x30001 adds 1, not 0x10001, so a fourth reading is needed. Across midnight the
  // counter adds 1, then 3 for 1573039 to 2 (by way of 0 and 1), then 1, which makes 5.
  const WaitCase cases[] = {
      {"bios: three ticks", WaitBiosTimer, 3, {100, 100, 101, 102, 103, 104}, 6, 3},
      {"bios: a large step ends the wait", WaitBiosTimer, 5, {10, 11, 20}, 3, 1},
      {"bios: 16-bit wrap counts one tick", WaitBiosTimer, 2, {65534, 65535, 65536, 65537}, 4, 2},
      {"bios: low 16 bits only", WaitBiosTimer, 2, {0x1FFFF, 0x20000, 0x30001, 0x30002}, 4, 2},
      {"bios: zero, edge and one reading", WaitBiosTimer, 0, {10, 10, 11, 11}, 4, 1},
      {"bios: negative, edge and one reading", WaitBiosTimer, -7, {10, 11, 11}, 3, 1},
      {"counter: three ticks", WaitTickCounter, 3, {100, 101, 102, 103, 104}, 5, 3},
      {"counter: a large step", WaitTickCounter, 3, {100, 101, 200}, 3, 1},
      {"counter: across midnight the wait goes on into the new day",
       WaitTickCounter,
       5,
       {1573037, 1573038, 1573039, 2, 3},
       5,
       3},
      {"counter: zero", WaitTickCounter, 0, {100, 100, 101, 101}, 4, 1},
      {"counter: negative", WaitTickCounter, -2, {100, 101, 101}, 3, 1},
  };
  for (const WaitCase& c : cases) {
    ScriptedClock clock;
    clock.ticks = c.values;
    fixture::SetTestHost(&clock);
    WaitTicks(fixture::TestHost(), c.method, c.ticks);
    EXPECT_EQ(clock.tickReadings, c.readings) << c.what;
    EXPECT_EQ(clock.flagReadings, c.method == WaitBiosTimer ? c.readings : 0) << c.what;
    EXPECT_EQ(clock.releases, c.releases) << c.what;
    // No midnight flag is scripted here, and the counter case that crosses midnight must not move
    // the date either.
    EXPECT_TRUE(clock.setDates.empty()) << c.what;
  }
}

TEST_F(Waits, BiosTimerAcrossMidnightAdvancesTheDateAndEnds) {
  struct Case {
    DosDate before, after;
  } cases[] = {
      {{1999, 12, 31}, {2000, 1, 1}},
      {{1996, 2, 28}, {1996, 2, 29}},
      {{1997, 2, 28}, {1997, 3, 1}},
  };
  for (const Case& c : cases) {
    ScriptedClock clock;
    clock.today = c.before;
    // 1573031 is the edge and 1573039 adds 8. The low 16 bits then fall from 175 to 5, which
    // modulo 65536 is a step of 65366 and ends the wait, though 8 + 6 real ticks are short of 20.
    clock.ticks = {1573030, 1573031, 1573039, 5};
    clock.midnightAt = {4};
    fixture::SetTestHost(&clock);
    WaitTicks(fixture::TestHost(), WaitBiosTimer,
              20);  // 8 ticks counted before midnight; the fall-back step ends it
    EXPECT_EQ(clock.tickReadings, 4);
    // Fatal on a mismatch, because the lines below index the first entry.
    ASSERT_EQ(clock.setDates.size(), 1u);
    EXPECT_EQ(clock.setDates[0].year, c.after.year);
    EXPECT_EQ(clock.setDates[0].month, c.after.month);
    EXPECT_EQ(clock.setDates[0].day, c.after.day);
  }
}

// The flag comes with the base reading, before any tick is counted. Reading it clears it on a real
// clock, so a wait that ignored it there would lose the day.
TEST_F(Waits, BiosTimerHonoursTheFlagOnEdgeReadingsToo) {
  clock_.ticks = {7, 8, 9};
  clock_.midnightAt = {1};
  WaitTicks(fixture::TestHost(), WaitBiosTimer, 1);
  ASSERT_EQ(clock_.setDates.size(), 1u);
  EXPECT_EQ(clock_.setDates[0].year, 2000);
}

// A tick is worth 5.5 hundredths, with the total rounded down: 9 ticks give 49.5, so 49. From the
// edge at 11, reading 59 makes 48 and is not enough, while 60 makes 49. In the pause case 41 to 41
// adds 0, and 47 then adds 6, past the 5 needed.
TEST_F(Waits, DosClock) {
  struct Case {
    const char* what;
    int16_t ticks;
    std::vector<uint8_t> values;
    int readings;
  } cases[] = {
      {"9 ticks are 49 hundredths", 9, {10, 10, 11, 30, 50, 59, 60}, 7},
      {"4 ticks are 22 hundredths", 4, {0, 1, 23}, 3},
      {"hundredths wrap", 2, {95, 96, 2, 7}, 4},  // (100 - 96) + 2, then 5: 11
      {"a pause of a second counts as nothing", 1, {40, 41, 41, 47}, 4},
      {"zero", 0, {5, 6, 6}, 3},
      {"negative", -3, {5, 5, 6, 6}, 4},
  };
  for (const Case& c : cases) {
    ScriptedClock clock;
    clock.hundredths = c.values;
    fixture::SetTestHost(&clock);
    WaitTicks(fixture::TestHost(), WaitDosClock, c.ticks);
    EXPECT_EQ(clock.timeReadings, c.readings) << c.what;
    EXPECT_EQ(clock.tickReadings, 0) << c.what;
  }
}

// A waiting process sleeps until its next reading can count: one step of the
// clock before an edge reading that found none yet, the time still to wait
// before each counting reading (a BIOS tick rounded up to whole ms). The
// readings and releases stay those of the polling rules.
TEST_F(Waits, SleepsUntilTheNextReadingCounts) {
  // The first try for an edge comes without a sleep, so a script whose second value differs has no
  // edge step. With 4 ticks on the DOS clock, 22 hundredths give a sleep of 220 ms; waking at 11
  // has used 10 of them, which leaves 120 ms. A wait of zero still releases once, without a sleep.
  struct Case {
    const char* what;
    uint8_t method;
    int16_t ticks;
    std::vector<uint32_t> values;
    std::vector<uint32_t> sleeps;
    int releases;
  } cases[] = {
      {"dos clock: 9 ticks, one edge step, one sleep",
       WaitDosClock,
       9,
       {10, 10, 11, 60},
       {10, 490},
       1},
      {"dos clock: woken early, the rest", WaitDosClock, 4, {0, 1, 11, 23}, {220, 120}, 2},
      {"dos clock: zero sleeps only for the edge", WaitDosClock, 0, {5, 5, 6, 6}, {10}, 1},
      {"bios: 3 ticks", WaitBiosTimer, 3, {100, 100, 101, 104}, {55, 165}, 1},
      {"counter: 3 ticks, woken early", WaitTickCounter, 3, {100, 101, 102, 104}, {165, 110}, 2},
      {"counter: 9 ticks", WaitTickCounter, 9, {7, 8, 17}, {495}, 1},
  };
  for (const Case& c : cases) {
    ScriptedClock clock;
    if (c.method == WaitDosClock) {
      // Narrows to bytes; the scripted hundredths are all below 100.
      clock.hundredths.assign(c.values.begin(), c.values.end());
    } else {
      clock.ticks = c.values;
    }
    // The clock is passed directly, so sleeps and releases must go to the argument, not to the
    // host set by the fixture.
    WaitTicks(clock, c.method, c.ticks);
    EXPECT_EQ(clock.sleeps, c.sleeps) << c.what;
    EXPECT_EQ(clock.releases, c.releases) << c.what;
    EXPECT_EQ(clock.tickReadings + clock.timeReadings, static_cast<int>(c.values.size())) << c.what;
  }
}

// The fixture's clock has no script, so even one reading would break the test.
TEST_F(Waits, UnknownMethodReturnsAtOnce) {
  for (uint8_t method : {3, 4, 255}) {
    WaitTicks(fixture::TestHost(), method, 9);
  }
  EXPECT_EQ(clock_.tickReadings + clock_.timeReadings + clock_.releases, 0);
}

TEST(TimeSlices, DetectionAndRelease) {
  // Set to the opposite of what detection should find, so both checks prove that it writes the
  // fields.
  Timing() = TimingState{EnvOs2, false};
  DetectEnvironment();
  EXPECT_EQ(Timing().Environment, EnvPlainDos);
  EXPECT_TRUE(Timing().IdleCallEnabled);

  ScriptedClock clock;
  fixture::SetTestHost(&clock);
  ReleaseTimeSlice(
      fixture::TestHost());  // nobody supports the idle call here: it is dropped for good
  EXPECT_FALSE(Timing().IdleCallEnabled);
  ReleaseTimeSlice(fixture::TestHost());
  // The second call counts too: dropping the idle call does not stop the release to the host.
  EXPECT_EQ(clock.releases, 2);

  for (uint8_t environment : {EnvDesqview, EnvDoubleDos}) {
    // Under these two the idle call stays enabled after a release, unlike on plain DOS above.
    Timing() = TimingState{environment, true};
    ReleaseTimeSlice(fixture::TestHost());
    EXPECT_TRUE(Timing().IdleCallEnabled) << int(environment);
  }
  EXPECT_EQ(clock.releases, 4);
  // This test has no fixture to clean up after it, and the clock is about to go out of scope.
  fixture::SetTestHost(nullptr);
  DetectEnvironment();
}

// Covers months of 30 and 31 days, February in both kinds of year, and the year's end. 2100
// divides by 4 and so gets a 29 February that the Gregorian calendar lacks.
TEST(Dates, NextDay) {
  struct Case {
    DosDate date, next;
  } cases[] = {
      {{1995, 6, 5}, {1995, 6, 6}},   {{1995, 6, 30}, {1995, 7, 1}},
      {{1995, 1, 31}, {1995, 2, 1}},  {{1996, 2, 28}, {1996, 2, 29}},
      {{1996, 2, 29}, {1996, 3, 1}},  {{1997, 2, 28}, {1997, 3, 1}},
      {{2100, 2, 28}, {2100, 2, 29}},  // year mod 4, as DOS counts
      {{1999, 12, 31}, {2000, 1, 1}}, {{2003, 11, 30}, {2003, 12, 1}},
  };
  for (const Case& c : cases) {
    DosDate got = NextDay(c.date);
    EXPECT_EQ(got.year, c.next.year)
        << c.date.year << "-" << int(c.date.month) << "-" << int(c.date.day);
    EXPECT_EQ(got.month, c.next.month) << c.date.year << "-" << int(c.date.month);
    EXPECT_EQ(got.day, c.next.day) << c.date.year << "-" << int(c.date.month);
  }
}

TEST(Dates, RealEnvRecordsTheDateInsteadOfSettingTheClock) {
  // The requested date outlives a test, so it is cleared first, and again at the end for those
  // that follow.
  ResetRequestedDate();
  DosDate before = PosixEnv()->GetDate();
  AdvanceSystemDate(fixture::TestHost());
  DosDate requested;
  ASSERT_TRUE(RequestedDate(&requested));
  DosDate expected = NextDay(before);
  EXPECT_EQ(requested.day, expected.day);
  EXPECT_EQ(requested.month, expected.month);
  EXPECT_EQ(PosixEnv()->GetDate().year, before.year);  // the host clock is untouched
  ResetRequestedDate();
  EXPECT_FALSE(RequestedDate(&requested));
}

TEST(Clock, RealClockIsConsistent) {
  Env* env = PosixEnv();
  uint32_t ticks = env->BiosTicks(nullptr);
  // A day has 1573040 ticks, so the bound lets through a count of exactly one full day.
  EXPECT_LT(ticks, 1573041u);
  DosTime t = env->GetTime();
  EXPECT_LT(t.hundredths, 100);
  EXPECT_LT(t.hour, 24);
  uint64_t start = env->MonotonicMilliseconds();
  env->SleepMilliseconds(20);
  // Only a lower bound, since a loaded machine may sleep longer.
  EXPECT_GE(env->MonotonicMilliseconds() - start, 20u);
  // Starts as true so that the last check fails if the call leaves the flag unwritten. The first
  // call uses up a midnight that may be pending.
  bool midnight = true;
  env->BiosTicks(&midnight);
  env->BiosTicks(&midnight);  // the flag is cleared by reading it
  EXPECT_FALSE(midnight);
}

}  // namespace
}  // namespace platform
