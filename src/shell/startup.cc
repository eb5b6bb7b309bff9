// Start-up and shutdown: brings the subsystems up in their fixed order, reads the
// command line, shows the environment line and the title bar, loads the BBS
// configuration and data files, runs the main menu and ends with the exit code.
#include <string_view>

#include "bbs/installation.h"
#include "commands/commands.h"
#include "console/screen.h"
#include "platform/console.h"
#include "platform/dos.h"
#include "platform/exit.h"
#include "platform/timing.h"
#include "shell/screen_reporter.h"
#include "shell/shell.h"

namespace shell {

using namespace std::string_view_literals;
using platform::Text;

namespace {

// A space, the small filled square of code page 437 and a space: the bullet in
// front of every line the shell prints before the menu.
constexpr std::string_view kBullet = " \xFE ";

void WriteAbortLine(std::string_view text) {
  console::WriteColored(12, 0, kBullet);
  console::WriteColored(15, 0, text);
  platform::WriteLine();
}

// The way out, newest step first: the files, then the I/O error report.
void CloseFilesStep() {
  if (bbs::Installation* installation = Shell().Installation) {
    bbs::CloseUserFilesAtExit(*installation);
  }
}
void IoErrorReportStep() {
  if (const bbs::Installation* installation = Shell().Installation) {
    IoErrorExitReport(installation->Engine);
  }
}

}  // namespace

void InstallExitSteps() {
  platform::AddExitStep(IoErrorReportStep);
  platform::AddExitStep(CloseFilesStep);
}

void WriteEnvironmentLine() {
  console::WriteColored(9, 0, kBullet);
  const bbs::Installation* installation = Shell().Installation;
  platform::DosVersion version = installation != nullptr
                                     ? installation->Engine.DosVersion
                                     : platform::GetDosVersion(*platform::PosixEnv());
  console::WriteColored(14, 0, EnvironmentText(platform::Timing().Environment, version));
  platform::WriteLine();
}

void DrawTitleBar() {
  console::SetColors(14, 0);
  platform::ClrScr();
  platform::GotoXY(1, 1);
  console::FillCells(219, 1, 80, false);
  console::SetColors(14, 1);
  console::WriteCentered(1, 80, Text(commands::kProgramTitle));
  console::SetColors(7, 0);
}

bool IsBiosSwitch(const char* argument) {
  return argument != nullptr && console::UpperCase(Text(argument)) == Text("/BIOS");
}

platform::Text EnvironmentText(uint8_t environment, platform::DosVersion version) {
  switch (environment) {
    case platform::EnvDoubleDos:
      return "DoubleDOS Detected!";
    case platform::EnvDesqview:
      return "DESQview Detected!";
    case platform::EnvWindowsStandard:
      return "Windows Standard Mode Detected!";
    case platform::EnvWindowsEnhanced:
      return "Windows Enhanced Mode Detected!";
    case platform::EnvOs2:
      return "OS/2 Detected!";
    default:
      break;
  }
  Text line("DOS v");
  line.Append(console::IntToText(version.major));
  line.Append(".");
  line.Append(console::IntToText(version.minor));
  line.Append(" Detected!");
  return line;
}

void RunTarnwick(int argc, char** argv) {
  platform::InitConsole(platform::ConsoleBackend::Terminal);
  RunOnConsole(argc, argv);
}

void RunOnConsole(int argc, char** argv) {
  // The printer stream is opened by the platform on first use, so there is
  // nothing to do for it here.
  platform::DetectEnvironment();
  // The program's one installation, on the host, reporting on the screen. It
  // lives until the process ends: RunOnConsole leaves only through Halt.
  ScreenReporter reporter;
  bbs::Installation installation(*platform::PosixEnv(), reporter);
  Shell().Installation = &installation;
  InstallExitSteps();
  // The installation's start-up steps run first; the command line, the
  // environment line and the title bar come between them and the loading.
  bbs::OpenResult opened = bbs::OpenInstallation(installation, [&] {
    bool biosOutput = false;
    for (int i = 1; i < argc; ++i) {
      if (IsBiosSwitch(argv[i])) biosOutput = true;
    }
    if (biosOutput) platform::SetBiosOutput(true);

    // Cleared in the colours the console started with.
    platform::ClrScr();
    WriteEnvironmentLine();
    platform::Delay(1000);
    DrawTitleBar();
  });

  if (opened != bbs::OpenResult::NoConfiguration) {
    if (opened == bbs::OpenResult::Opened) MainMenu();
    console::SetColors(7, 0);
    platform::WriteLine();
    bbs::CloseConfiguration(installation);
    platform::Halt(0);
  }

  // The loader has already closed what it opened.
  platform::WriteLine();
  platform::WriteLine();
  WriteAbortLine("Could Not Open CONFIG.SL2!"sv);
  WriteAbortLine("Program, Aborting!");
  platform::WriteLine();
  platform::Halt(0);
}

}  // namespace shell
