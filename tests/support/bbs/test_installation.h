// The tests' installation: most tests drive one BBS the way the full-screen
// program does, so this helper keeps one installation for the test process, on
// the host the test chose (PosixEnv by default), reporting to the full-screen
// program's reporter unless the test gave another. Tests only: the program
// itself makes its installation at the top and passes it down.
#pragma once

#include "bbs/installation.h"
#include "datafile/report.h"
#include "platform/env.h"
#include "xref/engine.h"

namespace testbbs {

bbs::Installation& Installed();
datafile::EngineState& Engine();
platform::Env& Host();
// The host of the installation and of the console (nullptr: PosixEnv()).
void SetHost(platform::Env* env);
// The reporter of the installation (nullptr: the screen reporter).
void SetReporter(datafile::Reporter* reporter);
// The start-up steps of the installation, and the program's way out (its files
// closed, then the I/O error report) on the exit chain, as the program starts.
void ResetInstallation();
// bbs::OpenInstallation on the installation, with the program's way out on the
// exit chain first, as the program opens it.
bbs::OpenResult OpenInstallation();
// The engine's start-up step alone, with the I/O error report on the exit chain.
void InitDataFileEngine();
// An X-Ref run on the installation, begun anew by xref::BeginRun / BeginCounts.
xref::XrefRun& Run();

}  // namespace testbbs
