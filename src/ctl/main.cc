// Entry point of tarnwickctl: runs the command line on the standard streams and
// turns every fatal condition of the layers below into exit status 16: the only
// ones that still end the process are those of reading CONFIG.SL2 (a version
// mismatch, a failed read), which no command can work without.
#include <iostream>

#include "ctl/ctl.h"
#include "platform/console.h"
#include "platform/exit.h"

namespace {

// Installed first, so it runs last on a fatal halt, after the lower layers have
// closed their files and said what went wrong: whatever code they chose (a
// version mismatch, an I/O error number), tarnwickctl reports status 16, as
// JSON too when that was asked for.
void FatalIsSetup() {
  std::cout << ctl::FatalErrorJson(ctl::kExitSetup) << std::flush;
  platform::Halt(ctl::kExitSetup);
}

}  // namespace

int main(int argc, char** argv) {
  platform::AddExitStep(FatalIsSetup);
  int status = ctl::RunCtl(argc, argv, std::cout, std::cerr);
  // Messages the lower layers wrote to the console (a LOCK report) go to
  // standard error.
  platform::ShutdownConsole();
  return status;
}
