// One BBS installation as this process works on it: the configuration and node
// files, the user and alias files and the shared record buffers of the alias
// commands in one object, and the start-up order that opens them.
#pragma once

#include <cstdint>
#include <functional>

#include "bbs/config.h"
#include "bbs/records.h"
#include "bbs/user_files.h"
#include "datafile/shared_file.h"

namespace bbs {

struct Installation {
  ConfigState Config;
  UserFilesState Files;
  CommandRecords Records;
  // The data file engine's process-wide state (LastIoResult, MultinodeLocking, the
  // DOS version): the engine owns it, the loader sets its locking from Config.
  datafile::EngineState& Engine = datafile::Engine();
};

// The process's installation: the full-screen program, the tools and the tests
// each work on exactly this one. Configuration(), UserFiles() and Shared() are
// its parts.
Installation& Installed();

// The start-up steps in their fixed order: the configuration state and the open
// mode, the data file engine with its exit report, the user and alias file state
// with its exit steps (and the spare slots'); the shared record buffers emptied.
// Nothing is open afterwards. Tests call it to begin from a clean installation.
// Requires: nothing of the installation is open (its files would be forgotten).
void ResetInstallation();

enum class OpenResult : uint8_t {
  Opened,           // configuration, node, user and alias files open
  NoConfiguration,  // CONFIG.SL2 or NODES.SL2 could not be opened; nothing is open
  NoUserFiles,      // USER.SL2 or ALIAS.SL2 could not be opened (a line names it);
                    // the configuration files stay open
};

// Opens the installation as the program starts: ResetInstallation, then
// afterStartup (the shell's environment line and title bar, which come between
// the start-up steps and the loading), then the configuration and node file
// (LoadConfiguration with both bits) and the user and alias files. A version
// mismatch ends the program inside (exit code 1).
OpenResult OpenInstallation(const std::function<void()>& afterStartup = {});

// Closes the user and alias files, then the configuration files; harmless when
// they are closed already.
void CloseInstallation();

}  // namespace bbs
