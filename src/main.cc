// Entry point of the tarnwick executable. Memory that runs out anywhere ends the
// program through its exit chain (files closed, the terminal given back) with a
// message and exit code 2, never an abort.
#include <cstdio>
#include <exception>
#include <new>

#include "platform/exit.h"
#include "shell/shell.h"

int main(int argc, char** argv) {
  try {
    shell::RunTarnwick(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fputs("tarnwick: not enough memory to go on\n", stderr);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarnwick: stopped: %s\n", e.what());
  }
  platform::Halt(2);
}
