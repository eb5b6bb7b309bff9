// Entry point of tarnwickctl: runs the command line on the standard streams and
// turns every fatal condition of the layers below into exit status 2.
#include <iostream>

#include "ctl/ctl.h"
#include "platform/console.h"
#include "platform/exit.h"

namespace {

// Installed first, so it runs last on a fatal halt, after the lower layers have
// closed their files and said what went wrong: whatever code they chose (a
// version mismatch, an I/O error number), tarnwickctl reports status 2.
void FatalIsDamaged() {
  platform::Halt(ctl::kExitDamaged);
}

}  // namespace

int main(int argc, char** argv) {
  platform::AddExitStep(FatalIsDamaged);
  int status = ctl::RunCtl(argc, argv, std::cout, std::cerr);
  std::cout.flush();
  // Messages the lower layers wrote to the console (a LOCK report) go to
  // standard error.
  platform::ShutdownConsole();
  return status;
}
