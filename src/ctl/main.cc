// Entry point of tarnwickctl: runs the command line on the standard streams. The
// lower layers' fatal conditions come back to RunCtl as exit statuses (status.h);
// no console is started, none is linked.
#include <iostream>

#include "ctl/ctl.h"

int main(int argc, char** argv) {
  return ctl::RunCtl(argc, argv, std::cout, std::cerr);
}
