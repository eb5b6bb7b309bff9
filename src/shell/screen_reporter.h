// The full-screen program's side of the lower layers' reports: the reporter that
// writes each message at the console cursor and ends the program on a fatal
// condition, and the I/O error report with its DOS advice that the way out shows
// for the installation's last I/O result.
#pragma once

#include "datafile/report.h"

namespace shell {

// Each line at the console cursor as the program always wrote it, and for a
// fatal condition the exit chain (Halt) with the kind's exit code.
class ScreenReporter : public datafile::Reporter {
 public:
  void Message(const datafile::Status& fault) override;
  void Fatal(const datafile::Status& fault) override;
};

// "I/O Error Code = n" and the advice for the codes that have one, at the
// cursor, then a short wait so it can be read; nothing when engine's
// LastIoResult is 0.
void IoErrorExitReport(const datafile::EngineState& engine);

}  // namespace shell
