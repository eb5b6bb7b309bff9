// Entry point of the tarnwick executable.
#include "shell/shell.h"

int main(int argc, char** argv) { shell::RunTarnwick(argc, argv); }
