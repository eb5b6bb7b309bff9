// Real processes on one file: a held header lock refuses another process's update
// after 46 attempts, a holder killed outright releases its lock, and several
// processes inserting and deleting on one tree leave it whole and exact.
// Each child opens the file itself, so it has an open file description of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <set>
#include <thread>

#include "datafile/check.h"
#include "engine_test_support.h"
#include "support/bbs/test_installation.h"
#include "support/child_process.h"

namespace datafile::testing {
namespace {

using fixture::Pipe;
using fixture::Spawn;
using fixture::WaitFor;

class MultiProcessTest : public EngineTest {
 protected:
  // A child that opens the file, waits for go, takes the update lock, says so
  // and then holds it until release is signalled (or forever).
  pid_t SpawnHolder(Pipe& go, Pipe& locked, Pipe* release) {
    return Spawn([&, release]() -> int {
      DataFile holder;
      MarkDataFileClosed(testbbs::Engine(), holder);
      testbbs::Engine().MultinodeLocking = true;
      if (!OpenDataFile(testbbs::Engine(), holder, platform::Text(Path())).IsOk()) return 10;
      go.Receive();
      if (!BeginUpdate(holder, 0).IsOk()) return 11;
      locked.Send();
      if (release == nullptr) {
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
      }
      release->Receive();
      static_cast<void>(EndUpdate(holder));
      return 0;
    });
  }
};

TEST_F(MultiProcessTest, HeldLockRefusesAnotherUpdateAfter46Attempts) {
  fixture::TreeFile t = KeyedTree({"M", "F", "T"});
  t.Write(dir_.File(Path()));
  Pipe go, locked, release;
  pid_t holder = SpawnHolder(go, locked, &release);
  ASSERT_TRUE(OpenDataFile(testbbs::Engine(), file_, platform::Text(Path())).IsOk());
  testbbs::Engine().MultinodeLocking = true;
  go.Send();
  ASSERT_TRUE(locked.Receive());
  const fixture::Bytes before = FileBytes();

  env_.Clear();
  FileHeader header = file_.header;
  header.SetFreeHead(2);
  static_cast<void>(WriteFileHeader(file_, header));
  EXPECT_EQ(env_.Of('L').size(), 46u);
  EXPECT_NE(Screen().find("LOCK Error 33 on file " + Path()), std::string::npos) << Screen();
  EXPECT_EQ(LockRange(testbbs::Engine(), false, file_.file.handle, 0, 12), 33);
  std::vector<uint8_t> record = KeyRecord(file_, "B");
  RecordNumber inserted = -1;
  EXPECT_EQ(TreeInsert(file_, record.data(), CompareKeys, 0, inserted), InsertOutcome::LockRefused);
  EXPECT_EQ(inserted, 0);
  EXPECT_EQ(FileBytes(), before);
  EXPECT_EQ(file_.updateDepth, 0);

  release.Send();
  EXPECT_EQ(WaitFor(holder), 0);
  env_.Clear();
  static_cast<void>(WriteFileHeader(file_, header));
  EXPECT_EQ(env_.Of('L').size(), 1u);
  EXPECT_EQ(fixture::GetU32(FileBytes(), 8), 2u);
}

TEST_F(MultiProcessTest, KilledHolderReleasesItsLock) {
  OpenTree(KeyedTree({"M", "F", "T"}));
  testbbs::Engine().MultinodeLocking = true;
  Pipe go, locked;
  pid_t holder = SpawnHolder(go, locked, nullptr);
  go.Send();
  ASSERT_TRUE(locked.Receive());
  EXPECT_FALSE(BeginUpdate(file_, 15).IsOk());
  ::kill(holder, SIGKILL);
  EXPECT_EQ(WaitFor(holder), 1000 + SIGKILL);
  env_.Clear();
  std::vector<uint8_t> record = KeyRecord(file_, "B");
  RecordNumber inserted = -1;
  static_cast<void>(TreeInsert(file_, record.data(), CompareKeys, 0, inserted));
  EXPECT_EQ(inserted, 4);
  EXPECT_EQ(env_.Of('L').size(), 1u);
  EXPECT_TRUE(CheckTreeFile(file_, CompareKeys).Clean());
}

constexpr int kWorkers = 4;
constexpr int kSteps = 2500;
constexpr int kKeysPerWorker = 300;

struct Step {
  std::string key;
  bool insert;
};

// The deterministic work of one worker, also replayed by the checker.
std::vector<Step> WorkOf(int worker) {
  std::mt19937 rng(1000 + worker);
  std::vector<Step> steps;
  for (int i = 0; i < kSteps; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "W%d-%04d", worker, static_cast<int>(rng() % kKeysPerWorker));
    steps.push_back({key, rng() % 5 < 3});
  }
  return steps;
}

// Inserts and deletes the worker's own keys, retrying an operation whose update
// lock was refused; any wrong answer from the engine ends the worker with a code.
int RunWorker(int worker, const std::string& path, Pipe& ready, Pipe& go) {
  fixture::FastClockEnv clock;
  testbbs::SetHost(&clock);
  testbbs::Engine().WaitMethod = platform::WaitTickCounter;
  testbbs::Engine().MultinodeLocking = true;
  DataFile file;
  MarkDataFileClosed(testbbs::Engine(), file);
  if (!OpenDataFile(testbbs::Engine(), file, platform::Text(path)).IsOk()) return 10;
  ready.Send();
  go.Receive();
  std::set<std::string> model;
  for (const Step& step : WorkOf(worker)) {
    const bool present = model.count(step.key) > 0;
    std::vector<uint8_t> record = KeyRecord(file, step.key, static_cast<uint8_t>(worker));
    if (step.insert) {
      RecordNumber inserted = 0;
      InsertOutcome outcome = InsertOutcome::LockRefused;
      while (outcome == InsertOutcome::LockRefused) {
        record = KeyRecord(file, step.key, static_cast<uint8_t>(worker));
        outcome = TreeInsert(file, record.data(), CompareKeys, 0, inserted).outcome;
      }
      if ((inserted == 0) != present) return 20;
      model.insert(step.key);
    } else {
      RecordNumber node = 0, parent = 0;
      uint8_t result = 0;
      // Unlocked, beside the other workers' updates: a passing state they show
      // the search is waited out, so the answer can be held against the model.
      static_cast<void>(TreeSearch(file, record.data(), CompareKeys, node, parent, result));
      if ((result == 1) != present) return 21;
      if (!present) continue;
      for (;;) {
        record = KeyRecord(file, step.key);
        if (TreeDelete(file, record.data(), CompareKeys) == DeleteOutcome::Deleted) break;
      }
      // Inside a bracket of our own, so a refusal cannot pass unnoticed.
      while (!BeginUpdate(file, 0).IsOk()) {
      }
      static_cast<void>(FreeRecord(file, node));
      static_cast<void>(EndUpdate(file));
      model.erase(step.key);
    }
  }
  CloseDataFile(file);
  return 0;
}

TEST_F(MultiProcessTest, ConcurrentWorkersKeepTheTreeWholeAndExact) {
  fixture::TreeFile t;
  t.recordSize = 64;
  t.Write(dir_.File(Path()));
  Pipe ready, go;
  std::vector<pid_t> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.push_back(Spawn([&, w] { return RunWorker(w, Path(), ready, go); }));
  }
  // Everyone has opened the file (and read its header) before anyone locks it.
  for (int w = 0; w < kWorkers; ++w) ASSERT_TRUE(ready.Receive());
  for (int w = 0; w < kWorkers; ++w) go.Send();
  for (int w = 0; w < kWorkers; ++w) EXPECT_EQ(WaitFor(workers[w]), 0) << "worker " << w;

  std::set<std::string> expected;
  for (int w = 0; w < kWorkers; ++w) {
    for (const Step& step : WorkOf(w)) {
      if (step.insert) {
        expected.insert(step.key);
      } else {
        expected.erase(step.key);
      }
    }
  }
  ASSERT_TRUE(OpenDataFile(testbbs::Engine(), file_, platform::Text(Path())).IsOk());
  FileCheck report = CheckTreeFile(file_, CompareKeys);
  std::string faults;
  for (const std::string& f : report.Texts()) faults += f + "\n";
  ASSERT_TRUE(report.Clean()) << faults;
  EXPECT_EQ(report.treeRecords, static_cast<int32_t>(expected.size()));
  EXPECT_EQ(report.treeRecords + report.freeRecords, report.recordCount);
  EXPECT_EQ(KeysInOrder(file_, report), std::vector<std::string>(expected.begin(), expected.end()));
}

}  // namespace
}  // namespace datafile::testing
