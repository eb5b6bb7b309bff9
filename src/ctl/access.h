// tarnwickctl's one door to the layers below the screen: finding and loading the
// BBS configuration, checking the user and alias files, reading the alias list,
// looking a name up, taking the images of a backup, and running the X-Ref engine
// for repair and its dry run. Every call into the xref, bbs and datafile layers is
// made here and nowhere else in tarnwickctl.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "bbs/installation.h"
#include "bbs/records.h"
#include "datafile/check.h"
#include "datafile/rebuild.h"
#include "datafile/report.h"
#include "platform/memory.h"
#include "platform/text.h"
#include "xref/engine.h"

namespace ctl {

using platform::Text;

// Sends every message of the lower layers (a lock refused, a read that failed)
// at once to err as a line "tarnwickctl: ...", and lets their fatal conditions
// return, pending, instead of ending the process.
class CtlReporter : public datafile::Reporter {
 public:
  explicit CtlReporter(std::ostream& err) : err_(err) {}
  void Message(const datafile::Status& fault) override;
  // Returns: the failure stays pending, the command unwinds, RunCtl reports it.
  void Fatal(const datafile::Status& fault) override { Message(fault); }

 private:
  std::ostream& err_;
};

// tarnwickctl's BBS: the installation its commands work on, on host, with its
// messages going to err. One per run; the dry run makes its own beside it.
class CtlSession {
 public:
  CtlSession(platform::Env& host, std::ostream& err) : reporter_(err), bbs_(host, reporter_) {}
  bbs::Installation& Bbs() { return bbs_; }

 private:
  CtlReporter reporter_;
  bbs::Installation bbs_;
};

// Where the BBS and its files are, once the configuration is loaded, and the
// installation that found them, which every call below works on.
struct BbsPaths {
  bbs::Installation* installation = nullptr;
  Text bbsDir;  // where CONFIG.SL2 was found, with its trailing backslash; empty: here
  Text dataDir;
  Text config, users, aliases, nodes;
  uint8_t dateFormat = 0;
};

// Starts the session's installation as the full-screen program does (the same
// start-up order) and loads CONFIG.SL2 from bbsDir (when given), else the
// current folder, else VEVIR. False with a message when no BBS is found. An
// empty DataPath means the BBS folder itself.
bool OpenBbs(CtlSession& session, const std::string& bbsDir, BbsPaths& paths, std::string& message);
// Closes whatever OpenBbs and the other calls left open.
void CloseBbs(CtlSession& session);

// The file part of check: USER.SL2 (by RealName) and ALIAS.SL2 (by AliasName),
// in that order, read as of one moment (both header locks held together). With
// images, the bytes checked (empty for a file not read); without, the files
// are judged in place. The checks' in-order lists are left empty.
std::vector<datafile::FileCheck> CheckBbsFiles(const BbsPaths& paths,
                                               std::vector<platform::ByteImage>* images = nullptr);
// True on a multinode BBS (the configuration names more than one node): other
// nodes may be changing the files while tarnwickctl reads them.
bool OtherNodesRun(const BbsPaths& paths);

// One alias of the list, in alias order.
struct AliasEntry {
  datafile::RecordNumber record = 0;
  Text alias, owner;
};
// The alias tree in key order, read as of one moment: the image of ALIAS.SL2
// and its check, which holds the records in key order. The entries are made
// one at a time from the image: a million of them at once would take half a
// gigabyte.
struct AliasList {
  platform::ByteImage image;
  datafile::FileCheck check;
  size_t Size() const { return check.inOrder.size(); }
  // The k-th alias in key order.
  AliasEntry Entry(size_t k) const;
};
// False, with the check that refused it in list.check, when the tree cannot
// be walked safely.
bool ReadAliasList(const BbsPaths& paths, AliasList& list);

// A user found by real name or by alias.
struct FoundUser {
  bool byAlias = false;
  datafile::RecordNumber aliasRecord = 0;
  bbs::AliasRecord alias;
  datafile::RecordNumber userRecord = 0;  // 0: the alias names no user
  bbs::UserRecord user;
  uint8_t dateFormat = 0;  // the configuration's, for the dates of user
};
// Checks both files, opens them, finds name as a RealName, else as an AliasName
// and then its owner. Nothing when neither holds it; then message is empty, or
// says why no lookup could be made (a damaged or unreadable file).
// status receives the exit status when no lookup could be made.
std::optional<FoundUser> FindName(const BbsPaths& paths, const Text& name, std::string& message,
                                  int& status);

// The files of a backup: their bytes, the name to give them, and who may read
// them (the source's permission bits and owner).
struct FileImage {
  std::string name;
  platform::ByteImage bytes;
  platform::FileAccess access;
};
// A file of a backup as it is written: the bytes are the caller's, not copied.
struct BackupFile {
  std::string name;
  std::span<const uint8_t> bytes;
  platform::FileAccess access;
};
// Reads USER.SL2 and ALIAS.SL2 while holding both header locks, then CONFIG.SL2,
// NODES.SL2 and XREF.LOG (the last two when present), all for reading only.
// False with a message when a data file cannot be opened or locked.
bool ReadBackupImages(const BbsPaths& paths, std::vector<FileImage>& images, std::string& message);
// Writes files as a new folder in dir, whole or not at all: first into a
// folder of a temporary name (name.partial-N, only this user may enter it), each
// file created new (so never through a symbolic link), given its source's
// permission bits (and owner where this process may), committed, read back and
// compared; only then renamed to name, or name-2, name-3... when that is taken
// (two backups in one second). On any failure what was written is removed and
// nothing carries a final name; a kill leaves at most the partial folder.
// folder receives the final name's host path.
bool WriteBackup(platform::Env& host, const Text& dir, const std::string& name,
                 const std::vector<BackupFile>& files, std::string& folder, std::string& message);
// The files of images, each naming its bytes where they lie.
std::vector<BackupFile> BackupFilesOf(const std::vector<FileImage>& images);
// The folder name for a backup made now by host's clock: tarnwick-YYYYMMDD-HHMMSS,
// local time.
std::string BackupFolderName(platform::Env& host);
// A DOS path as host names it, for messages: no backslashes.
std::string HostPath(platform::Env& host, const Text& dosPath);

// What X-Ref's passes found and did (repair), or would do (the dry run).
struct RelationsRun {
  bool ran = false;     // the passes ran over both files
  std::string refusal;  // why they did not, or why they stopped
  // One line per allocation repair made (or that would be made) before the passes.
  std::vector<std::string> allocation;
  std::vector<xref::Problem> problems;
  uint16_t logError = 0;  // XREF.LOG could not be written (repair only)
  // The exit status of refusal: damaged, busy (a lock kept) or setup (a file
  // that cannot be opened, no memory for the copy); 0 with no refusal.
  int refusalStatus = 0;
};

// The dry run: the allocation repair and the four passes over a copy of images
// (the two files as checks judged them, read as of one moment under both header
// locks) held in memory behind its own Env, through the same layers, so every
// decision is exactly the one repair would make on the files as they were.
// Nothing is written anywhere: not the BBS, not a scratch folder.
// The copy is an installation of its own on a MemEnv over paths' host.
// The images are taken over, so the files are held once.
RelationsRun DryRunRelations(const BbsPaths& paths, const std::vector<datafile::FileCheck>& checks,
                             std::vector<platform::ByteImage> images,
                             xref::XrefObserver* progress = nullptr);

// Opens the two files into the user and alias slots of paths' installation for
// reading and writing. False with a message.
bool OpenBothFiles(const BbsPaths& paths, const Text& users, const Text& aliases,
                   std::string& message);

// repair: checks both files, refuses (nothing written) when either is damaged or
// unreadable; else mends lost records and node counts under the header locks,
// checks both again and runs the four passes on the BBS's files with the same
// decisions and locks as the full-screen X-Ref, each problem appended to XREF.LOG
// in the BBS folder and handed to live as it is found.
// With earlier (an earlier look at both files and their relations), lost records
// and node counts are mended only where the findings under the lock are those of
// earlier's check, and a relation is repaired only when earlier found the same
// problem; the rest is reported as in flight, not repaired.
// Relation problems, the same problem being the same pass, user name and
// alias name (as two looks compare them), for a lookup in constant time
// whatever their number.
class ProblemSet {
 public:
  ProblemSet() = default;
  explicit ProblemSet(const std::vector<xref::Problem>& problems);
  bool Contains(const xref::Problem& problem) const;

 private:
  std::unordered_set<std::string> keys_;
};

struct EarlierLook {
  std::vector<datafile::FileCheck> checks;  // USER.SL2, ALIAS.SL2
  ProblemSet problems;                      // only which problems, not their details
  // Both files judged without a finding and the relations without a problem:
  // nothing the repair could act on. When the files are judged clean again
  // under the repair's locks, the passes are not run a second time.
  bool clean = false;
};
RelationsRun RepairBbs(const BbsPaths& paths, xref::XrefObserver& live,
                       const EarlierLook* earlier = nullptr);

// One file of repair --rebuild that was damaged in shape.
struct RebuiltFile {
  std::string name;  // USER.SL2 or ALIAS.SL2
  datafile::RebuildOutcome outcome;
};
// What repair --rebuild did to the files before the repair proper.
struct RebuildRun {
  std::vector<RebuiltFile> files;          // those that needed a rebuild
  std::vector<std::string> backupFolders;  // where each damaged file was copied, as host paths
  std::string refusal;                     // why a file that needed it was not rebuilt
  // Dry run: both files' checks and images as the rebuild would leave them, for
  // the relations' dry run.
  std::vector<datafile::FileCheck> checks;
  std::vector<platform::ByteImage> images;
};
// Rebuilds each file whose tree or free list is damaged in shape from its
// records, under its header lock, after copying it as it is into a new folder
// tarnwick-YYYYMMDD-HHMMSS in the data folder, a backup of its own for each file
// (WriteBackup). A file that cannot be read, or whose header geometry is
// damaged, is refused. With dryRun nothing is written: the plans are made on
// both files read as of one moment.
RebuildRun RebuildBbsFiles(const BbsPaths& paths, bool dryRun);

// The fatal condition a lower layer left pending on the session's installation
// (a read or write that failed), as its line; false when there is none. It is
// cleared.
bool TakePendingFailure(CtlSession& session, std::string& message);

// One alias change asked for from the shell: the names as given (UTF-8 or raw
// code page 437 bytes).
enum class AliasVerb : uint8_t { Add, Change, Delete };
struct AliasRequest {
  AliasVerb verb = AliasVerb::Add;
  std::string user, alias;
  std::string refusal;  // set when the request could not even be read (import)
};
// What became of one request.
struct AliasResult {
  AliasVerb verb = AliasVerb::Add;
  std::string outcome;         // "added", "changed", "deleted" or why not, e.g. "alias-taken"
  bool done = false;           // the change was made (or, in a dry run, would be)
  int status = 0;              // its exit status bit
  std::string reason;          // the refusal in words; empty when done
  Text user, alias, oldAlias;  // as stored or looked for (code page 437)
  datafile::RecordNumber userRecord = 0, aliasRecord = 0;
};
// Runs the requests one after another, as the screen's Add, Change and Delete
// would with the same names typed, with the same refusals. With dryRun they run
// on a scratch copy of both files (read as of one moment), so each sees what the
// ones before it did and nothing of the BBS is written. False with a message and
// its status when nothing could be run (a damaged file, no scratch folder).
bool RunAliasRequests(const BbsPaths& paths, const std::vector<AliasRequest>& requests, bool dryRun,
                      std::vector<AliasResult>& results, std::string& message, int& status);
// Sends every message of the lower layers (a lock refused, a read that failed)
// at once to err as a line "tarnwickctl: ...", and lets their fatal conditions
// return, pending, instead of ending the process. nullptr restores the screen's
// reporter.
void ReportTo(std::ostream* err);

}  // namespace ctl
