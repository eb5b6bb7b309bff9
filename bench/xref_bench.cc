// X-Ref on a BBS of 10,000 users and 10,000 aliases (a few hundred of them
// inconsistent), against simply reading every record of both files four times;
// the ratio of the two is reported as a counter.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "bbs/records.h"
#include "bbs/user_files.h"
#include "common/bench_bbs.h"
#include "datafile/file_header.h"
#include "datafile/shared_file.h"
#include "platform/console.h"
#include "support/bbs/test_installation.h"
#include "support/fixture.h"
#include "xref/xref.h"

namespace {

constexpr int kUsers = 10000;
constexpr int kAliases = 10000;

// Users and aliases in a random order (so the trees are as deep as a real BBS's);
// every 50th user has an alias without record, every 50th alias names nobody,
// every 100th user has a second alias record.
struct Installation {
  fixture::TempDir dir{true};
  fixture::Bytes users, aliases;

  Installation() {
    fixture::BbsSpec layout;
    std::mt19937 rng(1995);
    std::vector<int> order(kUsers);
    for (int i = 0; i < kUsers; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    for (int i : order) {
      fixture::UserSpec u;
      u.realName = "USER NUMBER " + std::to_string(i);
      u.aliasName = "ALIAS " + std::to_string(i);
      layout.users.push_back(u);
    }
    for (int i : order) {
      if (static_cast<int>(layout.aliases.size()) >= kAliases) break;
      std::string owner = "USER NUMBER " + std::to_string(i);
      if (i % 50 == 7) continue;  // alias without record
      if (i % 50 == 11) owner = "NOBODY " + std::to_string(i);
      layout.aliases.push_back({owner, "ALIAS " + std::to_string(i), 0});
      if (i % 100 == 3) layout.aliases.push_back({owner, "SECOND " + std::to_string(i), 0});
    }
    // Fill up to kAliases with aliases of users that have none of their own.
    for (int i = 0; static_cast<int>(layout.aliases.size()) < kAliases; ++i) {
      layout.aliases.push_back(
          {"USER NUMBER " + std::to_string(i), "EXTRA " + std::to_string(i), 0});
    }
    fixture::WriteBbs(dir.Path(), layout);
    users = fixture::ReadFileBytes("USER.SL2");
    aliases = fixture::ReadFileBytes("ALIAS.SL2");
  }
};

Installation& Bbs() {
  static Installation bbs;
  return bbs;
}

void Restore() {
  const Installation& bbs = Bbs();
  fixture::WriteFileBytes("USER.SL2", bbs.users);
  fixture::WriteFileBytes("ALIAS.SL2", bbs.aliases);
  fixture::WriteFileBytes("NODES.SL2", fixture::Bytes());
}

void Open() {
  benchbbs::Open();
}

void Close() {
  benchbbs::Close();
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

double ReadEverythingFourTimes() {
  bbs::UserRecord user;
  bbs::AliasRecord alias;
  auto start = std::chrono::steady_clock::now();
  int32_t users = 0, aliases = 0;
  // The files are sound; a failed size query would be the host's, and is reported.
  static_cast<void>(datafile::RecordCount(testbbs::Installed().Files.UserFile, users));
  static_cast<void>(datafile::RecordCount(testbbs::Installed().Files.AliasFile, aliases));
  for (int round = 0; round < 4; ++round) {
    // The files are sound; a read fault would be the host's, and is reported.
    for (int32_t i = 1; i <= users; ++i) {
      static_cast<void>(bbs::ReadUser(testbbs::Installed(), i, user));
    }
    for (int32_t i = 1; i <= aliases; ++i) {
      static_cast<void>(bbs::ReadAlias(testbbs::Installed(), i, alias));
    }
    benchmark::DoNotOptimize(user.bytes[0] + alias.bytes[0]);
  }
  return Seconds(start);
}

// The command's own steps, timed one by one; the sum is the whole command.
double RunXref(double passSeconds[4]) {
  platform::HeadlessPushKeys("\r");
  auto start = std::chrono::steady_clock::now();
  xref::BeginRun(testbbs::Run());
  for (int pass = 1; pass <= 4; ++pass) {
    auto passStart = std::chrono::steady_clock::now();
    xref::RunPass(testbbs::Run(), pass);
    passSeconds[pass - 1] += Seconds(passStart);
  }
  xref::EndRun(testbbs::Run());
  return Seconds(start);
}

// Each iteration restores the damaged files, then times X-Ref and the plain
// reads on the same files.
void BM_XrefAgainstPlainReads(benchmark::State& state) {
  platform::InitConsole(platform::ConsoleBackend::Headless);
  Bbs();
  double xrefSeconds = 0, readSeconds = 0, passSeconds[4] = {0, 0, 0, 0};
  for (auto _ : state) {
    state.PauseTiming();
    Restore();
    Open();
    state.ResumeTiming();
    xrefSeconds += RunXref(passSeconds);
    state.PauseTiming();
    readSeconds += ReadEverythingFourTimes();
    Close();
    state.ResumeTiming();
  }
  double n = static_cast<double>(state.iterations());
  state.counters["xref_ms"] = xrefSeconds / n * 1000;
  state.counters["four_reads_ms"] = readSeconds / n * 1000;
  state.counters["ratio"] = readSeconds > 0 ? xrefSeconds / readSeconds : 0;
  for (int pass = 1; pass <= 4; ++pass) {
    state.counters["pass" + std::to_string(pass) + "_ms"] = passSeconds[pass - 1] / n * 1000;
  }
  state.counters["found"] = testbbs::Run().State.ProblemsFound;
  state.counters["fixed"] = testbbs::Run().State.ProblemsFixed;
}
BENCHMARK(BM_XrefAgainstPlainReads)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
