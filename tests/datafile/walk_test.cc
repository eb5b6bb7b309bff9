// The bounded in-order walk: key order over an unbalanced tree, a visitor that
// stops, and damaged links (outside the file, a circle) reported with the records
// involved. The List tests walk a deep chain.
#include "datafile/walk.h"

#include "engine_test_support.h"
#include "support/file_check.h"

namespace datafile::testing {
namespace {

class WalkTest : public EngineTest {
 protected:
  // The keys visited from root, and how the walk ended.
  std::vector<std::string> Walk(RecordNumber root, WalkResult& result, size_t stopAfter = 0) {
    std::vector<std::string> keys;
    result = WalkInOrder(file_, root, [&](RecordNumber, const uint8_t* record) {
      keys.push_back(KeyOf(record));
      return stopAfter == 0 || keys.size() < stopAfter;
    });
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

}  // namespace
}  // namespace datafile::testing
