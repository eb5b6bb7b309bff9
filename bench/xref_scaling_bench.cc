// X-Ref on sample BBSes of 10,000 and 40,000 users and aliases with planted
// faults, against the raw floor of reading every record of both files four times
// with one positioned read each; the time per record step (two walks of each
// file) shows whether the command grows linearly, and its peak heap use is kept.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "common/bench_bbs.h"
#include "platform/console.h"
#include "platform/env.h"
#include "support/bbs/test_installation.h"
#include "xref/xref.h"

// Heap in use and its peak, kept by the global allocation functions below, so
// the command's peak memory is its own and not the benchmark's.
struct HeapUse {
  int64_t now = 0;
  int64_t peak = 0;
};
HeapUse heapUse;

void* Allocate(size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  heapUse.now += static_cast<int64_t>(malloc_usable_size(p));
  if (heapUse.now > heapUse.peak) heapUse.peak = heapUse.now;
  return p;
}

void Free(void* p) {
  if (p == nullptr) return;
  heapUse.now -= static_cast<int64_t>(malloc_usable_size(p));
  std::free(p);
}

void* operator new(size_t size) {
  return Allocate(size);
}
void* operator new[](size_t size) {
  return Allocate(size);
}
void operator delete(void* p) noexcept {
  Free(p);
}
void operator delete[](void* p) noexcept {
  Free(p);
}
void operator delete(void* p, size_t) noexcept {
  Free(p);
}
void operator delete[](void* p, size_t) noexcept {
  Free(p);
}

namespace {

benchbbs::Installation& Bbs(int size) {
  static std::unique_ptr<benchbbs::Installation> small, large;
  std::unique_ptr<benchbbs::Installation>& slot = size <= 10000 ? small : large;
  if (!slot) slot = std::make_unique<benchbbs::Installation>(size, size, true);
  return *slot;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The one call into the program: the whole command, its closing key supplied.
void RunXref() {
  platform::HeadlessPushKeys("\r");
  xref::CrossReferenceCommand(testbbs::Installed());
}

// Every record of both files, four times, one positioned read each through a
// handle of its own (no mapping, no lock check): what the walks cannot beat.
double ReadEverythingFourTimes(const benchbbs::Installation& bbs) {
  platform::Env* env = platform::PosixEnv();
  platform::Handle users, aliases;
  env->Open(benchbbs::WorkFolder() + "/USER.SL2", platform::Access::ReadWrite, &users);
  env->Open(benchbbs::WorkFolder() + "/ALIAS.SL2", platform::Access::ReadWrite, &aliases);
  uint8_t buffer[256];
  uint16_t done = 0;
  auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < 4; ++round) {
    for (auto [handle, file] :
         {std::pair{users, &bbs.userFile}, std::pair{aliases, &bbs.aliasFile}}) {
      uint16_t size = fixture::GetU16(*file, 2);
      int32_t first = static_cast<int32_t>(fixture::GetU32(*file, 4));
      for (int32_t i = 0, n = benchbbs::RecordsIn(*file); i < n; ++i) {
        env->PositionedRead(handle, buffer, first + i * size, size, &done, false);
      }
      benchmark::DoNotOptimize(buffer[0] + done);
    }
  }
  double seconds = Seconds(start);
  env->Close(users);
  env->Close(aliases);
  return seconds;
}

void BM_XrefAgainstFloor(benchmark::State& state) {
  int size = static_cast<int>(state.range(0));
  benchbbs::Installation& bbs = Bbs(size);
  double xrefSeconds = 0, floorSeconds = 0;
  int64_t peakBytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    benchbbs::Restore(bbs);
    benchbbs::Open();
    state.ResumeTiming();
    int64_t heapBefore = heapUse.now;
    heapUse.peak = heapUse.now;
    auto start = std::chrono::steady_clock::now();
    RunXref();
    xrefSeconds += Seconds(start);
    peakBytes = std::max(peakBytes, heapUse.peak - heapBefore);
    state.PauseTiming();
    benchbbs::Close();
    floorSeconds += ReadEverythingFourTimes(bbs);
    state.ResumeTiming();
  }
  double runs = static_cast<double>(state.iterations());
  double steps = 2.0 * benchbbs::RecordsIn(bbs.userFile) + 2.0 * benchbbs::RecordsIn(bbs.aliasFile);
  std::string n = std::to_string(size);
  benchbbs::SetFigure("xref " + n + " ms", xrefSeconds / runs * 1000);
  benchbbs::SetFigure("floor " + n + " ms", floorSeconds / runs * 1000);
  benchbbs::SetFigure("xref " + n + " ns/record step", xrefSeconds / runs / steps * 1e9);
  benchbbs::SetFigure("xref " + n + " problems fixed", testbbs::Run().State.ProblemsFixed);
  benchbbs::SetFigure("xref " + n + " peak heap MB", static_cast<double>(peakBytes) / 1e6);
  // The repaired files, to compare the outcome of runs and of versions.
  benchbbs::SetFigure(
      "xref " + n + " user file fingerprint",
      benchbbs::Fingerprint(fixture::ReadFileBytes(benchbbs::WorkFolder() + "/USER.SL2")));
  benchbbs::SetFigure(
      "xref " + n + " alias file fingerprint",
      benchbbs::Fingerprint(fixture::ReadFileBytes(benchbbs::WorkFolder() + "/ALIAS.SL2")));
}
BENCHMARK(BM_XrefAgainstFloor)
    ->ArgName("users")
    ->Arg(10000)
    ->Arg(40000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHBBS_MAIN({{"xref 10000 ms", "floor 10000 ms"},
               {"xref 40000 ms", "floor 40000 ms"},
               {"xref 40000 ns/record step", "xref 10000 ns/record step"}})
