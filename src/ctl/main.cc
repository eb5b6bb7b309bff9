// Entry point of tarnwickctl: runs the command line on the standard streams. The
// lower layers' fatal conditions come back to RunCtl as exit statuses (status.h);
// no console is started, none is linked. Memory that runs out anywhere (a file's
// image, a table of names) ends the command with a message and the setup status
// (the host could not give what the command needs), never an abort.
#include <exception>
#include <iostream>
#include <new>

#include "ctl/ctl.h"
#include "ctl/status.h"
#include "platform/memory.h"

int main(int argc, char** argv) {
  platform::ReturnLargeBuffersWhenFreed();
  int status = ctl::kExitSetup;
  try {
    status = ctl::RunCtl(argc, argv, std::cout, std::cerr);
  } catch (const std::bad_alloc&) {
    std::cout.flush();
    std::cerr << "tarnwickctl: not enough memory to finish the command; it stopped there\n";
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "tarnwickctl: the command stopped: " << e.what() << "\n";
  }
  std::cout.flush();
  return status;
}
