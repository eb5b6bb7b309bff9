// The main menu on the headless console: the welcome screen, the selector's keys
// and the blanking of the command area after each command.
#include <gtest/gtest.h>

#include <string>

#include "console/screen.h"
#include "platform/console.h"
#include "shell/shell.h"
#include "support/bbs/test_installation.h"

namespace {

using platform::CellAt;
using platform::RowText;

uint8_t Attr(uint8_t fore, uint8_t back) {
  return static_cast<uint8_t>(back << 4 | fore);
}

class MenuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::InitConsole(platform::ConsoleBackend::Headless);
    platform::HeadlessReset();
    shell::ResetShell();
    shell::Shell().Installation = &testbbs::Installed();
  }
  void TearDown() override { shell::ResetShell(); }

  // The label cells at column 11 of row 10, as wide as the longest label.
  static std::string Label() { return RowText(10).substr(10, 10); }
};

TEST_F(MenuTest, StartScreenShowsWelcomeAndAdd) {
  platform::HeadlessPushKeys("\x1b");
  shell::MainMenu();

  EXPECT_EQ(platform::RowUtf8(3), "  Welcome to the Tarnwick. This program was developed to");
  EXPECT_EQ(platform::RowUtf8(4),
            "simplify the maintenance of aliases on any Searchlight BBS system.");
  EXPECT_EQ(CellAt(18, 3).attr, Attr(14, 0));
  EXPECT_EQ(CellAt(44, 4).attr, Attr(15, 0));
  EXPECT_EQ(RowText(10).substr(0, 9), "Command :");
  EXPECT_EQ(CellAt(1, 10).attr, Attr(3, 0));

  EXPECT_EQ(Label(), " Add      ");
  for (int c = 11; c <= 15; ++c) EXPECT_EQ(CellAt(c, 10).attr, Attr(15, 1)) << c;
  EXPECT_EQ(CellAt(16, 10).attr, Attr(7, 0));
  EXPECT_EQ(platform::RowUtf8(11), "Add Alias To User");
  EXPECT_EQ(CellAt(1, 11).attr, Attr(10, 0));
  EXPECT_EQ(CellAt(80, 11).attr, Attr(10, 0));
}

TEST_F(MenuTest, QuitRestoresTheCursorShape) {
  platform::BiosSetCursorShape(6, 7);
  uint16_t normal = platform::CursorShape();
  platform::BiosSetCursorShape(0, 13);
  ASSERT_NE(platform::CursorShape(), normal);
  platform::HeadlessPushKeys("q\r");
  shell::MainMenu();
  EXPECT_EQ(platform::CursorShape(), normal);
  EXPECT_EQ(platform::HeadlessPendingKeys(), 0u);
}

struct KeyCase {
  uint8_t start;
  std::string keys;
  uint8_t result;
  std::string label;  // shown when the selector returns
  size_t keysLeft;
  uint32_t draws;
};

class SelectorKeys : public MenuTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(SelectorKeys, MoveAndChoose) {
  const KeyCase& k = GetParam();
  platform::HeadlessPushKeys(k.keys);
  uint8_t result = shell::SelectCommand(11, 10, 15, 1, k.start);
  EXPECT_EQ(result, k.result);
  EXPECT_EQ(Label(), k.label);
  EXPECT_EQ(platform::HeadlessPendingKeys(), k.keysLeft);
  EXPECT_EQ(shell::Shell().SelectorDraws, k.draws);
}

using std::string_literals::operator""s;

INSTANTIATE_TEST_SUITE_P(
    Keys, SelectorKeys,
    ::testing::Values(
        KeyCase{1, "\r", 1, " Add      ", 0, 1}, KeyCase{5, "\r", 5, " Search   ", 0, 1},
        // Left on Add wraps to Quit, right on Quit wraps to Add.
        KeyCase{1, "\0K\r"s, 7, " Quit     ", 0, 2}, KeyCase{7, "\0M\r"s, 1, " Add      ", 0, 2},
        KeyCase{3, "\0K\0K\r"s, 1, " Add      ", 0, 3}, KeyCase{3, "\0M\r"s, 4, " List     ", 0, 2},
        // Extended codes are upper-cased like letters: 107 and 109 move too.
        KeyCase{1, "\0k\r"s, 7, " Quit     ", 0, 2}, KeyCase{7, "\0m\r"s, 1, " Add      ", 0, 2},
        // Another extended key redraws but keeps the selection.
        KeyCase{2, "\0;\r"s, 2, " Change   ", 0, 2},
        // Hot keys in both cases only move; Enter then runs.
        KeyCase{1, "Q\rX", 7, " Quit     ", 1, 2}, KeyCase{1, "c\r", 2, " Change   ", 0, 2},
        KeyCase{1, "d\r", 3, " Delete   ", 0, 2}, KeyCase{1, "l\r", 4, " List     ", 0, 2},
        KeyCase{1, "S\r", 5, " Search   ", 0, 2}, KeyCase{1, "x\r", 6, " X-Ref    ", 0, 2},
        KeyCase{6, "a\r", 1, " Add      ", 0, 2}, KeyCase{1, "xq\r", 7, " Quit     ", 0, 3},
        // Esc quits at once whatever is selected.
        KeyCase{1, "\x1b\r", 7, " Add      ", 1, 1}, KeyCase{4, "\x1b", 7, " List     ", 0, 1},
        // Digits, Space, Tab and other letters change nothing and draw nothing.
        KeyCase{3, "19 \tbZ\r", 3, " Delete   ", 0, 1}));

TEST_F(MenuTest, SelectorStoresEveryKeyInLastKey) {
  platform::HeadlessPushKeys(std::string("\0k", 2) + "\r");
  shell::SelectCommand(11, 10, 15, 1, 1);
  EXPECT_EQ(console::LastKey(), 13);
  platform::HeadlessPushKeys(std::string("\0k", 2) + "\x1b");
  shell::SelectCommand(11, 10, 15, 1, 1);
  EXPECT_EQ(console::LastKey(), 27);
}

TEST_F(MenuTest, SelectorClearsTheLongerDescriptionAndLabel) {
  // X-Ref's description is the longest; Add's must not leave its tail behind.
  platform::HeadlessPushKeys("a\r");
  shell::SelectCommand(11, 10, 15, 1, shell::ItemXref);
  EXPECT_EQ(platform::RowUtf8(11), "Add Alias To User");
  EXPECT_EQ(Label(), " Add      ");
}

// Commands replaced by screens that fill rows 3 to 25 and count their runs.
int runs[6];
template <int Item>
void PaintingCommand(bbs::Installation&) {
  ++runs[Item - 1];
  platform::GotoXY(1, 3);
  platform::BiosWriteCharAttr('X', 0x4E, 23 * 80);
}

struct AreaCase {
  char hotKey;
  uint8_t item;
  int lastBlankRow;       // rows 3 to this one are black
  int blankColumnsAfter;  // columns blanked on the row after it
};

class AreaBlanking : public MenuTest, public ::testing::WithParamInterface<AreaCase> {};

TEST_P(AreaBlanking, CommandAreaIsBlankedAndItemStaysSelected) {
  const AreaCase& a = GetParam();
  for (int& r : runs) r = 0;
  shell::Shell().Commands = {PaintingCommand<1>, PaintingCommand<2>, PaintingCommand<3>,
                             PaintingCommand<4>, PaintingCommand<5>, PaintingCommand<6>};
  // Hot key and Enter run the command, Enter alone runs it again, Esc quits.
  platform::HeadlessPushKeys(std::string{a.hotKey, '\r', '\r', '\x1b'});
  shell::MainMenu();

  EXPECT_EQ(runs[a.item - 1], 2);
  for (int i = 0; i < 6; ++i) {
    if (i != a.item - 1) {
      EXPECT_EQ(runs[i], 0) << i;
    }
  }
  // Rows the menu does not draw on are blank black blocks.
  for (int row : {5, 9, 12, a.lastBlankRow}) {
    for (int c = 1; c <= 80; ++c) {
      ASSERT_EQ(CellAt(c, row).ch, 219) << c << "," << row;
      ASSERT_EQ(CellAt(c, row).attr, 0) << c << "," << row;
    }
  }
  int next = a.lastBlankRow + 1;
  for (int c = 1; c <= 80; ++c) {
    uint8_t want = c <= a.blankColumnsAfter ? 219 : 'X';
    ASSERT_EQ(CellAt(c, next).ch, want) << c << "," << next;
  }
  for (int row = next + 1; row <= 25; ++row) EXPECT_EQ(CellAt(1, row).ch, 'X') << row;
  // The menu is drawn again over the blanked area, the item still selected.
  EXPECT_EQ(RowText(3).substr(2, 15), "Welcome to the ");
  EXPECT_EQ(RowText(10).substr(0, 9), "Command :");
  EXPECT_EQ(CellAt(11, 10).attr, Attr(15, 1));
}

INSTANTIATE_TEST_SUITE_P(Areas, AreaBlanking,
                         ::testing::Values(AreaCase{'a', 1, 19, 0}, AreaCase{'c', 2, 19, 0},
                                           AreaCase{'d', 3, 19, 0}, AreaCase{'l', 4, 23, 60},
                                           AreaCase{'s', 5, 23, 60}, AreaCase{'x', 6, 23, 60}));

}  // namespace
