// An installation's construction and its start-up order: every part of it is
// reset in one place, so a new or reset installation begins from a clean state.
#include "bbs/installation.h"

namespace bbs {

Installation::Installation(platform::Env& host, datafile::Reporter& reporter)
    : Engine(host, reporter) {
  ResetInstallation(*this);
}

void ResetInstallation(Installation& installation) {
  InitConfiguration(installation);
  datafile::InitDataFileEngine(installation.Engine);
  InitUserFiles(installation);
  installation.Records = CommandRecords{};
}

OpenResult OpenInstallation(Installation& installation, const std::function<void()>& afterStartup) {
  ResetInstallation(installation);
  if (afterStartup) afterStartup();
  if (!LoadConfiguration(installation, LoadConfigFile | LoadNodeFile)) {
    return OpenResult::NoConfiguration;
  }
  if (!OpenUserFiles(installation).IsOk()) return OpenResult::NoUserFiles;
  return OpenResult::Opened;
}

void CloseInstallation(Installation& installation) {
  if (installation.Files.UserFile.isOpen) CloseUserFiles(installation);
  CloseConfiguration(installation);
}

}  // namespace bbs
