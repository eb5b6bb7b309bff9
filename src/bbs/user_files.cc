// USER.SL2 and ALIAS.SL2: opening both from the data folder (refusing record
// sizes the record buffers cannot hold), record I/O, the two key comparisons,
// lookups by name, adding and deleting aliases, and the closing of them (and of
// the spare slots) on the program's way out.
#include "bbs/user_files.h"

#include <algorithm>
#include <string>

#include "bbs/alias_ops.h"
#include "bbs/config.h"
#include "bbs/installation.h"
#include "datafile/file_header.h"
#include "datafile/report.h"
#include "datafile/tree.h"
#include "platform/dos.h"

namespace bbs {

namespace {

constexpr int32_t kAliasHeaderPosition = 12;

// TreeFind fills a whole record buffer.
static_assert(RecordBufferSize == datafile::kMaxRecordSize);

// A data file that did not open: a message naming it, unless the fault that kept
// it closed (opened, the open's result) was fatal and so reported already.
datafile::Status ReportNotOpened(Installation& installation, const datafile::Status& opened) {
  if (opened.Kind() == datafile::FaultKind::Open) datafile::Report(installation.Engine, opened);
  return opened;
}

// True when file's records hold the named fields and fit the record buffers;
// otherwise the file is reported as damaged, as any impossible geometry is.
bool RecordSizeFits(const datafile::DataFile& file, const char* name, int minimum) {
  int size = file.recordSize;
  if (size >= minimum && size <= RecordBufferSize) return true;
  datafile::ReportDamage(file.file, std::string(name) + " record size " + std::to_string(size) +
                                        " is outside " + std::to_string(minimum) + " to " +
                                        std::to_string(RecordBufferSize));
  return false;
}

void CloseSpareGroup(Installation& installation) {
  UserFilesState& state = installation.Files;
  for (datafile::DataFile& file : state.SpareGroup) {
    if (file.isOpen) datafile::CloseDataFile(file);
  }
  for (auto*& buffer : state.SpareBuffers) {
    if (buffer == nullptr) continue;
    buffer->fill(0);
    delete buffer;
    buffer = nullptr;
  }
}

void CloseSparePair(Installation& installation) {
  UserFilesState& state = installation.Files;
  if (state.SparePair[0].isOpen) {
    datafile::CloseDataFile(state.SparePair[0]);
    datafile::CloseDataFile(state.SparePair[1]);
  }
}

bool HoldsOpen(const datafile::SharedFile& file, bool open, const platform::FileIdentity& id) {
  return open && datafile::HostOf(file).IdentityOf(file.handle) == id;
}

}  // namespace

void InitUserFiles(Installation& installation) {
  UserFilesState& state = installation.Files;
  datafile::EngineState& engine = installation.Engine;
  datafile::MarkDataFileClosed(engine, state.UserFile);
  datafile::MarkDataFileClosed(engine, state.AliasFile);
  state.AliasHeaderBlock.fill(0);
  for (datafile::DataFile& file : state.SpareGroup) datafile::MarkDataFileClosed(engine, file);
  for (datafile::DataFile& file : state.SparePair) datafile::MarkDataFileClosed(engine, file);
}

void CloseUserFilesAtExit(Installation& installation) {
  // The order the program's way out has always had: the spare slots first.
  CloseSparePair(installation);
  CloseSpareGroup(installation);
  if (installation.Files.UserFile.isOpen) CloseUserFiles(installation);
}

datafile::Status OpenUserFiles(Installation& installation) {
  UserFilesState& state = installation.Files;
  datafile::EngineState& engine = installation.Engine;
  Text dataPath = installation.Config.Config.DataPath();
  // An empty data path is the folder the configuration was found in: the current
  // one, or the one VEVIR names (where the current folder holds no data files).
  if (dataPath.Empty()) dataPath = installation.Config.BbsDir;
  Text userPath = dataPath + Text("USER.SL2");
  if (datafile::Status opened = datafile::OpenDataFile(engine, state.UserFile, userPath);
      !opened.IsOk()) {
    return ReportNotOpened(installation, opened);
  }
  if (!RecordSizeFits(state.UserFile, "USER.SL2", MinUserRecordSize)) {
    datafile::CloseDataFile(state.UserFile);
    return engine.Failure;
  }
  Text aliasPath = dataPath + Text("ALIAS.SL2");
  if (datafile::Status opened = datafile::OpenDataFile(engine, state.AliasFile, aliasPath);
      !opened.IsOk()) {
    // Without the alias file every command would fail at its first access.
    static_cast<void>(ReportNotOpened(installation, opened));
    datafile::CloseDataFile(state.UserFile);
    return opened;
  }
  if (!RecordSizeFits(state.AliasFile, "ALIAS.SL2", MinAliasRecordSize)) {
    CloseUserFiles(installation);
    return engine.Failure;
  }
  datafile::Status read =
      datafile::ReadAt(state.AliasFile.file, state.AliasHeaderBlock.data(), kAliasHeaderPosition,
                       static_cast<uint16_t>(state.AliasHeaderBlock.size()));
  if (!read.IsOk()) CloseUserFiles(installation);
  return read;
}

void CloseUserFiles(Installation& installation) {
  datafile::CloseDataFile(installation.Files.UserFile);
  if (installation.Files.AliasFile.isOpen) datafile::CloseDataFile(installation.Files.AliasFile);
}

datafile::Status ReadUser(Installation& installation, RecordNumber n, UserRecord& record) {
  return datafile::ReadRecord(installation.Files.UserFile, n, record.Data());
}

datafile::Status WriteUser(Installation& installation, RecordNumber n, const UserRecord& record) {
  return datafile::WriteRecord(installation.Files.UserFile, n, record.Data());
}

datafile::Status ReadAlias(Installation& installation, RecordNumber n, AliasRecord& record) {
  return datafile::ReadRecord(installation.Files.AliasFile, n, record.Data());
}

datafile::Status WriteAlias(Installation& installation, RecordNumber n, const AliasRecord& record) {
  return datafile::WriteRecord(installation.Files.AliasFile, n, record.Data());
}

uint8_t CompareUserNames(const uint8_t* key, const uint8_t* stored) {
  return datafile::CompareNameFields(key, stored, UserKey);
}

uint8_t CompareAliasNames(const uint8_t* key, const uint8_t* stored) {
  return datafile::CompareNameFields(key, stored, AliasKey);
}

// The search copies the record found into record, read in the same walk under
// its lock check: it is the record, without a second read.
datafile::Status FindUser(Installation& installation, const Text& name, UserRecord& record,
                          RecordNumber& n) {
  UserRecord key;
  key.SetRealName(name);
  return datafile::TreeFind(installation.Files.UserFile, key.Data(), UserKey, record.Data(), n);
}

datafile::Status FindAlias(Installation& installation, const Text& name, AliasRecord& record,
                           RecordNumber& n) {
  AliasRecord key;
  key.SetAliasName(name);
  return datafile::TreeFind(installation.Files.AliasFile, key.Data(), AliasKey, record.Data(), n);
}

datafile::DeleteResult DeleteAlias(Installation& installation, const Text& name) {
  AliasRecord work;
  RecordNumber n = 0;
  if (datafile::Status found = FindAlias(installation, name, work, n); !found.IsOk()) {
    return {datafile::DeleteOutcome::Failed, found};
  }
  if (n == 0) return {datafile::DeleteOutcome::NotFound, datafile::Status::Ok()};
  // A deletion refused for want of the lock leaves the record in the tree; freeing
  // it then would put a live record on the free list. The record freed is the one
  // the deletion unlinked under the lock: another node may have deleted and added
  // the alias again since the search above, and the old number may now be live.
  // Unlinking and freeing share one bracket: between two brackets of their own
  // another node (or a repair) would find the record on neither list and could
  // relink or free it before this node frees it. The nested brackets write what
  // they would write alone; only the lock is held across both.
  datafile::DataFile& file = installation.Files.AliasFile;
  if (datafile::Status begun = datafile::BeginUpdate(file, 0); !begun.IsOk()) {
    return {datafile::Failed(file) ? datafile::DeleteOutcome::Failed
                                   : datafile::DeleteOutcome::LockRefused,
            begun};
  }
  RecordNumber removed = 0;
  const datafile::DeleteResult deleted =
      datafile::TreeDelete(file, work.Data(), CompareAliasNames, &removed);
  datafile::Status freed;
  if (deleted.outcome == datafile::DeleteOutcome::Deleted) {
    freed = datafile::FreeRecord(file, removed);
  }
  const datafile::Status ended = datafile::EndUpdate(file);
  if (deleted.outcome != datafile::DeleteOutcome::Deleted) return deleted;
  if (datafile::Failed(file)) return {datafile::DeleteOutcome::Failed, installation.Engine.Failure};
  // What is left to tell is no failure: an unlock that was refused.
  return {datafile::DeleteOutcome::Deleted, freed.IsOk() ? ended : freed};
}

datafile::Status AliasRoot(Installation& installation, RecordNumber& root) {
  return datafile::TreeRoot(installation.Files.AliasFile, root);
}

bool IsHeldOpenFile(Installation& installation, const platform::FileIdentity& id) {
  if (!id.valid) return false;
  const UserFilesState& files = installation.Files;
  const ConfigState& config = installation.Config;
  return HoldsOpen(files.UserFile.file, files.UserFile.isOpen, id) ||
         HoldsOpen(files.AliasFile.file, files.AliasFile.isOpen, id) ||
         HoldsOpen(config.ConfigFile, config.configOpen, id) ||
         HoldsOpen(config.NodeFile, config.nodeOpen, id) ||
         HoldsOpen(config.ChatFile, config.chatOpen, id);
}

void LimitToUserFileAccess(Installation& installation, platform::Handle handle) {
  platform::Env& host = installation.Host();
  const datafile::DataFile& users = installation.Files.UserFile;
  platform::FileAccess limit, own;
  if (!users.isOpen || platform::DosAccessOf(host, users.file.handle, &limit) != platform::DosOk ||
      platform::DosAccessOf(host, handle, &own) != platform::DosOk) {
    return;
  }
  if ((own.mode & ~limit.mode) == 0) return;
  own.mode &= limit.mode;
  bool ownerKept = false;
  // A refusal leaves the file as created; the write that follows reports its own errors.
  (void)platform::DosSetAccess(host, handle, own, &ownerKept);
}

}  // namespace bbs
