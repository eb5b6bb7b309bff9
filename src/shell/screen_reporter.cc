// The screen reporter and the exit report: where the engine's and the BBS
// layer's messages meet the console in the full-screen program.
#include "shell/screen_reporter.h"

#include <string>
#include <string_view>

#include "datafile/shared_file.h"
#include "platform/console.h"
#include "platform/exit.h"
#include "platform/timing.h"

namespace shell {

namespace {

// Ticks waited at the end of the exit report, so it can be read.
constexpr int16_t kReportWaitTicks = 4;

// Console output at the cursor, as bytes; a line longer than the row breaks at a
// blank (a damage line names a path and a fault).
void Say(std::string_view bytes) {
  platform::WriteWrapped(bytes);
}
void SayLine(std::string_view bytes) {
  Say(bytes);
  platform::WriteLine();
}

// Ends the current console line unless the cursor is already at its start.
void FreshLine() {
  if (platform::WhereX() != 1) platform::WriteLine();
}

}  // namespace

void ScreenReporter::Message(const datafile::Status& fault) {
  switch (fault.Kind()) {
    case datafile::FaultKind::ConfigMissing:
      // The shell draws its own abort lines for a missing configuration.
      return;
    case datafile::FaultKind::Open:
      FreshLine();
      break;
    default:
      break;
  }
  SayLine(fault.ToString());
}

void ScreenReporter::Fatal(const datafile::Status& fault) {
  switch (fault.Kind()) {
    case datafile::FaultKind::FatalIo:
      // Only the exit report names it.
      break;
    case datafile::FaultKind::Share:
      // The share texts are told on a line of their own.
      platform::WriteLine();
      SayLine(fault.ToString());
      break;
    case datafile::FaultKind::Damage:
      // At start-up the cursor stands behind the title on row 1.
      FreshLine();
      SayLine(fault.ToString());
      break;
    default:
      SayLine(fault.ToString());
      break;
  }
  platform::Halt(fault.ExitCode());
}

void IoErrorExitReport(const datafile::EngineState& engine) {
  uint16_t code = engine.LastIoResult;
  if (code == 0) return;
  Say("I/O Error Code = ");
  Say(std::to_string(code));
  platform::WriteLine();
  if (code == platform::DosTooManyOpenFiles) {
    SayLine("This error may be due to lack of file handles. Increase the FILES= statement");
    SayLine("in your CONFIG.SYS file, reboot your system and try again.");
    platform::WriteLine();
  }
  if (code == datafile::kShortRead) {
    SayLine("This error usually indicates that a data file is corrupt. If the error occured");
    SayLine("on a message subboard or file area, use the CONFIG program to repair the area.");
    SayLine("If it occured on the User or Alias file, run User/Balance. If you cannot");
    SayLine("resolve the problem, try restoring the affected files from your last backup.");
    platform::WriteLine();
  }
  platform::WaitTicks(*engine.Host, engine.WaitMethod, kReportWaitTicks);
}

}  // namespace shell
