// The unlocked in-order walk beside real writer processes: writers insert and
// delete keys lying between keys that stay put (so two-child deletions move
// records on the walk's path), while a walker walks the tree again and again
// until the writers are done. Every walk must end, show keys in strictly
// increasing order (so none twice) and show every key that was there throughout.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "datafile/walk.h"
#include "engine_test_support.h"
#include "support/bbs/test_installation.h"
#include "support/child_process.h"
#include "support/file_check.h"

namespace datafile::testing {
namespace {

using fixture::Pipe;

constexpr int kStable = 80;
constexpr int kWriters = 3;
constexpr int kWriterSteps = 1500;

std::string Key(int k) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "K%05d", k);
  return buffer;
}
std::string StableKey(int k) {
  return Key(4 * k);
}
// Writer w's keys sit between two stable ones.
std::string WriterKey(int w, int k) {
  return Key(4 * k + 1 + w);
}

DataFile OpenInChild(platform::Env& env, const std::string& path) {
  testbbs::SetHost(&env);
  testbbs::Engine().WaitMethod = platform::WaitTickCounter;
  testbbs::Engine().MultinodeLocking = true;
  DataFile file;
  MarkDataFileClosed(testbbs::Engine(), file);
  if (!OpenDataFile(testbbs::Engine(), file, platform::Text(path)).IsOk())
    MarkDataFileClosed(testbbs::Engine(), file);
  return file;
}

// Its writes take a while, so the passing states of an update last long enough
// for the walker to meet them.
int RunWriter(int w, const std::string& path, Pipe& ready, Pipe& go) {
  fixture::FastClockEnv env;
  env.writePause = std::chrono::microseconds(60);
  DataFile file = OpenInChild(env, path);
  if (!file.isOpen) return 10;
  ready.Send();
  go.Receive();
  std::mt19937 rng(300 + w);
  for (int i = 0; i < kWriterSteps; ++i) {
    std::vector<uint8_t> record = KeyRecord(file, WriterKey(w, static_cast<int>(rng() % kStable)));
    if (rng() % 2 == 0) {
      RecordNumber inserted = 0;
      while (TreeInsert(file, record.data(), CompareKeys, 0, inserted) ==
             InsertOutcome::LockRefused) {
      }
    } else {
      // Unlinking and freeing in one bracket, as the program deletes.
      while (!BeginUpdate(file, 0).IsOk()) {
      }
      RecordNumber removed = 0;
      if (TreeDelete(file, record.data(), CompareKeys, &removed) == DeleteOutcome::Deleted) {
        static_cast<void>(FreeRecord(file, removed));
      }
      static_cast<void>(EndUpdate(file));
    }
  }
  return Failed(testbbs::Engine()) ? 2 : 0;
}

// Walks until the writers are done (a byte on done), at least once.
int RunWalker(const std::string& path, Pipe& ready, Pipe& go, Pipe& done) {
  fixture::FastClockEnv env;
  DataFile file = OpenInChild(env, path);
  if (!file.isOpen) return 10;
  ready.Send();
  go.Receive();
  int walks = 0;
  int refused = 0;
  for (bool last = false; !last;) {
    last = done.ReceiveWithin(std::chrono::milliseconds(0));
    std::vector<std::string> keys;
    WalkResult walked = WalkInOrder(
        file, fixture::RootOf(file),
        [&](RecordNumber, const uint8_t* bytes) {
          keys.push_back(KeyOf(bytes));
          return true;
        },
        CompareKeys);
    // Writers that never pause can hold the lock through every attempt; that
    // walk is refused as a whole (and said so), never shown in part.
    if (walked.stop == WalkStop::Refused) {
      ++refused;
      continue;
    }
    ++walks;
    if (walked.stop != WalkStop::Done) {
      std::fprintf(stderr, "walk %d: ended %d\n", walks, static_cast<int>(walked.stop));
      return 40;
    }
    for (size_t i = 1; i < keys.size(); ++i) {
      if (!(keys[i - 1] < keys[i])) {
        std::fprintf(stderr, "walk %d: %s after %s\n", walks, keys[i].c_str(), keys[i - 1].c_str());
        return 41;
      }
    }
    for (int k = 0; k < kStable; ++k) {
      if (!std::binary_search(keys.begin(), keys.end(), StableKey(k))) {
        std::fprintf(stderr, "walk %d: %s missing\n", walks, StableKey(k).c_str());
        return 42;
      }
    }
  }
  std::fprintf(stderr, "walks beside the writers: %d, refused the lock: %d\n", walks, refused);
  return Failed(testbbs::Engine()) ? 2 : 0;
}

class WalkLiveTest : public EngineTest {};

TEST_F(WalkLiveTest, WalksBesideWritersNeverRepeatReorderOrMissAKey) {
  // Stable keys in a shuffled order give the tree some depth; every writer key
  // once inserted and deleted again, so the records the writers reuse exist.
  std::vector<int> order(kStable);
  for (int k = 0; k < kStable; ++k) order[k] = k;
  std::shuffle(order.begin(), order.end(), std::mt19937(5));
  std::vector<std::string> keys;
  for (int k : order) keys.push_back(StableKey(k));
  OpenTree(KeyedTree(keys, 64));
  testbbs::Engine().MultinodeLocking = true;
  for (int w = 0; w < kWriters; ++w) {
    for (int k = 0; k < kStable; ++k) {
      std::vector<uint8_t> record = KeyRecord(file_, WriterKey(w, k));
      RecordNumber inserted = 0;
      ASSERT_EQ(TreeInsert(file_, record.data(), CompareKeys, 0, inserted),
                InsertOutcome::Inserted);
    }
  }
  CloseDataFile(file_);
  testbbs::SetHost(nullptr);

  Pipe ready, go, done;
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.push_back(fixture::Spawn([&, w] { return RunWriter(w, Path(), ready, go); }));
  }
  pid_t walker = fixture::Spawn([&] { return RunWalker(Path(), ready, go, done); });
  for (int i = 0; i <= kWriters; ++i) ASSERT_TRUE(ready.Receive());
  for (int i = 0; i <= kWriters; ++i) go.Send();
  std::vector<int> codes = fixture::WaitAllWithin(writers, std::chrono::seconds(300));
  done.Send();
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(codes[w], 0) << "writer " << w;
  EXPECT_EQ(fixture::WaitAllWithin({walker}, std::chrono::seconds(60))[0], 0);
}

}  // namespace
}  // namespace datafile::testing
