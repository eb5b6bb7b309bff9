// Locating, checking and reading CONFIG.SL2, extending NODES.SL2 and CHAT.SL2 to
// one record per node, and handing the configured settings to the engine (locking)
// and the timer (wait method). The configuration file is never written.
#include "bbs/config.h"

#include <algorithm>
#include <string>

#include "datafile/byte_order.h"
#include "datafile/report.h"
#include "datafile/shared_file.h"
#include "platform/dos.h"
#include "platform/timing.h"

namespace bbs {

namespace {

constexpr int kBbsDirMaxLength = 60;

// A length-prefixed text inside the configuration block, never past its end.
Text ConfigText(const ConfigRecord& config, int offset) {
  int length = std::min<int>(config.bytes[offset], ConfigSize - offset - 1);
  return Text(std::string_view(reinterpret_cast<const char*>(&config.bytes[offset + 1]), length));
}

enum class OpenHow : uint8_t { ReadWrite, ReadOnly, Create };

// Opens (or creates) path as a plain shared file; the host's answer in *code.
bool OpenShared(datafile::SharedFile& file, const Text& path, OpenHow how,
                uint16_t* code = nullptr) {
  platform::Handle handle = platform::kNoHandle;
  uint16_t result = how == OpenHow::Create
                        ? platform::DosCreate(path, &handle)
                        : platform::DosOpen(path, &handle,
                                            how == OpenHow::ReadOnly ? platform::Access::ReadOnly
                                                                     : platform::Access::ReadWrite);
  if (code != nullptr) *code = result;
  if (result != platform::DosOk) return false;
  file.handle = handle;
  file.mode = how == OpenHow::ReadOnly ? datafile::FileModeReadOnly : datafile::FileModeReadWrite;
  file.path = path;
  return true;
}

void CloseShared(datafile::SharedFile& file, bool& openFlag) {
  if (!openFlag) return;
  platform::DosClose(file.handle);  // errors of closing are ignored
  file = datafile::SharedFile{};
  openFlag = false;
}

// Whole records of recordSize in the file; a failing size query is fatal.
int32_t WholeRecords(datafile::SharedFile& file, int32_t recordSize) {
  return datafile::FileSizeOrHalt(file.handle) / recordSize;
}

// Looks for BbsDir + CONFIG.SL2; the size of the directory entry when found.
bool FindConfig(int32_t& size) {
  return platform::DosFindFirst(BbsDir() + Text("CONFIG.SL2"), &size) == platform::DosOk;
}

// The shell draws its own abort lines; other callers learn why the load failed.
void ReportConfigMissing(const char* why) {
  datafile::Report(datafile::Status::Fault(datafile::FaultKind::ConfigMissing, 0,
                                           (BbsDir() + Text("CONFIG.SL2")).Str(), 0, why));
}

// Reads the whole configuration block from the start of the open file.
void ReadConfigRecord() {
  ConfigState& state = Configuration();
  state.Config.bytes.fill(0);
  const std::string path = state.ConfigFile.path.Str();
  if (!state.configOpen) return datafile::FatalIoError(datafile::kFileNotOpen, path);
  uint16_t code = platform::DosSeek(state.ConfigFile.handle, 0);
  if (code != platform::DosOk) return datafile::FatalIoError(code, path);
  uint16_t done = 0;
  code = platform::DosRead(state.ConfigFile.handle, state.Config.bytes.data(), ConfigSize, &done);
  if (code != platform::DosOk) return datafile::FatalIoError(code, path);
  if (done != ConfigSize) return datafile::FatalIoError(datafile::kShortRead, path);
}

// Node and chat positions in 32 bits, so that every node number a 16-bit count
// can name lands on its own record instead of wrapping to a negative offset.
int32_t NodePosition(int16_t k) {
  return static_cast<int32_t>(k) * NodeRecordSize;
}
int32_t ChatPosition(int16_t k) {
  return static_cast<int32_t>(k) * ChatRecordSize;
}

bool PrepareNodeFile() {
  ConfigState& state = Configuration();
  if (!OpenShared(state.NodeFile, state.Config.DataPath() + Text("NODES.SL2"),
                  OpenHow::ReadWrite) &&
      !OpenShared(state.NodeFile, state.BbsDir + Text("NODES.SL2"), OpenHow::ReadWrite)) {
    return false;
  }
  state.nodeOpen = true;
  int16_t nodeCount = state.Config.NodeCount();
  int32_t n = WholeRecords(state.NodeFile, NodeRecordSize);
  if (n <= nodeCount) {
    state.ThisNode.bytes.fill(0);
    for (int32_t k = n; k <= nodeCount; ++k) {
      WriteNodeRecord(static_cast<int16_t>(k), state.ThisNode);
    }
  }
  ReadNodeRecord(state.Config.NodeNumber(), state.ThisNode);
  return true;
}

bool PrepareChatFile() {
  ConfigState& state = Configuration();
  Text chatPath = state.Config.ChatPath();
  Text path = (chatPath.Empty() ? state.Config.DataPath() : chatPath) + Text("CHAT.SL2");
  if (!OpenShared(state.ChatFile, path, OpenHow::ReadWrite) &&
      !OpenShared(state.ChatFile, path, OpenHow::Create))
    return false;
  // Flag first so that a failure below still closes the file.
  state.chatOpen = true;
  int16_t nodeCount = state.Config.NodeCount();
  int32_t n = WholeRecords(state.ChatFile, ChatRecordSize);
  if (n <= nodeCount) {
    std::array<uint8_t, ChatRecordSize> zero{};
    for (int32_t k = n; k <= nodeCount; ++k) {
      WriteChatRecord(static_cast<int16_t>(k), zero.data());
    }
  }
  return true;
}

}  // namespace

int16_t ConfigRecord::NodeNumber() const {
  return datafile::GetI16(&bytes[57]);
}
int16_t ConfigRecord::NodeCount() const {
  return datafile::GetI16(&bytes[59]);
}
int16_t ConfigRecord::Version() const {
  return datafile::GetI16(&bytes[61]);
}
Text ConfigRecord::DataPath() const {
  return ConfigText(*this, 155);
}
Text ConfigRecord::ChatPath() const {
  return ConfigText(*this, 201);
}
uint8_t ConfigRecord::DateFormat() const {
  return bytes[811];
}
uint8_t ConfigRecord::ConfigWaitMethod() const {
  return bytes[816];
}

void InitConfiguration() {
  // Every file open of the program is read/write deny-none; the platform's DosOpen
  // always opens that way, so there is no mode to set here.
  Configuration() = ConfigState{};
}

void EnsureTrailingBackslash(Text& dir) {
  if (dir.Empty()) return;
  uint8_t last = dir[dir.Length() - 1];
  if (last == ':' || last == '\\') return;
  dir.Append('\\');
}

bool LoadConfiguration(uint8_t options) {
  ConfigState& state = Configuration();
  bool ok = true;
  if (options & LoadConfigFile) {
    EnsureTrailingBackslash(state.BbsDir);
    int32_t size = 0;
    bool found = FindConfig(size);
    if (!found && state.BbsDir.Empty()) {
      Text vevir(platform::DosGetVariable("VEVIR"));
      vevir.Cut(kBbsDirMaxLength);
      state.BbsDir = vevir;
      EnsureTrailingBackslash(state.BbsDir);
      found = FindConfig(size);
    }
    if (!found) {
      ok = false;
      ReportConfigMissing("not found");
    } else if (size != ConfigSize) {
      ReportVersionMismatch();
      ok = false;
    } else if (OpenShared(state.ConfigFile, state.BbsDir + Text("CONFIG.SL2"),
                          (options & LoadConfigReadOnly) ? OpenHow::ReadOnly : OpenHow::ReadWrite,
                          &state.configOpenError)) {
      state.configOpen = true;
    } else {
      ok = false;
      ReportConfigMissing("could not be opened");
    }
  }
  if (ok) {
    ReadConfigRecord();
    ok = !datafile::Failed();
  }
  if (ok) {
    datafile::MultinodeLocking() = state.Config.NodeCount() > 1;
    platform::Timing().WaitMethod = state.Config.ConfigWaitMethod();
    if (state.Config.Version() < MinConfigVersion) {
      ReportVersionMismatch();
      ok = false;
    }
  }
  if (ok && (options & LoadNodeFile)) ok = PrepareNodeFile();
  if (ok && (options & LoadChatFile)) ok = PrepareChatFile();
  if (datafile::Failed()) ok = false;  // a node or chat transfer failed
  if (!ok) CloseConfiguration();
  return ok;
}

void CloseConfiguration() {
  ConfigState& state = Configuration();
  CloseShared(state.ConfigFile, state.configOpen);
  CloseShared(state.NodeFile, state.nodeOpen);
  CloseShared(state.ChatFile, state.chatOpen);
}

void ReadNodeRecord(int16_t k, NodeRecord& record) {
  datafile::ReadAt(Configuration().NodeFile, record.bytes.data(), NodePosition(k), NodeRecordSize);
}

void WriteNodeRecord(int16_t k, const NodeRecord& record) {
  datafile::WriteAt(Configuration().NodeFile, record.bytes.data(), NodePosition(k), NodeRecordSize);
}

void WriteChatRecord(int16_t k, const uint8_t* record512) {
  datafile::WriteAt(Configuration().ChatFile, record512, ChatPosition(k), ChatRecordSize);
}

void ReportVersionMismatch() {
  const std::string path = (BbsDir() + Text("CONFIG.SL2")).Str();
  // Closed first: the full-screen reporter ends the program.
  CloseConfiguration();
  datafile::Fail(datafile::Status::Fault(datafile::FaultKind::VersionMismatch, 0, path));
}

}  // namespace bbs
