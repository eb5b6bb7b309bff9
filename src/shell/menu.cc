// The main menu: the welcome text, the one-item command selector with its arrow
// and hot keys, the dispatch to the commands and the blanking of the area a
// command used before the menu is drawn again.
#include <array>
#include <string_view>

#include "commands/commands.h"
#include "console/screen.h"
#include "platform/console.h"
#include "shell/shell.h"
#include "xref/xref.h"

namespace shell {

using namespace std::string_view_literals;

namespace {

struct MenuEntry {
  std::string_view label;
  // Must be a capital letter, since ReadMenuKey upper-cases each key before SelectCommand compares
  // it with this.
  uint8_t hotKey;
  std::string_view description;
};

// Indexed by CommandItem - 1.
constexpr std::array<MenuEntry, 7> kCommands = {{
    {" Add ", 'A', "Add Alias To User"},
    {" Change ", 'C', "Change User's Alias"},
    {" Delete ", 'D', "Delete User's Alias"},
    {" List ", 'L', "List Context of ALIAS.SL2"},
    {" Search ", 'S', "Search User Information Based On Alias"},
    {" X-Ref ", 'X', "Cross Reference User & Alias Files To Fix Problems "},
    {" Quit ", 'Q', "Quit The Program"},
}};

constexpr uint8_t kEnter = 13;
constexpr uint8_t kEscape = 27;
// A key read as 0 announces an extended key: the next read gives its code, such as the two arrows
// below.
constexpr uint8_t kExtendedPrefix = 0;
constexpr uint8_t kLeftArrow = 75;
constexpr uint8_t kRightArrow = 77;

// Cells blanked after each command: rows 3 to 19, or rows 3 to 23 and the first
// 60 columns of row 24 for the commands that draw further down.
constexpr uint16_t kShortArea = 1360;
constexpr uint16_t kLongArea = 1740;

void DrawWelcome() {
  platform::GotoXY(3, 3);
  console::WriteColored(7, 0, "Welcome to the "sv);
  console::WriteColored(14, 0, "Tarnwick"sv);
  console::WriteColored(7, 0, ". This program was developed to "sv);
  platform::WriteLine();
  platform::GotoXY(1, 4);
  console::WriteColored(7, 0, "simplify the maintenance of aliases on any "sv);
  console::WriteColored(15, 0, "Searchlight BBS "sv);
  console::WriteColored(7, 0, "system."sv);
  platform::WriteLine();
}

// Both reads of an extended key come through here, so after an arrow LastKey holds the arrow's
// code and not the 0 before it.
uint8_t ReadMenuKey() {
  uint8_t key = console::UpperCaseKey(platform::ReadKey());
  console::LastKey() = key;
  return key;
}

}  // namespace

// The order must follow CommandItem, as MainMenu runs entry item - 1: Search, item 5, is entry 4.
// Quit needs no entry because MainMenu returns before the lookup.
std::array<MenuCommand, 6> ShellState::DefaultCommands() {
  return {commands::AddAliasCommand,  commands::ChangeAliasCommand, commands::DeleteAliasCommand,
          commands::AliasListCommand, commands::SearchCommand,      xref::CrossReferenceCommand};
}

ShellState& Shell() {
  static ShellState state;
  return state;
}

// Also clears Installation, which must be set again before MainMenu runs a command.
void ResetShell() {
  Shell() = ShellState();
}

// The outer loop draws the current item, its label at column and row and its description on the
// row below; the inner loop reads keys until one calls for a redraw. Enter returns the item shown.
uint8_t SelectCommand(uint8_t column, uint8_t row, uint8_t fore, uint8_t back, uint8_t current) {
  // The tables hold items 1 to 7 only; anything else starts on Add.
  if (current < ItemAdd || current > ItemQuit) current = ItemAdd;
  for (;;) {
    const MenuEntry& entry = kCommands[current - 1];
    ++Shell().SelectorDraws;
    platform::GotoXY(1, row + 1);
    console::SetColors(10, 0);
    // Descriptions differ in length, so the whole row is blanked first; otherwise the tail of a
    // longer one would stay behind a shorter one.
    console::WriteRun(80, ' ');
    platform::GotoXY(1, row + 1);
    console::WriteColored(10, 0, entry.description);
    platform::WriteLine();
    platform::GotoXY(column, row);
    console::SetColors(7, 0);
    console::WriteRun(10, ' ');
    platform::GotoXY(column, row);
    console::WriteColored(fore, back, entry.label);

    bool moved = false;
    while (!moved) {
      uint8_t key = ReadMenuKey();
      if (key == kEnter) return current;
      if (key == kEscape) return ItemQuit;
      if (key == kExtendedPrefix) {
        uint8_t code = ReadMenuKey();
        // The arrows wrap round: left from Add (1) gives Quit (7), and right from Quit gives Add.
        if (code == kLeftArrow) current = current == ItemAdd ? ItemQuit : current - 1;
        if (code == kRightArrow) current = current == ItemQuit ? ItemAdd : current + 1;
        moved = true;
        continue;
      }
      // A hot key only moves the selector, and Enter must still confirm it. A key that matches no
      // entry leaves moved false, so the next key is read without redrawing.
      for (size_t i = 0; i < kCommands.size(); ++i) {
        if (kCommands[i].hotKey == key) {
          current = static_cast<uint8_t>(i + 1);
          moved = true;
        }
      }
    }
  }
}

void MainMenu() {
  uint8_t selection = ItemAdd;
  for (;;) {
    DrawWelcome();
    platform::GotoXY(1, 10);
    console::WriteColored(3, 0, "Command :"sv);
    uint8_t chosen = SelectCommand(11, 10, 15, 1, selection);
    if (chosen == ItemQuit) {
      console::RestoreCursorShape();
      return;
    }
    // An empty entry runs nothing, yet the area is still blanked and the menu drawn again.
    if (MenuCommand run = Shell().Commands[chosen - 1]) run(*Shell().Installation);
    uint16_t area = chosen <= ItemDelete ? kShortArea : kLongArea;
    platform::GotoXY(1, 3);
    console::FillCells(219, 0, area, false);
    // The selector reopens on the command just run, so Enter alone repeats it.
    selection = chosen;
  }
}

}  // namespace shell
