// Entry point of tarnwickctl: runs the command line on the standard streams. The
// lower layers' fatal conditions come back to RunCtl as its exit status 2; no
// console is started, none is linked.
#include <iostream>

#include "ctl/ctl.h"

int main(int argc, char** argv) {
  int status = ctl::RunCtl(argc, argv, std::cout, std::cerr);
  std::cout.flush();
  return status;
}
