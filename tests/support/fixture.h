// Fixture writers for tests: lay out tree files, the configuration, the node file
// and whole sample user bases byte by byte, without the engine, so the engine is
// tested against files it did not write. Also a scoped temporary folder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fixture {

using Bytes = std::vector<uint8_t>;

void PutU16(Bytes& b, size_t at, uint16_t v);
void PutU32(Bytes& b, size_t at, uint32_t v);
uint16_t GetU16(const Bytes& b, size_t at);
uint32_t GetU32(const Bytes& b, size_t at);
// Length-prefixed text of at most width - 1 characters at `at`.
void PutText(Bytes& b, size_t at, const std::string& text, size_t width);
std::string GetText(const Bytes& b, size_t at);

void WriteFileBytes(const std::string& path, const Bytes& bytes);
Bytes ReadFileBytes(const std::string& path);
bool FileExists(const std::string& path);

// A data file: FileHeader, owner area (TreeHeader at 12), fixed-size records.
struct TreeFile {
  uint16_t headerWord0 = 0x5A17;  // not interpreted; must be carried
  uint16_t recordSize = 100;
  int32_t firstRecordOffset = 268;
  int32_t freeHead = 0;
  int32_t root = 0;
  uint32_t treeWord4 = 0xC0FFEE;  // not interpreted; must be carried
  int32_t nodeCount = 0;
  std::vector<Bytes> records;  // record n at index n - 1, each recordSize bytes

  // Appends a record of recordSize bytes (status 0, links 0, rest filler) and
  // returns its number. filler gives the unnamed bytes a recognisable value.
  int32_t AddRecord(uint8_t filler = 0xA5);
  Bytes& Record(int32_t n) { return records.at(n - 1); }
  // Links records (in the order given) into an unbalanced search tree by the
  // length-prefixed text at keyOffset, as successive insertions would; sets root
  // and nodeCount. Records not listed keep their links.
  void LinkTree(const std::vector<int32_t>& order, size_t keyOffset);
  // Marks the records free (status 255, byte 1 kept) and chains them in the order
  // given, the first becoming the head, in front of the current head.
  void ChainFree(const std::vector<int32_t>& order);
  Bytes Lay() const;
  void Write(const std::string& path) const { WriteFileBytes(path, Lay()); }
};

// CONFIG.SL2 of 6858 bytes with the interpreted fields set.
struct ConfigSpec {
  int16_t nodeNumber = 1;
  int16_t nodeCount = 1;
  int16_t version = 200;
  std::string dataPath;  // as stored, e.g. "" or "C:\\BBS\\DATA\\"
  std::string chatPath;
  uint8_t dateFormat = 0;
  uint8_t waitMethod = 1;
  size_t size = 6858;
};
Bytes ConfigBytes(const ConfigSpec& layout);

struct UserSpec {
  std::string realName;
  std::string aliasName;
  uint8_t status = 0;
  uint8_t first[3] = {95, 6, 5};  // year, month, day
  uint8_t last[3] = {3, 12, 25};
  int32_t totalCalls = 42;
  std::string location = "SPRINGFIELD, IL";
  std::string systemType = "IBM PC";
  std::string phone = "217-555-0100";
  int16_t access1 = 10, access2 = 20;
  int32_t uploadedKb = 120, downloadedKb = 340;
};

struct AliasSpec {
  std::string realName;
  std::string aliasName;
  uint8_t status = 0;
};

// A whole BBS: records are laid out in the order given and linked into their
// trees in that order (records with status != 0 are not linked and are put on
// the free list when status is 255).
struct BbsSpec {
  ConfigSpec config;
  std::vector<UserSpec> users;
  std::vector<AliasSpec> aliases;
  uint16_t userRecordSize = 240;
  uint16_t aliasRecordSize = 100;
  int32_t userFirstRecordOffset = 268;
  int32_t aliasFirstRecordOffset = 268;
  bool writeNodes = true;  // an empty NODES.SL2
};
TreeFile UserTree(const BbsSpec& layout);
TreeFile AliasTree(const BbsSpec& layout);
// Writes CONFIG.SL2, NODES.SL2, USER.SL2 and ALIAS.SL2 into dir.
void WriteBbs(const std::string& dir, const BbsSpec& layout);

// A fresh folder under TMPDIR, removed with its content at the end of scope;
// with chdir set, the current folder is switched there and back.
class TempDir {
 public:
  explicit TempDir(bool chdirInto = false);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  std::string previous_;
};

}  // namespace fixture
