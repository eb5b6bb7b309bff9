// Add, Change and Delete as whole commands on a sample BBS of 10,000 users and
// aliases (two nodes, so the header lock is in use): the time of each and the
// file operations it asks of the host, counted by a wrapping Env, with the
// system calls they cost.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "bbs/records.h"
#include "bbs/user_files.h"
#include "commands/commands.h"
#include "common/bench_bbs.h"
#include "platform/console.h"
#include "platform/env.h"
#include "support/bbs/test_installation.h"

namespace {

constexpr int kUsers = 10000;

benchbbs::Installation& Bbs() {
  static benchbbs::Installation bbs(kUsers + 100, kUsers, false);
  return bbs;
}

enum Command { Add, Change, Delete };
const char* const kNames[] = {"Add", "Change", "Delete"};

// The one place that calls into the program: the keys an operator types for
// the command, the command itself, and whether it did what was asked.
bool RunCommand(Command command) {
  benchbbs::Installation& bbs = Bbs();
  static const std::string newcomer = bbs.UsersWithoutAlias().front();
  static const auto holder = bbs.UsersWithAlias().front();
  std::string expectAlias;
  std::string expectGone;
  switch (command) {
    case Add:
      platform::HeadlessPushKeys(newcomer + "\rBENCH NEW ALIAS\r ");
      commands::AddAliasCommand(testbbs::Installed());
      expectAlias = "BENCH NEW ALIAS";
      break;
    case Change:
      platform::HeadlessPushKeys(holder.first + "\r" + std::string(26, '\b') + "BENCH CHANGED\r ");
      commands::ChangeAliasCommand(testbbs::Installed());
      expectAlias = "BENCH CHANGED";
      expectGone = holder.second;
      break;
    case Delete:
      platform::HeadlessPushKeys(holder.second + "\ry ");
      commands::DeleteAliasCommand(testbbs::Installed());
      expectGone = holder.second;
      break;
  }
  testbbs::SetHost(nullptr);  // the checks below are not the command's
  bbs::AliasRecord record;
  bbs::RecordNumber n = 0;
  bool ok = true;
  if (!expectAlias.empty()) {
    static_cast<void>(bbs::FindAlias(testbbs::Installed(), platform::Text(expectAlias), record, n));
    ok = ok && n != 0;
  }
  if (!expectGone.empty()) {
    static_cast<void>(bbs::FindAlias(testbbs::Installed(), platform::Text(expectGone), record, n));
    ok = ok && n == 0;
  }
  return ok;
}

void BM_Command(benchmark::State& state) {
  auto command = static_cast<Command>(state.range(0));
  benchbbs::CountingEnv counting;
  double seconds = 0;
  bool ok = true;
  for (auto _ : state) {
    state.PauseTiming();
    benchbbs::Restore(Bbs());
    // Opened through the counting Env, so it knows which files are mapped; only
    // the command's own calls are counted.
    testbbs::SetHost(&counting);
    benchbbs::Open();
    counting.Reset();
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    ok = RunCommand(command) && ok;
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    benchbbs::Close();
    state.ResumeTiming();
  }
  std::string name = kNames[command];
  benchbbs::SetFigure(name + " us", seconds / static_cast<double>(state.iterations()) * 1e6);
  benchbbs::SetFigure(name + " did its work", ok ? 1 : 0);
  benchbbs::SetFigure(name + " host calls", static_cast<double>(counting.Counts().hostCalls));
  int64_t envCalls = 0;
  for (const auto& [operation, count] : counting.Counts().calls) {
    benchbbs::SetFigure(name + " calls: " + operation, static_cast<double>(count));
    envCalls += count;
  }
  benchbbs::SetFigure(name + " env calls", static_cast<double>(envCalls));
}
BENCHMARK(BM_Command)
    ->ArgName("command")
    ->DenseRange(Add, Delete)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(20);

}  // namespace

BENCHBBS_MAIN({})
