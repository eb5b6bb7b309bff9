// Packed dates in both configured orders, the blank trimming of typed names, the
// blank-to-zero rule and the signed minimum.
#include "bbs/dates.h"

#include <gtest/gtest.h>

#include "bbs/config.h"
#include "support/bbs/test_installation.h"

namespace {

// Pins the text forms of dates and of typed input against fixed tables; the date tests go through
// the shared installation's configuration, which is initialised again before and after each of
// them.
struct DateCase {
  uint8_t year, month, day;
  uint8_t format;
  const char* text;
};

class DateTextTest : public ::testing::TestWithParam<DateCase> {
 protected:
  void SetUp() override { bbs::InitConfiguration(testbbs::Installed()); }
  void TearDown() override { bbs::InitConfiguration(testbbs::Installed()); }
};

TEST_P(DateTextTest, Text) {
  const DateCase& c = GetParam();
  testbbs::Installed().Config.Config.bytes[811] = c.format;
  EXPECT_EQ(bbs::DateText({c.year, c.month, c.day}, c.format).Str(), c.text)
      << int(c.year) << "," << int(c.month) << "," << int(c.day) << " format " << int(c.format);
}

// Format 0 puts the month first with dashes; 1 and also 255 put the day first with slashes. The
// first number is padded with a blank, the second with a zero, and year 120 prints all three
// digits instead of being cut to 20.
INSTANTIATE_TEST_SUITE_P(
    Cases, DateTextTest,
    ::testing::Values(DateCase{95, 6, 5, 0, " 6-05-95"}, DateCase{3, 12, 25, 0, "12-25-03"},
                      DateCase{95, 6, 5, 1, " 5/06/95"}, DateCase{3, 12, 25, 1, "25/12/03"},
                      DateCase{0, 0, 0, 0, " 0-00-00"}, DateCase{0, 0, 0, 1, " 0/00/00"},
                      DateCase{99, 1, 1, 0, " 1-01-99"}, DateCase{3, 12, 25, 255, "25/12/03"},
                      DateCase{120, 1, 1, 0, " 1-01-120"}));

// A tab counts as text, so the space before the closing tab stays.
TEST(TrimSpaces, Table) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"  JOHN DOE   ", "JOHN DOE"}, {"    ", ""}, {"", ""}, {"\tX \t", "\tX \t"}, {"A", "A"}};
  for (const auto& c : cases) {
    platform::Text t(c.in);
    bbs::TrimSpaces(t);
    EXPECT_EQ(t.Str(), c.out) << "[" << c.in << "]";
  }
}

TEST(SpacesToZeros, Table) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {{"", ""}, {" 5", "05"}, {"1 2 ", "1020"}};
  for (const auto& c : cases) {
    platform::Text t(c.in);
    bbs::SpacesToZeros(t);
    EXPECT_EQ(t.Str(), c.out) << "[" << c.in << "]";
  }
}

// An unsigned comparison would take -1 for 65535 and return 5.
TEST(MinInt, Signed) {
  EXPECT_EQ(bbs::MinInt(-1, 5), -1);
  EXPECT_EQ(bbs::MinInt(7, 7), 7);
  EXPECT_EQ(bbs::MinInt(32767, -32768), -32768);
}

}  // namespace
