// Locating, checking and reading CONFIG.SL2, extending NODES.SL2 and CHAT.SL2 to
// one record per node, and handing the configured settings to the engine (locking)
// and the timer (wait method). The configuration file is never written.
#include "bbs/config.h"

#include <algorithm>
#include <string>

#include "bbs/installation.h"
#include "datafile/byte_order.h"
#include "datafile/report.h"
#include "datafile/shared_file.h"
#include "platform/dos.h"

namespace bbs {

namespace {

constexpr int kBbsDirMaxLength = 60;

// A length-prefixed text inside the configuration block, never past its end.
Text ConfigText(const ConfigRecord& config, int offset) {
  int length = std::min<int>(config.bytes[offset], ConfigSize - offset - 1);
  return Text(std::string_view(reinterpret_cast<const char*>(&config.bytes[offset + 1]), length));
}

enum class OpenHow : uint8_t { ReadWrite, ReadOnly, Create };

// Opens (or creates) path as a plain shared file of the installation's engine;
// the host's answer in *code.
bool OpenShared(Installation& installation, datafile::SharedFile& file, const Text& path,
                OpenHow how, uint16_t* code = nullptr) {
  platform::Env& host = installation.Host();
  platform::Handle handle = platform::kNoHandle;
  uint16_t result = how == OpenHow::Create
                        ? platform::DosCreate(host, path, &handle)
                        : platform::DosOpen(host, path, &handle,
                                            how == OpenHow::ReadOnly ? platform::Access::ReadOnly
                                                                     : platform::Access::ReadWrite);
  if (code != nullptr) *code = result;
  if (result != platform::DosOk) return false;
  file.engine = &installation.Engine;
  file.handle = handle;
  file.mode = how == OpenHow::ReadOnly ? datafile::FileModeReadOnly : datafile::FileModeReadWrite;
  file.path = path;
  return true;
}

void CloseShared(datafile::SharedFile& file, bool& openFlag) {
  if (!openFlag) return;
  platform::DosClose(datafile::HostOf(file), file.handle);  // errors of closing are ignored
  datafile::EngineState* engine = file.engine;
  file = datafile::SharedFile{};
  file.engine = engine;  // a closed file still reports to its installation
  openFlag = false;
}

// Whole records of recordSize in the file; a failing size query is fatal (and
// pending, so that the writes after it do nothing), its count 0.
int32_t WholeRecords(datafile::SharedFile& file, int32_t recordSize) {
  int32_t size = 0;
  static_cast<void>(datafile::FileSizeOf(datafile::EngineOf(file), file.handle, size));
  return size / recordSize;
}

// Looks for BbsDir + CONFIG.SL2; the size of the directory entry when found.
bool FindConfig(Installation& installation, int32_t& size) {
  return platform::DosFindFirst(installation.Host(),
                                installation.Config.BbsDir + Text("CONFIG.SL2"),
                                &size) == platform::DosOk;
}

// The shell draws its own abort lines; other callers learn why the load failed.
void ReportConfigMissing(Installation& installation, const char* why) {
  datafile::Report(
      installation.Engine,
      datafile::Status::Fault(datafile::FaultKind::ConfigMissing, 0,
                              (installation.Config.BbsDir + Text("CONFIG.SL2")).Str(), 0, why));
}

// Reads the whole configuration block from the start of the open file.
void ReadConfigRecord(Installation& installation) {
  ConfigState& state = installation.Config;
  state.Config.bytes.fill(0);
  const std::string path = state.ConfigFile.path.Str();
  datafile::EngineState& engine = installation.Engine;
  if (!state.configOpen) return datafile::FatalIoError(engine, datafile::kFileNotOpen, path);
  uint16_t code = platform::DosSeek(*engine.Host, state.ConfigFile.handle, 0);
  if (code != platform::DosOk) return datafile::FatalIoError(engine, code, path);
  uint16_t done = 0;
  code = platform::DosRead(*engine.Host, state.ConfigFile.handle, state.Config.bytes.data(),
                           ConfigSize, &done);
  if (code != platform::DosOk) return datafile::FatalIoError(engine, code, path);
  if (done != ConfigSize) return datafile::FatalIoError(engine, datafile::kShortRead, path);
}

// Node and chat positions in 32 bits, so that every node number a 16-bit count
// can name lands on its own record instead of wrapping to a negative offset.
int32_t NodePosition(int16_t k) {
  return static_cast<int32_t>(k) * NodeRecordSize;
}
int32_t ChatPosition(int16_t k) {
  return static_cast<int32_t>(k) * ChatRecordSize;
}

bool PrepareNodeFile(Installation& installation) {
  ConfigState& state = installation.Config;
  if (!OpenShared(installation, state.NodeFile, state.Config.DataPath() + Text("NODES.SL2"),
                  OpenHow::ReadWrite) &&
      !OpenShared(installation, state.NodeFile, state.BbsDir + Text("NODES.SL2"),
                  OpenHow::ReadWrite)) {
    return false;
  }
  state.nodeOpen = true;
  int16_t nodeCount = state.Config.NodeCount();
  int32_t n = WholeRecords(state.NodeFile, NodeRecordSize);
  if (n <= nodeCount) {
    state.ThisNode.bytes.fill(0);
    for (int32_t k = n; k <= nodeCount; ++k) {
      if (!WriteNodeRecord(installation, static_cast<int16_t>(k), state.ThisNode).IsOk()) break;
    }
  }
  // A failed transfer stays pending; the loader meets it.
  static_cast<void>(ReadNodeRecord(installation, state.Config.NodeNumber(), state.ThisNode));
  return true;
}

bool PrepareChatFile(Installation& installation) {
  ConfigState& state = installation.Config;
  Text chatPath = state.Config.ChatPath();
  Text path = (chatPath.Empty() ? state.Config.DataPath() : chatPath) + Text("CHAT.SL2");
  if (!OpenShared(installation, state.ChatFile, path, OpenHow::ReadWrite) &&
      !OpenShared(installation, state.ChatFile, path, OpenHow::Create))
    return false;
  // Flag first so that a failure below still closes the file.
  state.chatOpen = true;
  int16_t nodeCount = state.Config.NodeCount();
  int32_t n = WholeRecords(state.ChatFile, ChatRecordSize);
  if (n <= nodeCount) {
    std::array<uint8_t, ChatRecordSize> zero{};
    for (int32_t k = n; k <= nodeCount; ++k) {
      // A failed transfer stays pending; the loader meets it.
      if (!WriteChatRecord(installation, static_cast<int16_t>(k), zero.data()).IsOk()) break;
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

void InitConfiguration(Installation& installation) {
  // Every file open of the program is read/write deny-none; the platform's DosOpen
  // always opens that way, so there is no mode to set here.
  ConfigState& state = installation.Config;
  state = ConfigState{};
  for (datafile::SharedFile* file : {&state.ConfigFile, &state.NodeFile, &state.ChatFile}) {
    file->engine = &installation.Engine;
  }
}

void EnsureTrailingBackslash(Text& dir) {
  if (dir.Empty()) return;
  uint8_t last = dir[dir.Length() - 1];
  if (last == ':' || last == '\\') return;
  dir.Append('\\');
}

bool LoadConfiguration(Installation& installation, uint8_t options) {
  ConfigState& state = installation.Config;
  bool ok = true;
  if (options & LoadConfigFile) {
    EnsureTrailingBackslash(state.BbsDir);
    int32_t size = 0;
    bool found = FindConfig(installation, size);
    if (!found && state.BbsDir.Empty()) {
      Text vevir(platform::DosGetVariable(installation.Host(), "VEVIR"));
      vevir.Cut(kBbsDirMaxLength);
      state.BbsDir = vevir;
      EnsureTrailingBackslash(state.BbsDir);
      found = FindConfig(installation, size);
    }
    if (!found) {
      ok = false;
      ReportConfigMissing(installation, "not found");
    } else if (size != ConfigSize) {
      ReportVersionMismatch(installation);
      ok = false;
    } else if (OpenShared(installation, state.ConfigFile, state.BbsDir + Text("CONFIG.SL2"),
                          (options & LoadConfigReadOnly) ? OpenHow::ReadOnly : OpenHow::ReadWrite,
                          &state.configOpenError)) {
      state.configOpen = true;
    } else {
      ok = false;
      ReportConfigMissing(installation, "could not be opened");
    }
  }
  if (ok) {
    ReadConfigRecord(installation);
    ok = !datafile::Failed(installation.Engine);
  }
  if (ok) {
    installation.Engine.MultinodeLocking = state.Config.NodeCount() > 1;
    installation.Engine.WaitMethod = state.Config.ConfigWaitMethod();
    if (state.Config.Version() < MinConfigVersion) {
      ReportVersionMismatch(installation);
      ok = false;
    }
  }
  if (ok && (options & LoadNodeFile)) ok = PrepareNodeFile(installation);
  if (ok && (options & LoadChatFile)) ok = PrepareChatFile(installation);
  if (datafile::Failed(installation.Engine)) ok = false;  // a node or chat transfer failed
  if (!ok) CloseConfiguration(installation);
  return ok;
}

void CloseConfiguration(Installation& installation) {
  ConfigState& state = installation.Config;
  CloseShared(state.ConfigFile, state.configOpen);
  CloseShared(state.NodeFile, state.nodeOpen);
  CloseShared(state.ChatFile, state.chatOpen);
}

datafile::Status ReadNodeRecord(Installation& installation, int16_t k, NodeRecord& record) {
  return datafile::ReadAt(installation.Config.NodeFile, record.bytes.data(), NodePosition(k),
                          NodeRecordSize);
}

datafile::Status WriteNodeRecord(Installation& installation, int16_t k, const NodeRecord& record) {
  return datafile::WriteAt(installation.Config.NodeFile, record.bytes.data(), NodePosition(k),
                           NodeRecordSize);
}

datafile::Status WriteChatRecord(Installation& installation, int16_t k, const uint8_t* record512) {
  return datafile::WriteAt(installation.Config.ChatFile, record512, ChatPosition(k),
                           ChatRecordSize);
}

void ReportVersionMismatch(Installation& installation) {
  const std::string path = (installation.Config.BbsDir + Text("CONFIG.SL2")).Str();
  // Closed first: the full-screen reporter ends the program.
  CloseConfiguration(installation);
  datafile::Fail(installation.Engine,
                 datafile::Status::Fault(datafile::FaultKind::VersionMismatch, 0, path));
}

}  // namespace bbs
