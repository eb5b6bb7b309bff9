// Framed boxes row by row: the cross-reference panel, narrow and full-width
// boxes, the shadow rules at the screen edges and the blank style.
#include "console/box.h"

#include <gtest/gtest.h>

#include <string>

#include "console/screen.h"
#include "platform/console.h"

namespace console {
namespace {

using platform::CellAt;
using platform::RowText;

class BoxTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::HeadlessReset(); }
};

std::string Repeat(int count, uint8_t ch) {
  return std::string(count, static_cast<char>(ch));
}

std::string RepeatUtf8(int count, const std::string& glyph) {
  std::string s;
  for (int i = 0; i < count; ++i) s += glyph;
  return s;
}

// Every cell of the screen shows 'z' in light grey on black.
void FillScreenWithZ() {
  platform::GotoXY(1, 1);
  platform::BiosWriteCharAttr('z', 7, 2000);
}

TEST_F(BoxTest, CrossReferencePanel) {
  DrawBox(10, 70, 7, 18, 11, 1, BoxSolid, false);
  const std::string before(9, ' '), after(10, ' ');
  EXPECT_EQ(RowText(7), before + "\xdb" + Repeat(59, 223) + "\xdb" + after);
  for (int row = 8; row <= 17; ++row) {
    EXPECT_EQ(RowText(row), before + "\xdb" + Repeat(59, ' ') + "\xdb" + after) << row;
    EXPECT_EQ(CellAt(40, row).attr, 0x1B) << row;  // blue interior
  }
  EXPECT_EQ(RowText(18), before + "\xdb" + Repeat(59, 220) + "\xdb" + after);
  EXPECT_EQ(CellAt(10, 7).attr, 0x1B);
  EXPECT_EQ(CellAt(70, 18).attr, 0x1B);
  EXPECT_EQ(CellAt(71, 12).attr, 7);  // no shadow
  EXPECT_EQ(CellAt(12, 19).attr, 7);
  EXPECT_EQ(platform::TextAttr(), 0x1B);
  EXPECT_EQ(platform::RowUtf8(18), "         █" + RepeatUtf8(59, "▄") + "█");
}

TEST_F(BoxTest, StylesAndWidthTwo) {
  const struct {
    uint8_t style;
    const char* rows[4];
  } cases[] = {
      {BoxSingle, {"┌┐", "││", "││", "└┘"}},
      {BoxDouble, {"╔╗", "║║", "║║", "╚╝"}},
      {BoxDoubleHorizontal, {"╒╕", "││", "││", "╘╛"}},
      {BoxDoubleVertical, {"╓╖", "║║", "║║", "╙╜"}},
  };
  for (const auto& c : cases) {
    platform::HeadlessReset();
    DrawBox(1, 2, 3, 6, 15, 0, c.style, false);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(platform::RowUtf8(3 + i), c.rows[i]) << int(c.style);
  }
  platform::HeadlessReset();
  DrawBox(1, 4, 1, 3, 15, 0, BoxDouble, false);
  EXPECT_EQ(platform::RowUtf8(1), "╔══╗");
  EXPECT_EQ(platform::RowUtf8(2), "║  ║");
  EXPECT_EQ(platform::RowUtf8(3), "╚══╝");
}

TEST_F(BoxTest, FullWidthShadowOnlyBelowFromColumnThree) {
  FillScreenWithZ();
  DrawBox(1, 80, 5, 10, 15, 1, BoxDouble, true);
  EXPECT_EQ(platform::RowUtf8(5), "╔" + RepeatUtf8(78, "═") + "╗");
  EXPECT_EQ(CellAt(1, 11).attr, 7);
  EXPECT_EQ(CellAt(2, 11).attr, 7);
  for (int column = 3; column <= 80; ++column) {
    EXPECT_EQ(CellAt(column, 11).attr, 0x08) << column;
    EXPECT_EQ(CellAt(column, 11).ch, 'z') << column;
  }
  EXPECT_EQ(CellAt(1, 12).attr, 7);  // nothing past the shadow row
  EXPECT_EQ(platform::TextAttr(), 0x08);
}

TEST_F(BoxTest, BottomRow24HasNoBottomShadow) {
  FillScreenWithZ();
  DrawBox(10, 20, 20, 24, 15, 1, BoxSingle, true);
  EXPECT_EQ(CellAt(21, 20).attr, 7);  // no shadow beside the top row
  for (int row = 21; row <= 24; ++row) EXPECT_EQ(CellAt(21, row).attr, 0x08) << row;
  for (int column = 1; column <= 80; ++column) EXPECT_EQ(CellAt(column, 25).attr, 7) << column;
  EXPECT_EQ(platform::RowUtf8(25), std::string(80, 'z'));  // nothing scrolled
}

TEST_F(BoxTest, BlankStyleWithShadow) {
  FillScreenWithZ();
  DrawBox(10, 20, 5, 8, 7, 1, BoxBlank, true);
  for (int row = 5; row <= 8; ++row) {
    EXPECT_EQ(RowText(row).substr(9, 11), std::string(11, ' ')) << row;
    EXPECT_EQ(CellAt(10, row).attr, 0x17) << row;
    EXPECT_EQ(CellAt(21, row).attr, row == 5 ? 7 : 0x08) << row;
    EXPECT_EQ(CellAt(21, row).ch, 'z') << row;
  }
  EXPECT_EQ(CellAt(11, 9).attr, 7);
  for (int column = 12; column <= 21; ++column) EXPECT_EQ(CellAt(column, 9).attr, 0x08) << column;
  EXPECT_EQ(CellAt(22, 9).attr, 7);
}

TEST_F(BoxTest, CoordinatesAreClamped) {
  DrawBox(0, 90, 0, 30, 15, 0, BoxSingle, false);
  EXPECT_EQ(CellAt(1, 1).ch, 218);
  EXPECT_EQ(CellAt(80, 1).ch, 191);
  EXPECT_EQ(CellAt(1, 24).ch, 192);
  EXPECT_EQ(CellAt(80, 24).ch, 217);
  EXPECT_EQ(platform::RowUtf8(25), "");
}

}  // namespace
}  // namespace console
