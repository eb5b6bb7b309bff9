// The process's one installation and its start-up order: every part of it is
// reached through Installed(), so one reset begins from a clean state.
#include "bbs/installation.h"

namespace bbs {

Installation& Installed() {
  static Installation installation;
  return installation;
}

ConfigState& Configuration() {
  return Installed().Config;
}

UserFilesState& UserFiles() {
  return Installed().Files;
}

CommandRecords& Shared() {
  return Installed().Records;
}

void ResetInstallation() {
  InitConfiguration();
  datafile::InitDataFileEngine();
  InitUserFiles();
  Installed().Records = CommandRecords{};
}

OpenResult OpenInstallation(const std::function<void()>& afterStartup) {
  ResetInstallation();
  if (afterStartup) afterStartup();
  if (!LoadConfiguration(LoadConfigFile | LoadNodeFile)) return OpenResult::NoConfiguration;
  if (!OpenUserFiles()) return OpenResult::NoUserFiles;
  return OpenResult::Opened;
}

void CloseInstallation() {
  if (UserFile().isOpen) CloseUserFiles();
  CloseConfiguration();
}

}  // namespace bbs
