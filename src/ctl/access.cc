// tarnwickctl's calls into the xref, bbs and datafile layers: configuration
// loading, the file checks, the alias list, name lookups, the backup images, and
// repair with its dry run over a scratch copy. Kept in this one file so the lower
// layers' reporting can change in one place.
#include "ctl/access.h"

#include <algorithm>
#include <cstdio>
#include <ostream>

#include "bbs/config.h"
#include "bbs/installation.h"
#include "bbs/user_files.h"
#include "datafile/report.h"
#include "datafile/shared_file.h"
#include "platform/dos.h"
#include "platform/env.h"
#include "platform/timing.h"
#include "xref/log.h"

namespace ctl {

namespace {

// Whole files move in pieces that fit one transfer.
constexpr int32_t kPiece = 32768;

Text Join(const Text& folder, const char* name) {
  Text path = folder;
  if (!path.Empty() && path[path.Length() - 1] != '\\' && path[path.Length() - 1] != '/' &&
      path[path.Length() - 1] != ':') {
    path.Append('\\');
  }
  path.Append(name);
  return path;
}

bool Exists(platform::Env& host, const Text& path) {
  int32_t size = 0;
  return platform::DosFindFirst(host, path, &size) == platform::DosOk;
}

// The whole of an open shared file, through the engine's retried reads.
std::vector<uint8_t> ReadWhole(datafile::SharedFile& file) {
  int32_t size = datafile::FileSizeOrHalt(file);
  std::vector<uint8_t> bytes(static_cast<size_t>(std::max(size, 0)));
  for (int32_t done = 0; done < size;) {
    uint16_t piece = static_cast<uint16_t>(std::min(size - done, kPiece));
    datafile::ReadAt(file, bytes.data() + done, done, piece);
    done += piece;
  }
  return bytes;
}

// A tree whose shape is sound enough to walk: readable, with at most lost
// records and a wrong count, which do not change which records are in it.
bool Walkable(const datafile::FileCheck& check) {
  return check.Clean() || check.AllocationOnly();
}

bool OpenDataFileAt(bbs::Installation& installation, datafile::DataFile& file, const Text& path,
                    std::string& message) {
  datafile::EngineState& engine = installation.Engine;
  datafile::MarkDataFileClosed(engine, file);
  if (datafile::OpenDataFile(engine, file, path)) return true;
  message =
      path.Str() + " cannot be opened (DOS error " + std::to_string(engine.LastIoResult) + ")";
  return false;
}

}  // namespace

bool OpenBbs(CtlSession& session, const std::string& bbsDir, BbsPaths& paths,
             std::string& message) {
  bbs::Installation& installation = session.Bbs();
  platform::DetectEnvironment();
  bbs::ResetInstallation(installation);
  paths.installation = &installation;
  if (!bbsDir.empty()) installation.Config.BbsDir = Text(bbsDir);
  if (!bbs::LoadConfiguration(installation, bbs::LoadConfigFile)) {
    message =
        bbsDir.empty()
            ? "no BBS found: no CONFIG.SL2 in the current folder nor in the folder VEVIR names"
            : "no BBS found: no CONFIG.SL2 in " + bbsDir;
    return false;
  }
  paths.bbsDir = installation.Config.BbsDir;
  paths.dataDir = installation.Config.Config.DataPath();
  // An empty data path is the BBS folder: the files are found wherever the
  // configuration was, not wherever tarnwickctl happens to run.
  if (paths.dataDir.Empty()) paths.dataDir = paths.bbsDir;
  paths.config = Join(paths.bbsDir, "CONFIG.SL2");
  paths.users = Join(paths.dataDir, "USER.SL2");
  paths.aliases = Join(paths.dataDir, "ALIAS.SL2");
  paths.nodes = Join(paths.dataDir, "NODES.SL2");
  if (!Exists(installation.Host(), paths.nodes)) paths.nodes = Join(paths.bbsDir, "NODES.SL2");
  paths.dateFormat = installation.Config.Config.DateFormat();
  return true;
}

void CloseBbs(CtlSession& session) {
  bbs::Installation& installation = session.Bbs();
  if (installation.Files.UserFile.isOpen || installation.Files.AliasFile.isOpen) {
    bbs::CloseUserFiles(installation);
  }
  bbs::CloseConfiguration(installation);
}

std::vector<datafile::FileCheck> CheckBbsFiles(const BbsPaths& paths,
                                               std::vector<std::vector<uint8_t>>* images) {
  return xref::CheckFilesAt(paths.installation->Engine, paths.users, paths.aliases, images);
}

bool ReadAliasList(const BbsPaths& paths, std::vector<AliasEntry>& entries,
                   datafile::FileCheck& check) {
  std::vector<uint8_t> image;
  check = datafile::CheckTreeFileAt(paths.installation->Engine, paths.aliases,
                                    bbs::CompareAliasNames, bbs::MinAliasRecordSize, &image);
  if (!Walkable(check)) return false;
  entries.clear();
  for (datafile::RecordNumber n : check.inOrder) {
    bbs::AliasRecord record;
    auto at =
        image.begin() + check.firstRecordOffset + static_cast<ptrdiff_t>(n - 1) * check.recordSize;
    std::copy_n(at, check.recordSize, record.bytes.begin());
    entries.push_back({n, record.AliasName(), record.RealName()});
  }
  return true;
}

std::optional<FoundUser> FindName(const BbsPaths& paths, const Text& name, std::string& message) {
  // The lookups walk the trees link by link; a damaged tree is refused first so
  // that a lookup can never meet the damage.
  std::vector<datafile::FileCheck> checks = CheckBbsFiles(paths);
  if (!Walkable(checks[0]) || !Walkable(checks[1])) {
    message = std::string(Walkable(checks[0]) ? "ALIAS.SL2" : "USER.SL2") +
              " is damaged or unreadable; run tarnwickctl check";
    return std::nullopt;
  }
  bbs::Installation& installation = *paths.installation;
  bbs::UserFilesState& files = installation.Files;
  if (!files.UserFile.isOpen &&
      !OpenDataFileAt(installation, files.UserFile, paths.users, message)) {
    return std::nullopt;
  }
  if (!files.AliasFile.isOpen &&
      !OpenDataFileAt(installation, files.AliasFile, paths.aliases, message)) {
    return std::nullopt;
  }
  FoundUser found;
  found.dateFormat = paths.dateFormat;
  bbs::FindUser(installation, name, found.user, found.userRecord);
  if (found.userRecord != 0) return found;
  bbs::FindAlias(installation, name, found.alias, found.aliasRecord);
  if (found.aliasRecord == 0) return std::nullopt;
  found.byAlias = true;
  bbs::FindUser(installation, found.alias.RealName(), found.user, found.userRecord);
  return found;
}

bool ReadBackupImages(const BbsPaths& paths, std::vector<FileImage>& images, std::string& message) {
  std::vector<std::vector<uint8_t>> bytes;
  std::vector<datafile::FileCheck> checks = CheckBbsFiles(paths, &bytes);
  const char* names[] = {"USER.SL2", "ALIAS.SL2"};
  images.clear();
  for (size_t i = 0; i < checks.size(); ++i) {
    // Damage in the tree is copied as it is; only a file that was not read stops it.
    if (!checks[i].readable) {
      message =
          std::string(names[i]) + ": " + checks[i].findings.front().text + "; no backup taken";
      return false;
    }
    images.push_back({names[i], std::move(bytes[i])});
  }
  bbs::Installation& installation = *paths.installation;
  images.push_back({"CONFIG.SL2", ReadWhole(installation.Config.ConfigFile)});
  datafile::SharedFile nodes;
  nodes.engine = &installation.Engine;
  nodes.path = paths.nodes;
  if (platform::DosOpen(installation.Host(), paths.nodes, &nodes.handle) == platform::DosOk) {
    nodes.mode = datafile::FileModeReadWrite;
    images.push_back({"NODES.SL2", ReadWhole(nodes)});
    platform::DosClose(installation.Host(), nodes.handle);
  }
  return true;
}

bool WriteBackup(platform::Env& host, const Text& folder, const std::vector<FileImage>& images,
                 std::string& message) {
  uint16_t code = platform::DosMakeFolder(host, folder);
  if (code == platform::DosFileExists) {
    message = folder.Str() + " exists already; nothing written";
    return false;
  }
  if (code != platform::DosOk) {
    message = folder.Str() + " cannot be created (DOS error " + std::to_string(code) + ")";
    return false;
  }
  return WriteImages(host, folder, images, message);
}

bool WriteImages(platform::Env& host, const Text& folder, const std::vector<FileImage>& images,
                 std::string& message) {
  for (const FileImage& image : images) {
    Text path = Join(folder, image.name.c_str());
    platform::Handle handle = platform::kNoHandle;
    uint16_t code = platform::DosCreateNew(host, path, &handle);
    for (size_t done = 0; code == platform::DosOk && done < image.bytes.size();) {
      uint16_t piece = static_cast<uint16_t>(std::min<size_t>(image.bytes.size() - done, kPiece));
      uint16_t written = 0;
      code = platform::DosWrite(host, handle, image.bytes.data() + done, piece, &written);
      if (code == platform::DosOk && written < piece) code = platform::DosDiskFull;
      done += written;
    }
    if (handle != platform::kNoHandle) {
      if (code == platform::DosOk) code = platform::DosCommit(host, handle);
      uint16_t closed = platform::DosClose(host, handle);
      if (code == platform::DosOk) code = closed;
    }
    if (code != platform::DosOk) {
      message = path.Str() + " cannot be written (DOS error " + std::to_string(code) + ")";
      return false;
    }
  }
  return true;
}

std::string BackupFolderName(platform::Env& host) {
  platform::DosDate date = host.GetDate();
  platform::DosTime time = host.GetTime();
  char name[32];
  std::snprintf(name, sizeof name, "tarnwick-%04u%02u%02u-%02u%02u%02u", date.year, date.month,
                date.day, time.hour, time.minute, time.second);
  return name;
}

}  // namespace ctl

namespace ctl {

namespace {

const char* const kFileNames[2] = {"USER.SL2", "ALIAS.SL2"};

// At most ten record numbers, then how many more.
std::string RecordList(const std::vector<datafile::RecordNumber>& records) {
  std::string text;
  for (size_t i = 0; i < records.size() && i < 10; ++i) {
    text += (i == 0 ? "" : ", ") + std::to_string(records[i]);
  }
  if (records.size() > 10) text += " and " + std::to_string(records.size() - 10) + " more";
  return text;
}

std::string AllocationLine(const char* name, const datafile::AllocationRepair& r, bool dryRun) {
  std::string line = std::string(name) + ":";
  const char* separator = "";
  if (!r.relinked.empty()) {
    line += std::string(dryRun ? " would link" : " linked") +
            (r.relinked.size() == 1 ? " record " : " records ") + RecordList(r.relinked) +
            " (still in use) back into the tree";
    separator = ";";
  }
  if (!r.freed.empty()) {
    line += std::string(separator) + (dryRun ? " would put" : " put") +
            (r.freed.size() == 1 ? " record " : " records ") + RecordList(r.freed) +
            " on the free list";
    separator = ";";
  }
  if (r.nodeCountSet) {
    line += std::string(separator) + (dryRun ? " would set" : " set") + " the node count from " +
            std::to_string(r.oldNodeCount) + " to " + std::to_string(r.newNodeCount);
  }
  return line;
}

// Keeps every problem and hands it on.
class Collector : public xref::XrefObserver {
 public:
  Collector(std::vector<xref::Problem>& problems, xref::XrefObserver& next)
      : problems_(problems), next_(next) {}
  void Found(const xref::Problem& problem) override {
    problems_.push_back(problem);
    next_.Found(problem);
  }

 private:
  std::vector<xref::Problem>& problems_;
  xref::XrefObserver& next_;
};

// The allocation repair of each file and then, once both pass the engine's check
// under both header locks, the four passes over the files open in the user and
// alias slots of installation.
void RepairOpenFiles(bbs::Installation& installation, RelationsRun& run,
                     xref::XrefObserver& observer, bool dryRun) {
  datafile::DataFile* files[2] = {&installation.Files.UserFile, &installation.Files.AliasFile};
  const datafile::CompareFunc compares[2] = {bbs::CompareUserNames, bbs::CompareAliasNames};
  const uint16_t minimum[2] = {bbs::MinUserRecordSize, bbs::MinAliasRecordSize};
  for (int i = 0; i < 2; ++i) {
    datafile::AllocationRepair repair =
        datafile::RepairAllocation(*files[i], compares[i], minimum[i]);
    if (!repair.refusal.empty()) {
      run.refusal = std::string(kFileNames[i]) + ": " + repair.refusal;
      return;
    }
    if (repair.written) run.allocation.push_back(AllocationLine(kFileNames[i], repair, dryRun));
  }
  xref::RunCheck check = xref::CheckFilesForRun(installation);
  if (check.lockRefused) {
    run.refusal = "another process kept a header lock; the passes did not run";
    return;
  }
  if (!check.damage.empty()) {
    run.refusal = check.damage.front() + "; the passes did not run";
    return;
  }
  Collector collector(run.problems, observer);
  xref::XrefRun passes(installation);
  xref::RunPasses(passes, collector);
  run.ran = true;
  if (datafile::Failed(installation.Engine)) {
    run.refusal = installation.Engine.Failure.ToString();
  }
}

// The first damaged or unreadable file of checks, as a line; empty when none.
std::string FirstDamage(const std::vector<datafile::FileCheck>& checks) {
  for (size_t i = 0; i < checks.size() && i < 2; ++i) {
    if (xref::Damaged(checks[i])) return xref::DamageLine(kFileNames[i], checks[i]);
  }
  return {};
}

bool OpenBothFiles(bbs::Installation& installation, const Text& users, const Text& aliases,
                   std::string& message) {
  bbs::UserFilesState& files = installation.Files;
  return OpenDataFileAt(installation, files.UserFile, users, message) &&
         OpenDataFileAt(installation, files.AliasFile, aliases, message);
}

// A new folder for the scratch copy under TMPDIR (else /tmp); the name carries
// the time and a number tried upwards, as another run may hold one.
bool MakeScratchFolder(platform::Env& host, Text& folder, std::string& message) {
  std::string base = platform::DosGetVariable(host, "TMPDIR");
  if (base.empty()) base = "/tmp";
  if (base.back() != '/') base += '/';
  uint16_t code = platform::DosOk;
  for (int n = 0; n < 100; ++n) {
    folder = Text(base + "tarnwickctl-" + BackupFolderName(host) + "-" + std::to_string(n));
    code = platform::DosMakeFolder(host, folder);
    if (code != platform::DosFileExists) break;
  }
  if (code == platform::DosOk) return true;
  message =
      "no scratch folder could be made in " + base + " (DOS error " + std::to_string(code) + ")";
  return false;
}

}  // namespace

RelationsRun DryRunRelations(const BbsPaths& paths, const std::vector<datafile::FileCheck>& checks,
                             const std::vector<std::vector<uint8_t>>& images) {
  RelationsRun run;
  run.refusal = FirstDamage(checks);
  if (!run.refusal.empty() || images.size() < 2) {
    run.refusal += "; relations not judged";
    return run;
  }
  platform::Env& host = paths.installation->Host();
  Text folder;
  if (!MakeScratchFolder(host, folder, run.refusal)) return run;
  std::vector<FileImage> copies = {{kFileNames[0], images[0]}, {kFileNames[1], images[1]}};
  Text users = folder + Text("/USER.SL2");
  Text aliases = folder + Text("/ALIAS.SL2");
  {
    // The copy is an installation of its own: the BBS's files stay open and
    // untouched beside it, and a failure on the copy is pending on it alone.
    bbs::Installation scratch(host, paths.installation->Output());
    scratch.Engine.MultinodeLocking = paths.installation->Engine.MultinodeLocking;
    scratch.Engine.WaitMethod = paths.installation->Engine.WaitMethod;
    if (WriteImages(host, folder, copies, run.refusal) &&
        OpenBothFiles(scratch, users, aliases, run.refusal)) {
      xref::XrefObserver none;
      RepairOpenFiles(scratch, run, none, true);
    }
    if (scratch.Files.UserFile.isOpen || scratch.Files.AliasFile.isOpen) {
      bbs::CloseUserFiles(scratch);
    }
  }
  platform::DosDelete(host, users);
  platform::DosDelete(host, aliases);
  platform::DosRemoveFolder(host, folder);
  return run;
}

RelationsRun RepairBbs(const BbsPaths& paths, xref::XrefObserver& live) {
  RelationsRun run;
  // Both files judged as of one moment before anything is written.
  run.refusal = FirstDamage(CheckBbsFiles(paths));
  if (!run.refusal.empty()) {
    run.refusal += "; nothing written. Restore the file from a backup";
    return run;
  }
  bbs::Installation& installation = *paths.installation;
  if (!OpenBothFiles(installation, paths.users, paths.aliases, run.refusal)) return run;
  xref::XrefLog log(installation.Host());
  log.Open(paths.bbsDir);
  xref::LoggingObserver logging(live, log);
  RepairOpenFiles(installation, run, logging, false);
  log.Close();
  run.logError = log.Error();
  return run;
}

bool TakePendingFailure(CtlSession& session, std::string& message) {
  datafile::EngineState& engine = session.Bbs().Engine;
  if (!datafile::Failed(engine)) return false;
  message = engine.Failure.ToString();
  datafile::ClearFailure(engine);
  return true;
}

void CtlReporter::Message(const datafile::Status& fault) {
  err_ << "tarnwickctl: " << fault.ToString() << "\n" << std::flush;
}

}  // namespace ctl
