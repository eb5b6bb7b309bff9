// The program shell: start-up order, the environment line and title bar, loading
// of the configuration and data files, the main menu and the exit codes.
#pragma once

#include <cstdint>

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

void MainMenu();
uint8_t SelectCommand(uint8_t column, uint8_t row, uint8_t fore, uint8_t back, uint8_t current);

}  // namespace shell
