// Screen primitives on the headless console: colour rules, centring, runs,
// fills, recolouring, number text, upper-casing and the scratch-file removal.
#include "console/screen.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/console.h"
#include "support/fixture.h"
#include "support/test_host.h"

namespace console {
namespace {

using platform::CellAt;
using platform::WhereX;
using platform::WhereY;

class ScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::HeadlessReset();
    ResetToolkit();
  }
};

TEST_F(ScreenTest, SetColors) {
  const struct {
    uint8_t fore, back, attr;
  } cases[] = {{30, 1, 0x80 | 0x10 | 14}, {15, 9, 0x1F}, {3, 0, 0x03}, {16, 7, 0x80 | 0x70}};
  for (const auto& c : cases) {
    SetColors(c.fore, c.back);
    EXPECT_EQ(platform::TextAttr(), c.attr) << int(c.fore) << "," << int(c.back);
  }
}

TEST_F(ScreenTest, WriteCenteredColumns) {
  const struct {
    int length, width, column;
  } cases[] = {{14, 80, 33}, {25, 80, 28}, {66, 80, 7}, {79, 80, 1}, {5, 10, 3}};
  for (const auto& c : cases) {
    platform::HeadlessReset();
    WriteCentered(5, static_cast<uint8_t>(c.width), Text(std::string(c.length, 'x')));
    EXPECT_EQ(CellAt(c.column, 5).ch, 'x') << c.length << " in " << c.width;
    if (c.column > 1) {
      EXPECT_EQ(CellAt(c.column - 1, 5).ch, ' ') << c.length << " in " << c.width;
    }
  }
}

TEST_F(ScreenTest, WriteCenteredFullWidthWritesAtTheCursor) {
  platform::GotoXY(1, 12);
  WriteCentered(3, 80, Text(std::string(80, 'w')));
  EXPECT_EQ(platform::RowUtf8(12), std::string(80, 'w'));
  EXPECT_EQ(platform::RowUtf8(3), "");
}

TEST_F(ScreenTest, PadToCenter) {
  EXPECT_EQ(PadToCenter(10, "abcde").Str(), "  abcde");
  EXPECT_EQ(PadToCenter(11, "abcde").Str(), "   abcde");
  EXPECT_EQ(PadToCenter(5, "abcde").Str(), "abcde");
}

TEST_F(ScreenTest, UpperCaseTouchesOnlyAsciiLetters) {
  EXPECT_EQ(UpperCase("az AZ 09 {`}").Str(), "AZ AZ 09 {`}");
  EXPECT_EQ(UpperCase(Text("\xa4\x82")).Str(), "\xa4\x82");
  EXPECT_EQ(UpperCaseKey('q'), 'Q');
  EXPECT_EQ(UpperCaseKey(164), 164);
}

TEST_F(ScreenTest, NumberText) {
  EXPECT_EQ(IntToText(-5).Str(), "-5");
  EXPECT_EQ(IntToText(0).Str(), "0");
  EXPECT_EQ(IntToText(-32768).Str(), "-32768");
  EXPECT_EQ(LongToText(100000).Str(), "100000");
  EXPECT_EQ(LongToText(-2147483647 - 1).Str(), "-2147483648");
}

TEST_F(ScreenTest, WriteRunFillsARowAndWraps) {
  platform::GotoXY(1, 4);
  SetColors(15, 1);
  WriteRun(80, ' ');
  EXPECT_EQ(WhereX(), 1);
  EXPECT_EQ(WhereY(), 5);
  EXPECT_EQ(CellAt(80, 4).attr, 0x1F);
  WriteRun(0, 'x');
  EXPECT_EQ(WhereX(), 1);
}

TEST_F(ScreenTest, FillCellsKeepsTheCursorAndBlackensTheBorder) {
  platform::BiosSetBorder(5);
  SetColors(14, 1);
  platform::GotoXY(1, 3);
  FillCells(219, 0, 1740, false);
  EXPECT_EQ(platform::TextAttr(), 0x1E);  // the current colours are neither used nor changed
  EXPECT_EQ(WhereX(), 1);
  EXPECT_EQ(WhereY(), 3);
  EXPECT_EQ(platform::BorderColor(), 0);
  EXPECT_EQ(CellAt(80, 23).ch, 219);
  EXPECT_EQ(CellAt(60, 24).ch, 219);
  EXPECT_EQ(CellAt(61, 24).ch, ' ');
  EXPECT_EQ(CellAt(1, 3).attr, 0);
  FillCells('x', 0x4E, 1, true);
  EXPECT_EQ(platform::BorderColor(), 0x4E);
  EXPECT_EQ(ReadCellChar(), 'x');
}

TEST_F(ScreenTest, RecolorCellsKeepsTheCharacters) {
  WriteAt(10, 6, 15, 1, "ab");
  platform::GotoXY(10, 6);
  RecolorCells(15, 0, 2);
  EXPECT_EQ(CellAt(10, 6).ch, 'a');
  EXPECT_EQ(CellAt(11, 6).ch, 'b');
  EXPECT_EQ(CellAt(10, 6).attr, 0x0F);
  EXPECT_EQ(CellAt(11, 6).attr, 0x0F);
  EXPECT_EQ(WhereX(), 12);
}

TEST_F(ScreenTest, ConveniencesAndCursorShape) {
  WriteAt(3, 2, 12, 0, Text("SORRY!"));
  WriteColored(15, 0, " detail");
  EXPECT_EQ(platform::RowUtf8(2), "  SORRY! detail");
  EXPECT_EQ(CellAt(3, 2).attr, 12);
  EXPECT_EQ(CellAt(10, 2).attr, 15);
  BlankCells(3, 2, 4);
  EXPECT_EQ(platform::RowUtf8(2), "  ████Y! detail");
  EXPECT_EQ(CellAt(3, 2).attr, 0);
  platform::BiosSetCursorShape(0x20, 0);
  RestoreCursorShape();
  EXPECT_EQ(platform::CursorShape(), 0x0607);
  LastKey() = 27;
  ResetToolkit();
  EXPECT_EQ(LastKey(), 0);
}

TEST_F(ScreenTest, DeleteFileIfExists) {
  fixture::TempDir dir(true);
  fixture::WriteFileBytes(dir.File("ALIAS.LST"), fixture::Bytes{1, 2, 3});
  DeleteFileIfExists(fixture::TestHost(), "ALIAS.LST");
  EXPECT_FALSE(fixture::FileExists(dir.File("ALIAS.LST")));
  DeleteFileIfExists(fixture::TestHost(), "ALIAS.LST");  // nothing there: nothing happens
  DeleteFileIfExists(fixture::TestHost(), "NO\\SUCH\\X.LST");
}

}  // namespace
}  // namespace console
