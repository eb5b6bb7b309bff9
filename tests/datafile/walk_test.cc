// The bounded in-order walk: key order over an unbalanced tree, a visitor that
// stops, and damaged links (outside the file, a circle) reported with the records
// involved. The List tests walk a deep chain.
#include "datafile/walk.h"

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>

#include "engine_test_support.h"
#include "support/file_check.h"

namespace datafile::testing {
namespace {

class WalkTest : public EngineTest {
 protected:
  // The keys visited from root, and how the walk ended.
  // With byKey, the walk a List makes beside other nodes (in turns, by key).
  std::vector<std::string> Walk(RecordNumber root, WalkResult& result, size_t stopAfter = 0,
                                bool byKey = false) {
    std::vector<std::string> keys;
    result = WalkInOrder(
        file_, root,
        [&](RecordNumber, const uint8_t* record) {
          keys.push_back(KeyOf(record));
          return stopAfter == 0 || keys.size() < stopAfter;
        },
        byKey ? CompareKeys : nullptr);
    return keys;
  }
};

TEST_F(WalkTest, VisitsEveryRecordInKeyOrder) {
  OpenTree(KeyedTree({"M", "C", "X", "A", "E", "Z", "D"}));
  WalkResult result;
  EXPECT_EQ(Walk(fixture::RootOf(file_), result),
            (std::vector<std::string>{"A", "C", "D", "E", "M", "X", "Z"}));
  EXPECT_EQ(result.stop, WalkStop::Done);
  EXPECT_TRUE(Walk(0, result).empty());
  EXPECT_EQ(result.stop, WalkStop::Done);
}

TEST_F(WalkTest, VisitorStopsTheWalk) {
  OpenTree(KeyedTree({"B", "A", "C"}));
  WalkResult result;
  EXPECT_EQ(Walk(fixture::RootOf(file_), result, 2), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(result.stop, WalkStop::Stopped);
}

// Another node adds W while the List walks (appending its record and linking it
// under T): the link leads past the record count the walk took, which is taken
// again, and W is visited in its place.
TEST_F(WalkTest, FollowsARecordAppendedDuringTheWalk) {
  OpenTree(KeyedTree({"M", "F", "T"}));
  const fixture::Bytes grown = KeyedTree({"M", "F", "T", "W"}).Lay();
  std::vector<std::string> keys;
  WalkResult result =
      WalkInOrder(file_, fixture::RootOf(file_), [&](RecordNumber, const uint8_t* record) {
        keys.push_back(KeyOf(record));
        if (keys.size() == 1) fixture::WriteFileBytes(dir_.File(Path()), grown);
        return true;
      });
  EXPECT_EQ(keys, (std::vector<std::string>{"F", "M", "T", "W"}));
  EXPECT_EQ(result.stop, WalkStop::Done);
}

struct DamageCase {
  const char* name;
  RecordNumber root;      // the walk's start
  RecordNumber linkFrom;  // the record whose right link is damaged, 0 for none
  RecordNumber linkTo;
  WalkStop stop;
  RecordNumber from, to;  // expected for LinkOutside
  std::vector<std::string> visited;
};

class WalkDamage : public WalkTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(WalkDamage, StopsAndSaysWhere) {
  const DamageCase& c = GetParam();
  fixture::TreeFile tree = KeyedTree({"B", "A", "C"});  // B(A C), records 1 2 3
  if (c.linkFrom != 0) fixture::PutU32(tree.Record(c.linkFrom), 5, static_cast<uint32_t>(c.linkTo));
  OpenTree(tree);
  WalkResult result;
  EXPECT_EQ(Walk(c.root, result), c.visited);
  EXPECT_EQ(result.stop, c.stop);
  if (c.stop == WalkStop::LinkOutside) {
    EXPECT_EQ(result.from, c.from);
    EXPECT_EQ(result.to, c.to);
  }
  if (c.root != 1) return;
  // The walk in turns meets the same fault, under the lock, at the same place.
  testbbs::Engine().MultinodeLocking = true;
  EXPECT_EQ(Walk(c.root, result, 0, true), c.visited);
  EXPECT_EQ(result.stop, c.stop);
  EXPECT_EQ(result.from, c.from);
  EXPECT_EQ(result.to, c.to);
}

INSTANTIATE_TEST_SUITE_P(
    Links, WalkDamage,
    ::testing::Values(DamageCase{"StartOutside", 9, 0, 0, WalkStop::LinkOutside, 0, 9, {}},
                      DamageCase{"NegativeStart", -1, 0, 0, WalkStop::LinkOutside, 0, -1, {}},
                      DamageCase{
                          "LinkOutside", 1, 3, 7, WalkStop::LinkOutside, 3, 7, {"A", "B", "C"}},
                      // C's right link back to the root: the records come round again until the
                      // visits outnumber the records.
                      DamageCase{"Circle", 1, 3, 1, WalkStop::Loop, 0, 0, {"A", "B", "C"}}),
    [](const ::testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.name); });

// Between two turns of the walk other updates run (played here by this process,
// with the walk's lock let go): deletions with two children that move records
// along the walk's path, keys inserted before and after the last one visited,
// and a visited key deleted and inserted again into another record. The walk
// never shows a key twice or out of order, and shows every key there throughout.
TEST_F(WalkTest, UpdatesBetweenTurnsNeverMakeTheWalkRepeatOrMissAKey) {
  constexpr int kKeys = 3 * kWalkTurn;
  auto key = [](int k) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "K%05d", k);
    return std::string(buffer);
  };
  // Even keys stay throughout; odd ones come and go.
  std::vector<int> order;
  for (int k = 0; k < 2 * kKeys; ++k) order.push_back(k);
  std::shuffle(order.begin(), order.end(), std::mt19937(11));
  std::vector<std::string> keys;
  for (int k : order) keys.push_back(key(k));
  OpenTree(KeyedTree(keys, 64));
  testbbs::Engine().MultinodeLocking = true;
  auto insert = [&](int k) {
    std::vector<uint8_t> record = KeyRecord(file_, key(k));
    RecordNumber inserted = 0;
    return TreeInsert(file_, record.data(), CompareKeys, 0, inserted) == InsertOutcome::Inserted;
  };
  auto remove = [&](int k) {
    std::vector<uint8_t> record = KeyRecord(file_, key(k));
    EXPECT_TRUE(BeginUpdate(file_, 0).IsOk());
    RecordNumber removed = 0;
    bool deleted =
        TreeDelete(file_, record.data(), CompareKeys, &removed) == DeleteOutcome::Deleted;
    if (deleted) {
      EXPECT_TRUE(FreeRecord(file_, removed).IsOk());
    }
    static_cast<void>(EndUpdate(file_));
    return deleted;
  };
  std::vector<std::string> visited;
  std::mt19937 rng(12);
  int betweenTurns = 0;
  WalkResult result = WalkInOrder(
      file_, fixture::RootOf(file_),
      [&](RecordNumber, const uint8_t* record) {
        visited.push_back(KeyOf(record));
        if (visited.size() % kWalkTurn != 0) return true;
        // The last visit of a turn: the lock is free until the next one.
        ++betweenTurns;
        const int at = std::stoi(visited.back().substr(1));
        for (int i = 0; i < 40; ++i) {
          int k = 2 * static_cast<int>(rng() % kKeys) + 1;
          if (!remove(k)) insert(k);
        }
        // The key just visited, gone and back in another record.
        EXPECT_TRUE(remove(at));
        EXPECT_TRUE(insert(at));
        return true;
      },
      CompareKeys);
  EXPECT_EQ(result.stop, WalkStop::Done);
  EXPECT_GE(betweenTurns, 2);
  for (size_t i = 1; i < visited.size(); ++i) {
    ASSERT_LT(visited[i - 1], visited[i]) << "visit " << i;
  }
  for (int k = 0; k < 2 * kKeys; k += 2) {
    EXPECT_TRUE(std::binary_search(visited.begin(), visited.end(), key(k))) << key(k);
  }
}

}  // namespace
}  // namespace datafile::testing
