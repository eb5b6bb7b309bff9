// Shared by the benchmarks: sample BBS installations written once per size and
// restored byte for byte before every measured run, the shell's way of opening
// and closing them, an Env that counts the host calls, and the table of figures
// that each benchmark fills and that is printed, with its ratios, after the run.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/env.h"
#include "support/fixture.h"

namespace benchbbs {

// A sample BBS of users users and aliases aliases (two nodes, so the header lock
// is in use), with or without planted inconsistencies, kept as file images.
struct Installation {
  Installation(int users, int aliases, bool withFaults);
  fixture::Bytes config, nodes, userFile, aliasFile;

  // Alias records in use, read back from the laid-out file.
  std::vector<fixture::Bytes> AliasRecords() const;
  // Real names of users in use whose alias field is empty.
  std::vector<std::string> UsersWithoutAlias() const;
  // (real name, alias) of users in use whose alias field is set.
  std::vector<std::pair<std::string, std::string>> UsersWithAlias() const;
};

// Records (whole ones) of a laid-out data file, by its header's geometry.
int32_t RecordsIn(const fixture::Bytes& file);
// FNV-1a of the bytes, to compare the outcome of runs.
uint32_t Fingerprint(const fixture::Bytes& bytes);

// The folder the program works in: a scratch folder, made current at first use.
const std::string& WorkFolder();

// Writes the installation's files into the work folder.
void Restore(const Installation& bbs);
// Start-up as the shell runs it (configuration, engine, user files) in the
// current folder, on the headless console; Close ends it.
void Open();
void Close();

// Host system calls an Env operation costs in PosixEnv, for reading counts of
// Env calls as counts of system calls.
struct CallCounts {
  std::map<std::string, int64_t> calls;  // by operation
  int64_t hostCalls = 0;
};

// Counts every file operation that passes through it on its way to PosixEnv.
class CountingEnv : public platform::EnvWrapper {
 public:
  CountingEnv() : EnvWrapper(platform::PosixEnv()) {}
  const CallCounts& Counts() const { return counts_; }
  void Reset() { counts_ = CallCounts{}; }

  uint16_t Open(const std::string& p, platform::Access a, platform::Handle* h) override;
  uint16_t Create(const std::string& p, platform::Handle* h) override;
  uint16_t Read(platform::Handle h, void* b, uint16_t c, uint16_t* d) override;
  uint16_t Write(platform::Handle h, const void* b, uint16_t c, uint16_t* d) override;
  uint16_t Seek(platform::Handle h, int32_t p) override;
  uint16_t FileSize(platform::Handle h, int32_t* s) override;
  uint16_t Close(platform::Handle h) override;
  uint16_t Duplicate(platform::Handle h, platform::Handle* d) override;
  uint16_t Commit(platform::Handle h) override;
  uint16_t Lock(platform::Handle h, bool u, uint32_t o, uint32_t l) override;
  uint16_t FindFirst(const std::string& p, int32_t* s) override;
  uint16_t Delete(const std::string& p) override;
  uint16_t PositionedRead(platform::Handle h, void* b, int32_t p, uint16_t c, uint16_t* d,
                          bool check) override;
  uint16_t PositionedWrite(platform::Handle h, const void* b, int32_t p, uint16_t c, uint16_t* d,
                           bool check) override;
  uint16_t ForeignLockHeld(platform::Handle h, uint32_t o, uint32_t l, bool* held) override;
  uint16_t MapForReading(platform::Handle h) override;

 private:
  void Count(const char* operation, int hostCalls);
  CallCounts counts_;
  std::set<platform::Handle> mapped_;  // handles whose reads copy from a mapping
};

// Figures of the run, by name; a benchmark sets them, PrintFigures shows them
// with the ratios asked for (numerator name, denominator name).
void SetFigure(const std::string& name, double value);
double Figure(const std::string& name);
void PrintFigures(const std::vector<std::pair<std::string, std::string>>& ratios);

}  // namespace benchbbs

// A benchmark main that prints the figures and the given ratios after the run.
#define BENCHBBS_MAIN(...)                                              \
  int main(int argc, char** argv) {                                     \
    ::benchmark::Initialize(&argc, argv);                               \
    if (::benchmark::ReportUnrecognizedArguments(argc, argv)) return 1; \
    ::benchmark::RunSpecifiedBenchmarks();                              \
    ::benchmark::Shutdown();                                            \
    ::benchbbs::PrintFigures(__VA_ARGS__);                              \
    return 0;                                                           \
  }
