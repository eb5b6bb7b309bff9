// tarnwickctl's calls into the xref, bbs and datafile layers: configuration
// loading, the file checks, the alias list, name lookups, the backup images, and
// repair with its dry run over a copy in memory. Kept in this one file so the lower
// layers' reporting can change in one place.
#include "ctl/access.h"

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <span>
#include <utility>

#include "bbs/config.h"
#include "bbs/installation.h"
#include "bbs/user_files.h"
#include "ctl/status.h"
#include "datafile/report.h"
#include "datafile/shared_file.h"
#include "platform/dos.h"
#include "platform/env.h"
#include "platform/host_text.h"
#include "platform/mem_env.h"
#include "platform/timing.h"
#include "xref/log.h"

namespace ctl {

namespace {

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

// A tree whose shape is sound enough to walk: readable, with at most lost
// records and a wrong count, which do not change which records are in it.
bool Walkable(const datafile::FileCheck& check) {
  return check.Clean() || check.AllocationOnly();
}

bool OpenDataFileAt(bbs::Installation& installation, datafile::DataFile& file, const Text& path,
                    std::string& message, platform::Access access) {
  datafile::EngineState& engine = installation.Engine;
  datafile::MarkDataFileClosed(engine, file);
  datafile::Status opened = datafile::OpenDataFile(engine, file, path, access);
  if (opened.IsOk()) return true;
  uint16_t code = datafile::DosCodeOf(opened);
  message = HostPath(installation.Host(), path) +
            " cannot be opened: " + platform::DosErrorName(code) + " (" +
            platform::DosErrorText(code) + ")";
  return false;
}

}  // namespace

std::string HostPath(platform::Env& host, const Text& dosPath) {
  return platform::HostPathAsFound(host, dosPath.Str());
}

bool OpenBbs(CtlSession& session, const std::string& bbsDir, BbsPaths& paths,
             std::string& message) {
  bbs::Installation& installation = session.Bbs();
  platform::DetectEnvironment();
  bbs::ResetInstallation(installation);
  paths.installation = &installation;
  if (!bbsDir.empty()) installation.Config.BbsDir = Text(bbsDir);
  // Every command reads CONFIG.SL2 only: read access to the BBS is enough.
  if (!bbs::LoadConfiguration(installation, bbs::LoadConfigFile | bbs::LoadConfigReadOnly)) {
    uint16_t refused = installation.Config.configOpenError;
    if (refused != 0) {
      // Found but refused: the real cause, not "no BBS".
      message = HostPath(installation.Host(), installation.Config.BbsDir + Text("CONFIG.SL2")) +
                " cannot be opened: " + platform::DosErrorName(refused) + " (" +
                platform::DosErrorText(refused) + ")";
      return false;
    }
    if (datafile::Failed(installation.Engine)) {
      // Found but unusable: its size or version, or its read.
      message = HostPath(installation.Host(), installation.Config.BbsDir + Text("CONFIG.SL2")) +
                ": " + installation.Engine.Failure.ToString();
      datafile::ClearFailure(installation.Engine);
      return false;
    }
    platform::Env& host = installation.Host();
    const std::string vevir = host.GetVariable("VEVIR");
    message =
        bbsDir.empty()
            ? "no BBS found: no CONFIG.SL2 in the current folder nor in the folder VEVIR names"
            : "no BBS found: no CONFIG.SL2 in " + HostPath(host, Text(bbsDir));
    const std::string hint = platform::DriveMappingHint(host, bbsDir.empty() ? vevir : bbsDir);
    if (!hint.empty()) message += "; " + hint;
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

bool OtherNodesRun(const BbsPaths& paths) {
  return paths.installation != nullptr && paths.installation->Engine.MultinodeLocking;
}

std::vector<datafile::FileCheck> CheckBbsFiles(const BbsPaths& paths,
                                               std::vector<platform::ByteImage>* images) {
  return xref::CheckFilesAt(paths.installation->Engine, paths.users, paths.aliases, images);
}

bool ReadAliasList(const BbsPaths& paths, AliasList& list) {
  list.check =
      datafile::CheckTreeFileAt(paths.installation->Engine, paths.aliases, bbs::CompareAliasNames,
                                bbs::MinAliasRecordSize, &list.image);
  return Walkable(list.check);
}

AliasEntry AliasList::Entry(size_t k) const {
  const datafile::RecordNumber n = check.inOrder[k];
  bbs::AliasRecord record;
  auto at =
      image.begin() + check.firstRecordOffset + static_cast<ptrdiff_t>(n - 1) * check.recordSize;
  std::copy_n(at, check.recordSize, record.bytes.begin());
  return {n, record.AliasName(), record.RealName()};
}

std::optional<FoundUser> FindName(const BbsPaths& paths, const Text& name, std::string& message,
                                  int& status) {
  // The lookups walk the trees link by link; a damaged tree is refused first so
  // that a lookup can never meet the damage.
  std::vector<datafile::FileCheck> checks = CheckBbsFiles(paths);
  if (!Walkable(checks[0]) || !Walkable(checks[1])) {
    const datafile::FileCheck& bad = Walkable(checks[0]) ? checks[1] : checks[0];
    status = FileStatus(bad);
    message = std::string(Walkable(checks[0]) ? "ALIAS.SL2" : "USER.SL2") +
              (bad.readable ? " is damaged" : " cannot be read") + "; run tarnwickctl check";
    return std::nullopt;
  }
  status = kExitSetup;  // should an open below fail
  bbs::Installation& installation = *paths.installation;
  bbs::UserFilesState& files = installation.Files;
  // A lookup only reads: read access is enough.
  if (!files.UserFile.isOpen && !OpenDataFileAt(installation, files.UserFile, paths.users, message,
                                                platform::Access::ReadOnly)) {
    return std::nullopt;
  }
  if (!files.AliasFile.isOpen && !OpenDataFileAt(installation, files.AliasFile, paths.aliases,
                                                 message, platform::Access::ReadOnly)) {
    return std::nullopt;
  }
  FoundUser found;
  found.dateFormat = paths.dateFormat;
  if (!bbs::FindUser(installation, name, found.user, found.userRecord).IsOk()) return std::nullopt;
  if (found.userRecord != 0) return found;
  if (!bbs::FindAlias(installation, name, found.alias, found.aliasRecord).IsOk() ||
      found.aliasRecord == 0) {
    return std::nullopt;
  }
  found.byAlias = true;
  // A fault leaves the owner unknown (record 0) and stays pending for the caller.
  static_cast<void>(
      bbs::FindUser(installation, found.alias.RealName(), found.user, found.userRecord));
  return found;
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

// The key of a problem: its pass, then each name after its length (at most 255
// bytes, so one byte says it), so no two different problems share one.
std::string ProblemKey(const xref::Problem& problem) {
  std::string key(1, static_cast<char>(problem.pass));
  for (const std::string* name : {&problem.userName, &problem.aliasName}) {
    key += static_cast<char>(name->size());
    key += *name;
  }
  return key;
}

// Keeps every problem and hands it on. With earlier problems, a repair is let
// through only when an earlier look found the same problem (ProblemSet): one
// hash lookup each, however many problems there are.
class Collector : public xref::XrefObserver {
 public:
  Collector(std::vector<xref::Problem>& problems, xref::XrefObserver& next,
            const ProblemSet* earlier)
      : problems_(problems), next_(next), earlier_(earlier) {}
  void PassBegins(int pass, int32_t count) override { next_.PassBegins(pass, count); }
  void Progress(int pass, int32_t i, int32_t count) override { next_.Progress(pass, i, count); }
  void PassEnds(int pass) override { next_.PassEnds(pass); }
  void Found(const xref::Problem& problem) override {
    problems_.push_back(problem);
    next_.Found(problem);
  }
  bool MayRepair(const xref::Problem& problem, std::string& reason) override {
    if (earlier_ == nullptr || earlier_->Contains(problem)) return true;
    reason =
        "not found by the first look: another node's update may be in flight; left for "
        "the next run";
    return false;
  }

 private:
  std::vector<xref::Problem>& problems_;
  xref::XrefObserver& next_;
  const ProblemSet* earlier_;
};

// The passes did not run: another process kept a header lock.
void RefuseBusy(RelationsRun& run) {
  run.refusal = "another process kept a header lock; the passes did not run";
  run.refusalStatus = kExitBusy;
}

const datafile::CompareFunc kCompares[2] = {bbs::CompareUserNames, bbs::CompareAliasNames};
const uint16_t kMinimumSizes[2] = {bbs::MinUserRecordSize, bbs::MinAliasRecordSize};

// The user and alias files of installation as one check sees them.
std::vector<datafile::OpenTreeFile> BothFiles(bbs::Installation& installation) {
  return {{&installation.Files.UserFile, kCompares[0], kMinimumSizes[0]},
          {&installation.Files.AliasFile, kCompares[1], kMinimumSizes[1]}};
}

// The allocation repair of each file and then, once both pass, the four passes
// over the files open in the user and alias slots of installation. Requires:
// both header locks are held (BeginUpdates of BothFiles) and checks is the
// judgement of both files under them, so every mend acts on exactly the state
// judged; the brackets are ended here. That judgement, with a file judged
// again after a mend wrote to it, is the check the passes start from. With
// earlier, only what earlier found is mended. The allocation repairs go to
// log as well, when given.
void RepairOpenFiles(bbs::Installation& installation, std::vector<datafile::FileCheck> checks,
                     RelationsRun& run, xref::XrefObserver& observer, bool dryRun,
                     const EarlierLook* earlier = nullptr, xref::XrefLog* log = nullptr) {
  const std::vector<datafile::OpenTreeFile> files = BothFiles(installation);
  for (size_t i = 0; i < 2; ++i) {
    const datafile::FileCheck* before =
        earlier != nullptr && earlier->checks.size() == 2 ? &earlier->checks[i] : nullptr;
    datafile::AllocationRepair repair =
        datafile::MendAllocation(*files[i].file, kCompares[i], std::move(checks[i]), before);
    checks[i] = std::move(repair.found);
    if (repair.inFlight) {
      run.allocation.push_back(std::string(kFileNames[i]) +
                               ": records on neither list or the node count changed since the "
                               "first look (another node's update may be in flight); left for "
                               "the next run");
      continue;
    }
    if (!repair.refusal.empty()) {
      datafile::EndUpdates(files);
      run.refusal = std::string(kFileNames[i]) + ": " + repair.refusal;
      run.refusalStatus =
          checks[i].unreadableCode != 0 ? UnreadableStatus(checks[i].unreadableCode) : kExitDamaged;
      return;
    }
    if (!repair.written) continue;
    run.allocation.push_back(AllocationLine(kFileNames[i], repair, dryRun));
    if (log != nullptr) log->WriteLine(run.allocation.back());
    // What the mends made of the file, under the same lock.
    checks[i] = datafile::JudgeOpenFile(*files[i].file, kCompares[i], kMinimumSizes[i],
                                        datafile::Order::NotKept);
  }
  datafile::EndUpdates(files);
  // After a failure nothing more is locked or read: the passes do not start.
  if (datafile::Failed(installation.Engine)) {
    RefuseBusy(run);
    return;
  }
  xref::XrefRun passes(installation);
  // A dry run works on a copy in memory that nothing else reaches.
  passes.stillFiles = dryRun;
  xref::RunCheck check = xref::RunCheckFor(passes, std::move(checks[0]), std::move(checks[1]));
  if (!check.damage.empty()) {
    run.refusal = check.damage.front() + "; the passes did not run";
    run.refusalStatus = kExitDamaged;
    return;
  }
  Collector collector(run.problems, observer, earlier != nullptr ? &earlier->problems : nullptr);
  const datafile::Status passed = xref::RunPasses(passes, collector);
  run.ran = true;
  if (!passed.IsOk()) {
    run.refusal = passed.ToString();
    run.refusalStatus = kExitDamaged;
  }
}

// The first damaged or unreadable file of checks, as a line (empty when none),
// and the status it gives.
std::string FirstDamage(const std::vector<datafile::FileCheck>& checks, int& status) {
  for (size_t i = 0; i < checks.size() && i < 2; ++i) {
    if (!xref::Damaged(checks[i])) continue;
    status = FileStatus(checks[i]);
    return xref::DamageLine(kFileNames[i], checks[i]);
  }
  return {};
}

bool OpenFilesOf(bbs::Installation& installation, const Text& users, const Text& aliases,
                 std::string& message) {
  bbs::UserFilesState& files = installation.Files;
  return OpenDataFileAt(installation, files.UserFile, users, message,
                        platform::Access::ReadWrite) &&
         OpenDataFileAt(installation, files.AliasFile, aliases, message,
                        platform::Access::ReadWrite);
}

}  // namespace

bool OpenBothFiles(const BbsPaths& paths, const Text& users, const Text& aliases,
                   std::string& message) {
  return OpenFilesOf(*paths.installation, users, aliases, message);
}

ProblemSet::ProblemSet(const std::vector<xref::Problem>& problems) {
  keys_.reserve(problems.size());
  for (const xref::Problem& p : problems) keys_.insert(ProblemKey(p));
}

bool ProblemSet::Contains(const xref::Problem& problem) const {
  return keys_.count(ProblemKey(problem)) != 0;
}

RelationsRun DryRunRelations(const BbsPaths& paths, const std::vector<datafile::FileCheck>& checks,
                             std::vector<platform::ByteImage> images,
                             xref::XrefObserver* progress) {
  RelationsRun run;
  run.refusal = FirstDamage(checks, run.refusalStatus);
  if (!run.refusal.empty() || images.size() < 2) {
    run.refusal += "; relations not judged";
    if (run.refusalStatus == 0) run.refusalStatus = kExitDamaged;
    return run;
  }
  // The copy lives in memory only, as an installation of its own: no user data
  // reaches any folder, nothing is left behind whatever ends the run, the BBS's
  // files stay open and untouched beside it, and a failure on the copy is
  // pending on the copy alone.
  platform::MemEnv memory(&paths.installation->Host());
  // Moved, not copied: the dry run holds the two files once.
  if (!memory.PutFile(kFileNames[0], std::move(images[0])) ||
      !memory.PutFile(kFileNames[1], std::move(images[1]))) {
    run.refusal = "not enough memory for a copy of the files; relations not judged";
    run.refusalStatus = kExitSetup;
    return run;
  }
  bbs::Installation scratch(memory, paths.installation->Output());
  scratch.Engine.MultinodeLocking = paths.installation->Engine.MultinodeLocking;
  scratch.Engine.WaitMethod = paths.installation->Engine.WaitMethod;
  if (OpenFilesOf(scratch, Text(kFileNames[0]), Text(kFileNames[1]), run.refusal)) {
    xref::XrefObserver none;
    // The copy holds the very bytes checks judged, and nothing else reaches
    // it: their judgement stands for it, under locks that nothing can refuse.
    if (datafile::BeginUpdates(BothFiles(scratch)) == 2) {
      RepairOpenFiles(scratch, checks, run, progress != nullptr ? *progress : none, true);
    } else {
      RefuseBusy(run);
    }
  } else {
    run.refusalStatus = kExitSetup;
  }
  if (scratch.Files.UserFile.isOpen || scratch.Files.AliasFile.isOpen) {
    bbs::CloseUserFiles(scratch);
  }
  return run;
}

RelationsRun RepairBbs(const BbsPaths& paths, xref::XrefObserver& live,
                       const EarlierLook* earlier) {
  RelationsRun run;
  bbs::Installation& installation = *paths.installation;
  bbs::UserFilesState& files = installation.Files;
  // Both files opened for writing and judged as of one moment, under both
  // header locks, before anything is written; the mends are made under the
  // same locks.
  datafile::RepairStart start = datafile::BeginRepairAt(
      installation.Engine,
      {{paths.users, kCompares[0], kMinimumSizes[0], datafile::Order::NotKept},
       {paths.aliases, kCompares[1], kMinimumSizes[1], datafile::Order::NotKept}},
      {&files.UserFile, &files.AliasFile});
  run.refusal = FirstDamage(start.checks, run.refusalStatus);
  if (!run.refusal.empty()) {
    run.refusal += run.refusalStatus == kExitDamaged
                       ? "; nothing written. tarnwickctl repair --rebuild rebuilds the tree and "
                         "the free list from the records"
                       : "; nothing written";
  } else if (!start.held) {
    // Sound, but not to be opened for writing: the open's own message.
    const Text filePaths[2] = {paths.users, paths.aliases};
    for (size_t i = 0; i < 2 && run.refusal.empty(); ++i) {
      const uint16_t code = start.refusedCodes[i];
      if (code == 0) continue;
      run.refusal = HostPath(installation.Host(), filePaths[i]) +
                    " cannot be opened: " + platform::DosErrorName(code) + " (" +
                    platform::DosErrorText(code) + ")";
    }
    run.refusalStatus = kExitSetup;
  }
  if (!run.refusal.empty()) {
    if (start.held) datafile::EndUpdates(BothFiles(installation));
    if (files.UserFile.isOpen || files.AliasFile.isOpen) bbs::CloseUserFiles(installation);
    return run;
  }
  // The first look found nothing and the files are as clean under the locks:
  // whatever the passes met now would have appeared since the first look, and
  // none of it would be acted on (check leaves it to the next run the same way).
  if (earlier != nullptr && earlier->clean && start.checks.size() == 2 && start.checks[0].Clean() &&
      start.checks[1].Clean()) {
    datafile::EndUpdates(BothFiles(installation));
    run.ran = !datafile::Failed(installation.Engine);
    if (!run.ran) RefuseBusy(run);
    return run;
  }
  xref::XrefLog log(installation.Host());
  log.Open(paths.bbsDir);
  xref::LoggingObserver logging(live, log);
  RepairOpenFiles(installation, std::move(start.checks), run, logging, false, earlier, &log);
  log.Close();
  run.logError = log.Error();
  return run;
}

RebuildRun RebuildBbsFiles(const BbsPaths& paths, bool dryRun) {
  RebuildRun run;
  bbs::Installation& installation = *paths.installation;
  platform::Env& host = installation.Host();
  // Only a dry run works on images of the files; a rebuild judges each file
  // again under its own hold of the lock, on an image of its own.
  std::vector<platform::ByteImage> images;
  std::vector<datafile::FileCheck> checks = CheckBbsFiles(paths, dryRun ? &images : nullptr);
  const Text filePaths[2] = {paths.users, paths.aliases};
  for (int i = 0; i < 2; ++i) {
    if (!xref::Damaged(checks[i])) continue;
    if (!checks[i].readable) {
      run.refusal = xref::DamageLine(kFileNames[i], checks[i]) +
                    "; without the record geometry there are no records to rebuild from";
      return run;
    }
    RebuiltFile rebuilt{kFileNames[i], {}};
    if (dryRun) {
      rebuilt.outcome.found = checks[i];
      rebuilt.outcome.needed = true;
      rebuilt.outcome.plan = datafile::PlanRebuild(images[i], kCompares[i], kMinimumSizes[i]);
      datafile::ApplyRebuild(rebuilt.outcome.plan, images[i]);
      checks[i] = datafile::CheckTreeImage(images[i], kCompares[i], kMinimumSizes[i]);
      run.files.push_back(std::move(rebuilt));
      continue;
    }
    datafile::DataFile file;
    std::string message;
    if (!OpenDataFileAt(installation, file, filePaths[i], message, platform::Access::ReadWrite)) {
      run.refusal = message;
      return run;
    }
    // The copy is made under the rebuild's own hold of the header lock, of the
    // very bytes it is about to change.
    // Each damaged file is copied as a backup of its own, whole or absent, with
    // the source's permission bits and owner.
    auto backup = [&](std::span<const uint8_t> image, std::string& why) {
      BackupFile copy{kFileNames[i], image, {}};
      platform::DosAccessOf(host, file.file.handle, &copy.access);
      std::string made;
      if (!WriteBackup(host, paths.dataDir, BackupFolderName(host), {copy}, made, why)) {
        return false;
      }
      run.backupFolders.push_back(made);
      return true;
    };
    rebuilt.outcome =
        datafile::RebuildTreeFile(file, kCompares[i], kMinimumSizes[i], false, backup);
    datafile::CloseDataFile(file);
    const std::string refusal = rebuilt.outcome.refusal;
    if (rebuilt.outcome.needed) run.files.push_back(std::move(rebuilt));
    if (!refusal.empty()) {
      run.refusal = std::string(kFileNames[i]) + ": " + refusal;
      return run;
    }
  }
  if (dryRun) {
    run.checks = std::move(checks);
    run.images = std::move(images);
  }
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
  // OpenBbs says itself why no configuration could be loaded, with the cause.
  if (fault.Kind() == datafile::FaultKind::ConfigMissing ||
      fault.Kind() == datafile::FaultKind::VersionMismatch) {
    return;
  }
  err_ << "tarnwickctl: " << fault.ToString();
  // The host's words beside a DOS code of a transfer, lock or open.
  const bool hostCode =
      fault.Kind() == datafile::FaultKind::Read || fault.Kind() == datafile::FaultKind::Write ||
      fault.Kind() == datafile::FaultKind::Lock || fault.Kind() == datafile::FaultKind::Unlock ||
      fault.Kind() == datafile::FaultKind::Open || fault.Kind() == datafile::FaultKind::FatalIo;
  if (hostCode && fault.Code() != 0 && fault.Code() < 100) {
    err_ << " (" << platform::HostReason(fault.Code()) << ")";
  }
  err_ << "\n" << std::flush;
}

}  // namespace ctl
