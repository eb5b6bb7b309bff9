// The BBS configuration (CONFIG.SL2, exactly 6858 bytes, read only), the node
// status file NODES.SL2 (128-byte records from record 0, no header) and the node
// message file CHAT.SL2 (512-byte records). Finds the installation in the current
// folder or through VEVIR and hands its settings to the installation's engine
// and the timer.
#pragma once

#include <array>
#include <cstdint>

#include "datafile/shared_file.h"
#include "platform/env.h"
#include "platform/text.h"

namespace bbs {

using platform::Text;

constexpr int ConfigSize = 6858;
constexpr int NodeRecordSize = 128;
constexpr int ChatRecordSize = 512;
constexpr int16_t MinConfigVersion = 200;
constexpr int kExitVersionMismatch = 1;

// LoadConfiguration option bits.
constexpr uint8_t LoadConfigFile = 1;
constexpr uint8_t LoadNodeFile = 2;
constexpr uint8_t LoadChatFile = 4;
// With LoadConfigFile: CONFIG.SL2 is opened for reading only (it is never
// written), so a reader needs no write access to it.
constexpr uint8_t LoadConfigReadOnly = 8;

// The whole of CONFIG.SL2; only the named fields are interpreted.
struct ConfigRecord {
  std::array<uint8_t, ConfigSize> bytes{};
  int16_t NodeNumber() const;        // offset 57
  int16_t NodeCount() const;         // offset 59
  int16_t Version() const;           // offset 61
  Text DataPath() const;             // offset 155, length-prefixed
  Text ChatPath() const;             // offset 201, length-prefixed
  uint8_t DateFormat() const;        // offset 811
  uint8_t ConfigWaitMethod() const;  // offset 816
};

struct NodeRecord {
  std::array<uint8_t, NodeRecordSize> bytes{};
};

struct ConfigState {
  ConfigRecord Config;
  Text BbsDir;  // where CONFIG.SL2 was found; empty: the current folder
  NodeRecord ThisNode;
  datafile::SharedFile ConfigFile, NodeFile, ChatFile;
  bool configOpen = false, nodeOpen = false, chatOpen = false;
  // The host's answer when CONFIG.SL2 was found but could not be opened; 0 else.
  uint16_t configOpenError = 0;
};
// A part of an installation (installation.h); InitConfiguration resets it.
struct Installation;

void InitConfiguration(Installation& installation);
[[nodiscard]] bool LoadConfiguration(Installation& installation, uint8_t options);
void CloseConfiguration(Installation& installation);
void EnsureTrailingBackslash(Text& dir);
// Node and chat record I/O: Ok, or the fatal condition that stopped it.
[[nodiscard]] datafile::Status ReadNodeRecord(Installation& installation, int16_t k,
                                              NodeRecord& record);
[[nodiscard]] datafile::Status WriteNodeRecord(Installation& installation, int16_t k,
                                               const NodeRecord& record);
[[nodiscard]] datafile::Status WriteChatRecord(Installation& installation, int16_t k,
                                               const uint8_t* record512);
// "Version mismatch -- Please run CONFIG program": closes the configuration
// files and hands the fatal condition to the reporter (exit code 1 on the screen).
void ReportVersionMismatch(Installation& installation);

}  // namespace bbs
