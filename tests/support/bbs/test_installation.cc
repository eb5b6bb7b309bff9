// The tests' one installation and its settings (see the header).
#include "support/bbs/test_installation.h"

#include "platform/console.h"
#include "platform/exit.h"
#include "shell/screen_reporter.h"
#include "shell/shell.h"

namespace testbbs {

namespace {

// Builds one installation on first use and routes the rest through it: the engine state is its
// member, the host and reporter setters write into that state, and the X-Ref run is constructed
// over it.
shell::ScreenReporter& Screen() {
  static shell::ScreenReporter screen;
  return screen;
}

void IoReportStep() {
  shell::IoErrorExitReport(Engine());
}

}  // namespace

// Allocated once and never deleted, so exit steps that run while the process ends can still reach
// it.
bbs::Installation& Installed() {
  static bbs::Installation* installation = new bbs::Installation(*platform::PosixEnv(), Screen());
  return *installation;
}

datafile::EngineState& Engine() {
  return Installed().Engine;
}

platform::Env& Host() {
  return *Engine().Host;
}

void SetHost(platform::Env* env) {
  Engine().Host = env != nullptr ? env : platform::PosixEnv();
  platform::SetConsoleEnv(env);
}

void SetReporter(datafile::Reporter* reporter) {
  Engine().Output = reporter != nullptr ? reporter : &Screen();
}

void ResetInstallation() {
  bbs::ResetInstallation(Installed());
  shell::Shell().Installation = &Installed();
  shell::InstallExitSteps();
}

bbs::OpenResult OpenInstallation() {
  shell::Shell().Installation = &Installed();
  // Registered before the open, so an open that ends the process still passes through these steps.
  shell::InstallExitSteps();
  return bbs::OpenInstallation(Installed());
}

void InitDataFileEngine() {
  datafile::InitDataFileEngine(Engine());
  platform::AddExitStep(IoReportStep);
}

xref::XrefRun& Run() {
  static xref::XrefRun* run = new xref::XrefRun(Installed());
  return *run;
}

}  // namespace testbbs
