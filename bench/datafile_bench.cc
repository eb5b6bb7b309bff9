// Tree search, insertion and deletion on a 10,000-record tree built in random
// order, with the header lock in use (a multinode system) and without.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "datafile/file_header.h"
#include "datafile/shared_file.h"
#include "datafile/tree.h"
#include "platform/console.h"
#include "platform/exit.h"
#include "platform/timing.h"
#include "support/bbs/test_installation.h"
#include "support/fixture.h"
#include "support/tree_keys.h"

namespace {

using fixture::CompareKeys;
using fixture::kKeyOffset;

// Each benchmark builds its own Bench, whose tree the fixture lays out directly and the engine
// then opens, so the set-up does not go through TreeInsert. The argument turns header locking on
// or off, and fixed seeds give both settings the same tree and the same sequence of keys. Even
// keys are in the tree and odd ones are not, so searches and deletions have a key to find and
// insertions bring a new one.
constexpr int kTreeRecords = 10000;
// Kept below kTreeRecords so that the index into the keys never wraps: no key is inserted or
// deleted twice in a run.
constexpr int kChanges = 5000;  // insertions or deletions per run, so the tree stays near 10,000

std::string Key(int k) {
  char buf[16];
  // Zero padding makes byte order agree with numeric order: 42 becomes K0000042, which sorts
  // before K0000100.
  std::snprintf(buf, sizeof buf, "K%07d", k);
  return buf;
}

std::vector<uint8_t> Record(const std::string& key) {
  std::vector<uint8_t> r(100, 0);
  // The key is stored as a length byte followed by its text, the rest of the 100 bytes staying
  // zero. The same layout serves as a search key and as a record to insert.
  r[kKeyOffset] = static_cast<uint8_t>(key.size());
  std::copy(key.begin(), key.end(), r.begin() + kKeyOffset + 1);
  return r;
}

// A fresh alias-shaped file: tree keys are the even numbers, inserted in random order.
struct Bench {
  fixture::TempDir dir;
  datafile::DataFile file;
  std::vector<int> keys;

  explicit Bench(bool locking) {
    platform::InitConsole(platform::ConsoleBackend::Headless);
    platform::ResetExitChain();
    testbbs::Engine().WaitMethod = platform::WaitInstant;
    testbbs::InitDataFileEngine();
    // Set after the engine's start, so that the argument has the last word.
    testbbs::Engine().MultinodeLocking = locking;
    fixture::TreeFile t;
    keys.resize(kTreeRecords);
    std::iota(keys.begin(), keys.end(), 0);
    std::mt19937 rng(42);
    std::shuffle(keys.begin(), keys.end(), rng);
    std::vector<int32_t> order;
    for (int k : keys) {
      int32_t n = t.AddRecord();
      fixture::PutText(t.Record(n), kKeyOffset, Key(2 * k), 20);
      // Holds record numbers in insertion order, from which LinkTree builds the links.
      order.push_back(n);
    }
    t.LinkTree(order, kKeyOffset);
    t.Write(dir.File("ALIAS.SL2"));
    datafile::MarkDataFileClosed(testbbs::Engine(), file);
    static_cast<void>(
        datafile::OpenDataFile(testbbs::Engine(), file, platform::Text(dir.File("ALIAS.SL2"))));
  }
  // Runs before the members are destroyed, so the file is closed while its folder object still
  // exists.
  ~Bench() { datafile::CloseDataFile(file); }
};

void BM_TreeSearch(benchmark::State& state) {
  Bench b(state.range(0) != 0);
  std::mt19937 rng(7);
  for (auto _ : state) {
    // Draws from 0 to 19998, even only, so each search is for a stored key. Building the key is
    // part of the measured time.
    std::vector<uint8_t> key = Record(Key(2 * static_cast<int>(rng() % kTreeRecords)));
    datafile::RecordNumber node = 0, parent = 0;
    uint8_t result = 0;
    static_cast<void>(datafile::TreeSearch(b.file, key.data(), CompareKeys, node, parent, result));
    benchmark::DoNotOptimize(node);
  }
}

void BM_TreeInsert(benchmark::State& state) {
  Bench b(state.range(0) != 0);
  int i = 0;
  for (auto _ : state) {
    // Odd keys are new; taken in the tree's own random order.
    std::vector<uint8_t> record = Record(Key(2 * b.keys[i++ % kTreeRecords] + 1));
    datafile::RecordNumber inserted = 0;
    static_cast<void>(datafile::TreeInsert(b.file, record.data(), CompareKeys, 0, inserted));
    benchmark::DoNotOptimize(inserted);
  }
}

void BM_TreeDelete(benchmark::State& state) {
  Bench b(state.range(0) != 0);
  std::vector<int> victims(b.keys.begin(), b.keys.end());
  // A second seed makes the order of deletion independent of the order of insertion.
  std::shuffle(victims.begin(), victims.end(), std::mt19937(9));
  int i = 0;
  for (auto _ : state) {
    std::vector<uint8_t> key = Record(Key(2 * victims[i++ % kTreeRecords]));
    benchmark::DoNotOptimize(datafile::TreeDelete(b.file, key.data(), CompareKeys));
  }
}

// Searching leaves the tree unchanged, so the library may choose the iteration count; the two
// below change it and need a fixed one.
BENCHMARK(BM_TreeSearch)->ArgName("locking")->Arg(0)->Arg(1);
BENCHMARK(BM_TreeInsert)->ArgName("locking")->Arg(0)->Arg(1)->Iterations(kChanges);
BENCHMARK(BM_TreeDelete)->ArgName("locking")->Arg(0)->Arg(1)->Iterations(kChanges);

}  // namespace

BENCHMARK_MAIN();
