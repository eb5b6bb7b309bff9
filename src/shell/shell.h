// The program shell: start-up order, the environment line and title bar, loading
// of the configuration and data files, the main menu and the exit codes.
#pragma once

#include <array>
#include <cstdint>

#include "bbs/installation.h"
#include "platform/env.h"
#include "platform/text.h"

namespace shell {

enum CommandItem : uint8_t {
  ItemAdd = 1,
  ItemChange = 2,
  ItemDelete = 3,
  ItemList = 4,
  ItemSearch = 5,
  ItemXref = 6,
  ItemQuit = 7,
};

// Runs the whole program; returns only through Halt().
[[noreturn]] void RunTarnwick(int argc, char** argv);
// Everything RunTarnwick does after starting the terminal console, on a console
// that is already started (tests start a headless one and queue keys first).
[[noreturn]] void RunOnConsole(int argc, char** argv);

// The menu until Quit, every command on the shell's installation.
// Requires: Shell().Installation is set.
void MainMenu();
uint8_t SelectCommand(uint8_t column, uint8_t row, uint8_t fore, uint8_t back, uint8_t current);

// Start-up screens: the environment line at the cursor (bullet in (9, 0), text
// in (14, 0), line break), and the title bar on a cleared screen, leaving (7, 0).
void WriteEnvironmentLine();
void DrawTitleBar();

// True when argument, upper-cased (ASCII letters only), is exactly "/BIOS".
bool IsBiosSwitch(const char* argument);
// The text of the environment line for an Environment code; for plain DOS the
// version as "DOS v<major>.<minor> Detected!" in plain decimal numbers.
platform::Text EnvironmentText(uint8_t environment, platform::DosVersion version);

// Process-wide state of the shell, the top of the full-screen program; tests may
// reset it. It holds the program's one pointer to its installation: the menu's
// commands and the way out (InstallExitSteps) need it, and nothing below the
// screen reaches it.
using MenuCommand = void (*)(bbs::Installation& installation);
struct ShellState {
  // The installation the program works on; set by RunOnConsole (tests set
  // their own).
  bbs::Installation* Installation = nullptr;
  // How often SelectCommand has drawn its label and description (keys that do
  // nothing must not redraw).
  uint32_t SelectorDraws = 0;
  // The operations the menu runs for items 1 to 6 (index item - 1): the alias
  // commands and X-Ref; tests put their own screens in their place.
  std::array<MenuCommand, 6> Commands = DefaultCommands();

  static std::array<MenuCommand, 6> DefaultCommands();
};
ShellState& Shell();
void ResetShell();

// Installs the program's way out on the exit chain: on every Halt the files of
// Shell().Installation are closed (the spare slots first), then the I/O error
// report of its engine is shown. Nothing is done while no installation is set.
void InstallExitSteps();

}  // namespace shell
