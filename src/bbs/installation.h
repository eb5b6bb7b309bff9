// One BBS installation as this process works on it: its host (Env) and reporter,
// its data file engine (pending failure, LastIoResult, locking switch, DOS
// version), the configuration and node files, the user and alias files and the
// shared record buffers of the alias commands in one object, and the start-up
// order that opens them. Two installations in one process share nothing: a
// failure pending on one leaves the other working.
#pragma once

#include <cstdint>
#include <functional>

#include "bbs/config.h"
#include "bbs/records.h"
#include "bbs/user_files.h"
#include "datafile/report.h"
#include "datafile/shared_file.h"
#include "platform/env.h"

namespace bbs {

struct Installation {
  // Starts from a clean state (ResetInstallation) on host, reporting to
  // reporter; both must outlive the installation.
  Installation(platform::Env& host, datafile::Reporter& reporter);
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;

  platform::Env& Host() const { return *Engine.Host; }
  datafile::Reporter& Output() const { return *Engine.Output; }

  // Every file below belongs to this engine; the loader sets its locking from
  // Config.
  datafile::EngineState Engine;
  ConfigState Config;
  UserFilesState Files;
  CommandRecords Records;
};

// The start-up steps in their fixed order: the configuration state and the open
// mode, the data file engine, the user and alias file state (and the spare
// slots'); the shared record buffers emptied. Nothing is open afterwards; the
// host and the reporter stay.
// Requires: nothing of the installation is open (its files would be forgotten).
void ResetInstallation(Installation& installation);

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
// mismatch is a fatal condition (the full-screen reporter ends with exit code 1).
[[nodiscard]] OpenResult OpenInstallation(Installation& installation,
                                          const std::function<void()>& afterStartup = {});

// Closes the user and alias files, then the configuration files; harmless when
// they are closed already.
void CloseInstallation(Installation& installation);

}  // namespace bbs
