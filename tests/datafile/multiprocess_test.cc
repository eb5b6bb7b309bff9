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

// The deterministic work of one worker, also replayed by the checker. The
// workers' keys lie between each other's, so one worker's deletions move records
// on the paths to another's keys.
std::vector<Step> WorkOf(int worker) {
  std::mt19937 rng(1000 + worker);
  std::vector<Step> steps;
  for (int i = 0; i < kSteps; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "K%04d-%d", static_cast<int>(rng() % kKeysPerWorker), worker);
    steps.push_back({key, rng() % 5 < 3});
  }
  return steps;
}

// What the workers count together: the updates begun (their clocks add one for
// every header lock granted) and what their unlocked searches met.
enum Counter : size_t {
  kUpdatesBegun,
  kSearchesHeld,    // no other update began meanwhile: held to the model
  kSearchesBeside,  // another update began meanwhile
  kSearchesStale,   // of those, answered otherwise than the model
  kCounters
};

// Inserts and deletes the worker's own keys, retrying an operation whose update
// lock was refused; any wrong answer from the engine ends the worker with a code.
// Before each step an unlocked search, which sees the tree as it is while it
// walks: another worker's update in progress when it starts or when it misses is
// waited out and searched past, so with no update begun meanwhile (and none that
// outlasted the waits, which the LOCK report tells) its answer is held to the
// model. An update that begins and ends between two of its reads cannot be seen
// without a lock, which is why deletion searches again under it: such an answer
// is only counted.
int RunWorker(int worker, const std::string& path, fixture::SharedCounters& counters, Pipe& ready,
              Pipe& go) {
  fixture::FastClockEnv clock;
  clock.updatesBegun = &counters[kUpdatesBegun];
  StreamReporter reporter;
  testbbs::SetHost(&clock);
  testbbs::SetReporter(&reporter);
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
    RecordNumber node = 0, parent = 0;
    uint8_t result = 0;
    const uint64_t begun = counters[kUpdatesBegun].load();
    const size_t reports = reporter.Reports().size();
    if (!TreeSearch(file, record.data(), CompareKeys, node, parent, result).IsOk()) return 30;
    const bool held =
        counters[kUpdatesBegun].load() == begun && reporter.Reports().size() == reports;
    if (held && (result == 1) != present) return 21;
    ++counters[held ? kSearchesHeld : kSearchesBeside];
    if (!held && (result == 1) != present) ++counters[kSearchesStale];

    if (step.insert) {
      RecordNumber inserted = 0;
      InsertOutcome outcome = InsertOutcome::LockRefused;
      while (outcome == InsertOutcome::LockRefused) {
        record = KeyRecord(file, step.key, static_cast<uint8_t>(worker));
        outcome = TreeInsert(file, record.data(), CompareKeys, 0, inserted).outcome;
      }
      if (outcome != (present ? InsertOutcome::Duplicate : InsertOutcome::Inserted)) return 20;
      model.insert(step.key);
    } else {
      // As DeleteAlias deletes: the record freed is the one unlinked under the
      // lock, in the same bracket.
      while (!BeginUpdate(file, 0).IsOk()) {
      }
      record = KeyRecord(file, step.key);
      RecordNumber removed = 0;
      const DeleteOutcome outcome = TreeDelete(file, record.data(), CompareKeys, &removed).outcome;
      if (outcome != (present ? DeleteOutcome::Deleted : DeleteOutcome::NotFound)) return 22;
      if (present && !FreeRecord(file, removed).IsOk()) return 23;
      if (!EndUpdate(file).IsOk()) return 24;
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
  fixture::SharedCounters counters(kCounters);
  Pipe ready, go;
  std::vector<pid_t> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.push_back(Spawn([&, w] { return RunWorker(w, Path(), counters, ready, go); }));
  }
  // Everyone has opened the file (and read its header) before anyone locks it.
  for (int w = 0; w < kWorkers; ++w) ASSERT_TRUE(ready.Receive());
  for (int w = 0; w < kWorkers; ++w) go.Send();
  for (int w = 0; w < kWorkers; ++w) EXPECT_EQ(WaitFor(workers[w]), 0) << "worker " << w;
  std::printf(
      "unlocked searches: %llu held to the model, %llu beside another update (%llu stale)\n",
      static_cast<unsigned long long>(counters[kSearchesHeld].load()),
      static_cast<unsigned long long>(counters[kSearchesBeside].load()),
      static_cast<unsigned long long>(counters[kSearchesStale].load()));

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
