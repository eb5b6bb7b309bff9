// The progress line of long runs, on a clock the test sets: nothing in the first
// second, then one line rewritten in place at most every half second, cleared at
// the end; nothing at all without a terminal (no stream).
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "ctl/waits.h"
#include "platform/env.h"

namespace {

class Clock : public platform::EnvWrapper {
 public:
  Clock() : EnvWrapper(platform::PosixEnv()) {}
  uint64_t MonotonicMilliseconds() override { return now; }
  uint64_t now = 1;
};

TEST(ProgressLineTest, ShownAfterASecondAtMostTwiceASecondThenCleared) {
  Clock clock;
  std::ostringstream err;
  {
    ctl::ProgressLine line(&err, clock);
    const struct {
      uint64_t at;
      int32_t i;
    } steps[] = {{1, 1}, {900, 2}, {1001, 3}, {1200, 4}, {1501, 5}, {1600, 6}};
    for (const auto& step : steps) {
      clock.now = step.at;
      line.Progress(2, step.i, 10);
    }
  }
  EXPECT_EQ(err.str(),
            "\rtarnwickctl: pass 2 of 4: 3 of 10 records "
            "\rtarnwickctl: pass 2 of 4: 5 of 10 records "
            "\r\033[K");
}

TEST(ProgressLineTest, NothingWithoutATerminal) {
  Clock clock;
  ctl::ProgressLine line(nullptr, clock);
  for (uint64_t at : {1u, 2000u, 4000u}) {
    clock.now = at;
    line.Progress(1, 1, 1);  // must not crash or write anywhere
  }
}

}  // namespace
