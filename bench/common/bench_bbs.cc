// The benchmarks' shared installations, start-up, counting Env and figure table
// (bench_bbs.h).
#include "common/bench_bbs.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "bbs/config.h"
#include "bbs/installation.h"
#include "bbs/records.h"
#include "bbs/user_files.h"
#include "datafile/shared_file.h"
#include "platform/console.h"
#include "platform/exit.h"
#include "sample_bbs.h"
#include "support/bbs/test_installation.h"

namespace benchbbs {
namespace {

// Builds a sample BBS in a scratch folder, keeps its four data files as byte images, and writes
// them back to give a run the same starting state. The order is construct, Restore, Open, work,
// Close: the first Restore also makes the work folder current, and Open looks in the current
// folder. A CountingEnv placed between the program and the host adds up calls until its Reset.
// Measured values go into one process-wide table, which PrintFigures reads at the end. None of
// this shared state is locked, so it belongs to one thread.
constexpr size_t kNodeCountOffset = 59;  // in CONFIG.SL2

// Calls f(record) for every record in use (status 0) of a laid-out data file.
template <typename F>
void ForEachRecordInUse(const fixture::Bytes& file, F f) {
  // The header gives the record size at byte 2 and the offset of the first record at byte 4. A
  // size of 0 must end the loop at once, since the offset would never advance. A partial record at
  // the end is skipped: with first 32, size 100 and a file of 282 bytes, the records at 32 and 132
  // are visited and 232 is not.
  size_t size = fixture::GetU16(file, 2);
  size_t first = fixture::GetU32(file, 4);
  for (size_t at = first; size > 0 && at + size <= file.size(); at += size) {
    fixture::Bytes record(file.begin() + at, file.begin() + at + size);
    if (record[0] == 0) f(record);
  }
}

// The console is initialised once per process, while the exit chain is reset on every call, so
// repeated Open calls each start with a fresh chain.
void StartEngine() {
  static bool consoleReady = false;
  if (!consoleReady) platform::InitConsole(platform::ConsoleBackend::Headless);
  consoleReady = true;
  platform::ResetExitChain();
}

std::map<std::string, double>& Figures() {
  static std::map<std::string, double> figures;
  return figures;
}

}  // namespace

Installation::Installation(int users, int aliases, bool withFaults) {
  fixture::TempDir scratch;
  StartEngine();
  // Without a sample there is nothing to measure, so a failure ends the process instead of leaving
  // empty images.
  if (!sample::WriteSampleBbs(scratch.Path(), users, aliases, 1995, withFaults)) {
    std::fprintf(stderr, "cannot write the sample BBS in %s\n", scratch.Path().c_str());
    std::abort();
  }
  platform::ResetExitChain();
  config = fixture::ReadFileBytes(scratch.File("CONFIG.SL2"));
  // Patched in the image rather than on disk, so every later Restore writes a two-node
  // configuration.
  fixture::PutU16(config, kNodeCountOffset, 2);
  nodes = fixture::ReadFileBytes(scratch.File("NODES.SL2"));
  userFile = fixture::ReadFileBytes(scratch.File("USER.SL2"));
  aliasFile = fixture::ReadFileBytes(scratch.File("ALIAS.SL2"));
}

std::vector<fixture::Bytes> Installation::AliasRecords() const {
  std::vector<fixture::Bytes> records;
  ForEachRecordInUse(aliasFile, [&](const fixture::Bytes& r) { records.push_back(r); });
  return records;
}

// Names come in file order, so front() names the same user each time for the same image. The alias
// field starts with its length byte, and 0 there means no alias.
std::vector<std::string> Installation::UsersWithoutAlias() const {
  std::vector<std::string> names;
  ForEachRecordInUse(userFile, [&](const fixture::Bytes& r) {
    if (r[bbs::AliasNameOffset] == 0) names.push_back(fixture::GetText(r, bbs::RealNameOffset));
  });
  return names;
}

std::vector<std::pair<std::string, std::string>> Installation::UsersWithAlias() const {
  std::vector<std::pair<std::string, std::string>> users;
  ForEachRecordInUse(userFile, [&](const fixture::Bytes& r) {
    if (r[bbs::AliasNameOffset] != 0) {
      users.emplace_back(fixture::GetText(r, bbs::RealNameOffset),
                         fixture::GetText(r, bbs::AliasNameOffset));
    }
  });
  return users;
}

int32_t RecordsIn(const fixture::Bytes& file) {
  size_t size = fixture::GetU16(file, 2);
  size_t first = fixture::GetU32(file, 4);
  // Both guards matter: a size of 0 would divide by zero, and a file shorter than first would wrap
  // the unsigned subtraction. With first 32 and size 100, 282 bytes give 250 / 100 = 2 records.
  return size == 0 || file.size() < first ? 0 : static_cast<int32_t>((file.size() - first) / size);
}

uint32_t Fingerprint(const fixture::Bytes& bytes) {
  uint32_t hash = 2166136261u;
  // The product wraps modulo 2^32, which is well defined for uint32_t. Byte order affects the
  // result, and empty input returns the starting value.
  for (uint8_t b : bytes) hash = (hash ^ b) * 16777619u;
  return hash;
}

const std::string& WorkFolder() {
  static fixture::TempDir work(true);
  return work.Path();
}

// Call it while the installation is closed, as the benchmarks do before Open. Other files in the
// work folder are left alone.
void Restore(const Installation& bbs) {
  const std::string& work = WorkFolder();
  fixture::WriteFileBytes(work + "/CONFIG.SL2", bbs.config);
  fixture::WriteFileBytes(work + "/NODES.SL2", bbs.nodes);
  fixture::WriteFileBytes(work + "/USER.SL2", bbs.userFile);
  fixture::WriteFileBytes(work + "/ALIAS.SL2", bbs.aliasFile);
}

void Open() {
  StartEngine();
  testbbs::OpenInstallation();
  // Reset last, after start-up has used the console; keys for a command are pushed after Open
  // returns.
  platform::HeadlessReset();
}

void Close() {
  bbs::CloseInstallation(testbbs::Installed());
  platform::ResetExitChain();
}

// The host calls of each operation in PosixEnv: a transfer at the current
// position asks for that position, checks the range for locks, then moves the
// bytes; an open also takes the file's identity (path lookups not counted); a
// positioned transfer makes its lock check (when asked) and one pread or
// pwrite, except that a read of a mapped file copies from the mapping (counted
// as none, though a read past the mapped size costs a size query).
void CountingEnv::Count(const char* operation, int hostCalls) {
  // Counted before the call is forwarded, so an operation that fails is counted too.
  ++counts_.calls[operation];
  counts_.hostCalls += hostCalls;
}
uint16_t CountingEnv::Open(const std::string& p, platform::Access a, platform::Handle* h) {
  Count("Open", 2);
  return EnvWrapper::Open(p, a, h);
}
uint16_t CountingEnv::Create(const std::string& p, platform::Handle* h) {
  Count("Create", 2);
  return EnvWrapper::Create(p, h);
}
uint16_t CountingEnv::Read(platform::Handle h, void* b, uint16_t c, uint16_t* d) {
  Count("Read", 3);
  return EnvWrapper::Read(h, b, c, d);
}
uint16_t CountingEnv::Write(platform::Handle h, const void* b, uint16_t c, uint16_t* d) {
  Count("Write", 3);
  return EnvWrapper::Write(h, b, c, d);
}
uint16_t CountingEnv::Seek(platform::Handle h, int32_t p) {
  Count("Seek", 1);
  return EnvWrapper::Seek(h, p);
}
uint16_t CountingEnv::FileSize(platform::Handle h, int32_t* s) {
  Count("FileSize", 1);
  return EnvWrapper::FileSize(h, s);
}
uint16_t CountingEnv::Close(platform::Handle h) {
  Count("Close", 1);
  // Forgotten because the host may give the same handle value to a later open, whose reads would
  // then be counted as mapped.
  mapped_.erase(h);
  return EnvWrapper::Close(h);
}
uint16_t CountingEnv::Duplicate(platform::Handle h, platform::Handle* d) {
  Count("Duplicate", 2);
  return EnvWrapper::Duplicate(h, d);
}
uint16_t CountingEnv::Commit(platform::Handle h) {
  Count("Commit", 1);
  return EnvWrapper::Commit(h);
}
uint16_t CountingEnv::Lock(platform::Handle h, bool u, uint32_t o, uint32_t l) {
  // One override serves both directions, and the flag splits them into two entries in the table.
  Count(u ? "Unlock" : "Lock", 1);
  return EnvWrapper::Lock(h, u, o, l);
}
uint16_t CountingEnv::FindFirst(const std::string& p, int32_t* s) {
  Count("FindFirst", 1);
  return EnvWrapper::FindFirst(p, s);
}
uint16_t CountingEnv::Delete(const std::string& p) {
  Count("Delete", 1);
  return EnvWrapper::Delete(p);
}
uint16_t CountingEnv::PositionedRead(platform::Handle h, void* b, int32_t p, uint16_t c,
                                     uint16_t* d, bool check) {
  // A checked read costs 2 on an unmapped handle and 1 on a mapped one; an unchecked read of a
  // mapped handle costs 0, yet still adds one to the operation's own count.
  Count("PositionedRead", (check ? 1 : 0) + (mapped_.count(h) > 0 ? 0 : 1));
  return Target()->PositionedRead(h, b, p, c, d, check);
}
uint16_t CountingEnv::PositionedWrite(platform::Handle h, const void* b, int32_t p, uint16_t c,
                                      uint16_t* d, bool check) {
  // A mapping serves reads only, so mapped_ plays no part in the cost of a write.
  Count("PositionedWrite", check ? 2 : 1);
  return Target()->PositionedWrite(h, b, p, c, d, check);
}
uint16_t CountingEnv::ForeignLockHeld(platform::Handle h, uint32_t o, uint32_t l, bool* held) {
  Count("ForeignLockHeld", 1);
  return EnvWrapper::ForeignLockHeld(h, o, l, held);
}
uint16_t CountingEnv::MapForReading(platform::Handle h) {
  Count("MapForReading", 3);
  uint16_t result = EnvWrapper::MapForReading(h);
  // Only a successful mapping is remembered; after a failure, reads still count a pread. Reset
  // clears the counts but keeps this set, so files mapped during Open stay known while a command
  // is measured.
  if (result == 0) mapped_.insert(h);
  return result;
}

void SetFigure(const std::string& name, double value) {
  // A later value replaces an earlier one. The benchmark library may run a function several times
  // while it settles the iteration count, and the last run's figure stays.
  Figures()[name] = value;
}

double Figure(const std::string& name) {
  // Looked up with find because operator[] would add a row for an unknown name to the printed
  // table.
  auto found = Figures().find(name);
  return found == Figures().end() ? 0 : found->second;
}

void PrintFigures(const std::vector<std::pair<std::string, std::string>>& ratios) {
  if (Figures().empty()) return;
  std::printf("\n%-48s %14s\n", "figure", "value");
  for (const auto& [name, value] : Figures()) std::printf("%-48s %14.3f\n", name.c_str(), value);
  std::printf("\n%-72s %8s\n", "ratio", "");
  for (const auto& [top, bottom] : ratios) {
    double b = Figure(bottom);
    std::string label = top + " / " + bottom;
    // A filtered run may leave either side unset. A missing or zero denominator prints n/a, and
    // count tells a missing numerator from a measured 0.
    if (b > 0 && Figures().count(top) != 0) {
      std::printf("%-72s %8.2f\n", label.c_str(), Figure(top) / b);
    } else {
      std::printf("%-72s %8s\n", label.c_str(), "n/a");
    }
  }
}

}  // namespace benchbbs
