// The binary tree: insertion, search, every shape of deletion (judged from the
// bytes on disk), damaged links that must not be followed, and a long random
// run compared step by step with std::set on several file geometries.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <random>
#include <set>

#include "datafile/check.h"
#include "engine_test_support.h"
#include "support/bbs/test_installation.h"
#include "support/file_check.h"
#include "support/memory_budget_env.h"

namespace datafile::testing {
namespace {

using ::testing::ExitedWithCode;

class TreeTest : public EngineTest {
 protected:
  // The tree as stored, read from the file's bytes: key(left right), "-" for
  // no child, a leaf as its key alone.
  std::string Shape() {
    fixture::Bytes bytes = FileBytes();
    return ShapeOf(bytes, static_cast<int32_t>(fixture::GetU32(bytes, 12)), 0);
  }
  std::string ShapeOf(const fixture::Bytes& bytes, int32_t n, int depth) {
    if (n == 0) return "-";
    if (depth > 64) return "!";
    size_t at = static_cast<size_t>(file_.firstRecordOffset) +
                static_cast<size_t>(n - 1) * file_.recordSize;
    int32_t l = static_cast<int32_t>(fixture::GetU32(bytes, at + 1));
    int32_t r = static_cast<int32_t>(fixture::GetU32(bytes, at + 5));
    std::string key = fixture::GetText(bytes, at + kKeyOffset);
    if (l == 0 && r == 0) return key;
    return key + "(" + ShapeOf(bytes, l, depth + 1) + " " + ShapeOf(bytes, r, depth + 1) + ")";
  }
  int32_t DiskNodeCount() { return static_cast<int32_t>(fixture::GetU32(FileBytes(), 20)); }
  RecordNumber Insert(const std::string& key) {
    std::vector<uint8_t> record = KeyRecord(file_, key);
    RecordNumber inserted = -1;
    static_cast<void>(TreeInsert(file_, record.data(), CompareKeys, 0, inserted));
    return inserted;
  }
  bool Delete(const std::string& key) {
    std::vector<uint8_t> record = KeyRecord(file_, key);
    return TreeDelete(file_, record.data(), CompareKeys) == DeleteOutcome::Deleted;
  }
};
using TreeDeathTest = TreeTest;

TEST_F(TreeTest, InsertIntoAnEmptyTreeAllocatesTheRoot) {
  fixture::TreeFile t;
  OpenTree(t);
  EXPECT_EQ(Insert("M"), 1);
  EXPECT_EQ(fixture::RootOf(file_), 1);
  EXPECT_EQ(DiskNodeCount(), 1);
  EXPECT_EQ(Shape(), "M");
  fixture::Bytes bytes = FileBytes();
  EXPECT_EQ(fixture::GetU32(bytes, 268 + 1), 0u);
  EXPECT_EQ(fixture::GetU32(bytes, 268 + 5), 0u);
  EXPECT_EQ(fixture::GetU32(bytes, 16), 0xC0FFEEu);  // carried
  EXPECT_EQ(fixture::GetU16(bytes, 0), 0x5A17u);
  EXPECT_EQ(fixture::GetU32(bytes, 8), 2u);  // the rest of the new extension
}

TEST_F(TreeTest, InsertWritesTheCallersRecordAndLinksItUnderItsParent) {
  OpenTree(KeyedTree({"M", "F", "T"}));
  std::vector<uint8_t> record = KeyRecord(file_, "H", 0x9D);
  record[0] = 7;  // the owner's status byte is written as given
  SetLeftLink(record.data(), 55);
  RecordNumber inserted = 0;
  static_cast<void>(TreeInsert(file_, record.data(), CompareKeys, 0, inserted));
  EXPECT_EQ(inserted, 4);
  EXPECT_EQ(Shape(), "M(F(- H) T)");
  EXPECT_EQ(DiskNodeCount(), 4);
  fixture::Bytes bytes = FileBytes();
  size_t at = 268 + 3 * 100;
  EXPECT_EQ(bytes[at], 7);
  EXPECT_EQ(fixture::GetU32(bytes, at + 1), 0u);
  EXPECT_EQ(bytes[at + 99], 0x9D);
}

TEST_F(TreeTest, InsertAtAGivenRecordNumber) {
  fixture::TreeFile t = KeyedTree({"M"});
  t.AddRecord();
  t.AddRecord();
  OpenTree(t);
  std::vector<uint8_t> record = KeyRecord(file_, "A");
  RecordNumber inserted = 0;
  static_cast<void>(TreeInsert(file_, record.data(), CompareKeys, 3, inserted));
  EXPECT_EQ(inserted, 3);
  EXPECT_EQ(Shape(), "M(A -)");
  EXPECT_EQ(fixture::RecordsOf(file_), 3);  // nothing allocated
}

TEST_F(TreeTest, DuplicateWritesNothingAndReturnsTheStoredRecord) {
  fixture::TreeFile t = KeyedTree({"M", "F", "T"});
  t.Record(2)[50] = 0xEE;
  OpenTree(t);
  const fixture::Bytes before = FileBytes();
  std::vector<uint8_t> record = KeyRecord(file_, "F");
  RecordNumber inserted = -1;
  env_.Clear();
  static_cast<void>(TreeInsert(file_, record.data(), CompareKeys, 0, inserted));
  EXPECT_EQ(inserted, 0);
  EXPECT_EQ(record[50], 0xEE);
  EXPECT_TRUE(env_.Of('W').empty());
  EXPECT_EQ(FileBytes(), before);
}

TEST_F(TreeTest, SearchReportsNodeParentAndSide) {
  OpenTree(KeyedTree({"M", "F", "T", "H"}));
  struct Case {
    std::string key;
    RecordNumber node, parent;
    uint8_t result;
  };
  for (const Case& c : std::vector<Case>{{"M", 1, 0, 1},
                                         {"H", 4, 2, 1},
                                         {"G", 4, 4, 0},
                                         {"J", 4, 4, 2},
                                         {"Z", 3, 3, 2},
                                         {"A", 2, 2, 0}}) {
    std::vector<uint8_t> key = KeyRecord(file_, c.key);
    RecordNumber node = -1, parent = -1;
    uint8_t result = 9;
    static_cast<void>(TreeSearch(file_, key.data(), CompareKeys, node, parent, result));
    EXPECT_EQ(node, c.node) << c.key;
    EXPECT_EQ(parent, c.parent) << c.key;
    EXPECT_EQ(result, c.result) << c.key;
  }
}

TEST_F(TreeTest, SearchOfAnEmptyTree) {
  OpenTree(fixture::TreeFile{});
  std::vector<uint8_t> key = KeyRecord(file_, "Q");
  RecordNumber node = -1, parent = -1;
  uint8_t result = 9;
  static_cast<void>(TreeSearch(file_, key.data(), CompareKeys, node, parent, result));
  EXPECT_EQ(node, 0);
  EXPECT_EQ(parent, 0);
  EXPECT_EQ(result, 0);
}

// Every shape of deletion, judged from the stored links.
struct DeleteCase {
  const char* name;
  std::vector<std::string> order;  // insertion order of the fixture tree
  std::string key;
  std::string shape;  // after the deletion
};

class TreeDeleteTest : public TreeTest, public ::testing::WithParamInterface<DeleteCase> {};

TEST_P(TreeDeleteTest, Unlinks) {
  const DeleteCase& c = GetParam();
  fixture::TreeFile t = KeyedTree(c.order);
  OpenTree(t);
  const fixture::Bytes before = FileBytes();
  EXPECT_TRUE(Delete(c.key));
  EXPECT_EQ(Shape(), c.shape);
  EXPECT_EQ(DiskNodeCount(), static_cast<int32_t>(c.order.size()) - 1);
  // The deleted record itself is left as it was, links and all.
  int32_t d =
      static_cast<int32_t>(std::find(c.order.begin(), c.order.end(), c.key) - c.order.begin()) + 1;
  fixture::Bytes after = FileBytes();
  size_t at = static_cast<size_t>(RecordPosition(file_, d));
  EXPECT_TRUE(std::equal(before.begin() + at, before.begin() + at + 100, after.begin() + at));
  FileCheck report = CheckTreeFile(file_, CompareKeys);
  EXPECT_EQ(report.treeRecords, static_cast<int32_t>(c.order.size()) - 1);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, TreeDeleteTest,
    ::testing::Values(
        DeleteCase{"LeftLeaf", {"M", "F", "T"}, "F", "M(- T)"},
        DeleteCase{"RightLeaf", {"M", "F", "T"}, "T", "M(F -)"},
        DeleteCase{"OnlyRecord", {"M"}, "M", "-"},
        DeleteCase{"OneLeftChild", {"M", "F", "T", "C"}, "F", "M(C T)"},
        DeleteCase{"OneRightChild", {"M", "F", "T", "H"}, "F", "M(H T)"},
        DeleteCase{"RootWithOneChild", {"M", "T", "R"}, "M", "T(R -)"},
        DeleteCase{"LeftChildWithoutRightChild", {"M", "F", "T", "C", "A"}, "M", "F(C(A -) T)"},
        DeleteCase{"PredecessorDeeper", {"M", "F", "T", "C", "H", "G"}, "M", "H(F(C G) T)"},
        DeleteCase{"PredecessorDeeperWithoutChild", {"M", "F", "T", "H", "K"}, "M", "K(F(- H) T)"},
        DeleteCase{
            "InnerTwoChildrenRightOfParent", {"M", "F", "T", "R", "Z", "S"}, "T", "M(F S(R Z))"},
        DeleteCase{"InnerTwoChildrenLeftOfParent", {"M", "F", "T", "C", "H"}, "F", "M(C(- H) T)"}),
    [](const ::testing::TestParamInfo<DeleteCase>& info) { return info.param.name; });

TEST_F(TreeTest, DeletingAMissingKeyChangesNothing) {
  OpenTree(KeyedTree({"M", "F", "T"}));
  const fixture::Bytes before = FileBytes();
  env_.Clear();
  EXPECT_FALSE(Delete("Q"));
  EXPECT_TRUE(env_.Of('W').empty());
  EXPECT_EQ(FileBytes(), before);
}

// A deletion says how it ended: only Deleted changed the file, and only a
// refused lock or a failure is reported.
TEST_F(TreeTest, DeletionSaysHowItEnded) {
  struct Case {
    const char* name;
    const char* key;
    bool refuseLock, failReads;
    DeleteOutcome outcome;
    std::vector<FaultKind> reports;
  } cases[] = {
      {"Deleted", "F", false, false, DeleteOutcome::Deleted, {}},
      {"NotFound", "Q", false, false, DeleteOutcome::NotFound, {}},
      {"LockRefused", "F", true, false, DeleteOutcome::LockRefused, {FaultKind::Lock}},
      {"Failed", "F", false, true, DeleteOutcome::Failed, {FaultKind::Read}},
  };
  for (const Case& c : cases) {
    OpenTree(KeyedTree({"M", "F", "T"}));
    const fixture::Bytes before = FileBytes();
    env_.failLock = nullptr;
    env_.failRead = nullptr;
    if (c.refuseLock) env_.failLock = [](const Call&) -> uint16_t { return 33; };
    // Every record read fails; the headers stay readable.
    if (c.failReads) {
      env_.failRead = [](const Call& call) -> uint16_t { return call.position >= 268 ? 6 : 0; };
    }
    DeleteOutcome outcome = DeleteOutcome::Deleted;
    RecordNumber removed = -1;
    std::vector<uint8_t> key = KeyRecord(file_, c.key);
    std::vector<Status> reports =
        Returning([&] { outcome = TreeDelete(file_, key.data(), CompareKeys, &removed).outcome; });
    env_.failLock = nullptr;
    env_.failRead = nullptr;
    EXPECT_EQ(outcome, c.outcome) << c.name;
    EXPECT_EQ(removed, c.outcome == DeleteOutcome::Deleted ? 2 : -1) << c.name;
    std::vector<FaultKind> kinds;
    for (const Status& s : reports) kinds.push_back(s.Kind());
    EXPECT_EQ(kinds, c.reports) << c.name;
    EXPECT_EQ(FileBytes() != before, c.outcome == DeleteOutcome::Deleted) << c.name;
    CloseDataFile(file_);
  }
}

TEST_F(TreeTest, RefusedUpdateLockLeavesTheTreeAlone) {
  OpenTree(KeyedTree({"M", "F", "T"}));
  const fixture::Bytes before = FileBytes();
  testbbs::Engine().MultinodeLocking = true;
  env_.failLock = [](const Call&) -> uint16_t { return 33; };
  std::vector<uint8_t> record = KeyRecord(file_, "B");
  RecordNumber inserted = -7;
  InsertResult outcome = TreeInsert(file_, record.data(), CompareKeys, 0, inserted);
  const Status& status = outcome.status;
  EXPECT_EQ(outcome.outcome, InsertOutcome::LockRefused);
  EXPECT_EQ(inserted, 0);  // assigned even when nothing was inserted
  EXPECT_EQ(status.Kind(), FaultKind::Lock);
  EXPECT_EQ(status.Code(), 33);
  EXPECT_FALSE(datafile::Failed(testbbs::Engine()));  // a refused lock is no failure to unwind
  EXPECT_FALSE(Delete("F"));
  EXPECT_EQ(FileBytes(), before);
  EXPECT_NE(Screen().find("LOCK Error 33"), std::string::npos);
}

// A comparison answering outside 0..2 is taken as "after".
uint8_t OddCompare(const uint8_t* key, const uint8_t* stored) {
  uint8_t r = CompareKeys(key, stored);
  return r == 2 ? 7 : r;
}

TEST_F(TreeTest, ComparisonOutsideTheContractCountsAsAfter) {
  OpenTree(KeyedTree({"M", "F"}));
  std::vector<uint8_t> record = KeyRecord(file_, "T");
  RecordNumber inserted = 0;
  static_cast<void>(TreeInsert(file_, record.data(), OddCompare, 0, inserted));
  EXPECT_EQ(Shape(), "M(F T)");
  std::vector<uint8_t> key = KeyRecord(file_, "Z");
  RecordNumber node = 0, parent = 0;
  uint8_t result = 0;
  static_cast<void>(TreeSearch(file_, key.data(), OddCompare, node, parent, result));
  EXPECT_EQ(result, 2);
  EXPECT_EQ(node, inserted);
  // The checker takes such results the same way.
  EXPECT_TRUE(CheckTreeFile(file_, OddCompare).Clean());
}

// Links of a damaged file: out of the file, negative, or in a circle. Each is
// reported naming the file, and nothing is written.
struct LinkDamageCase {
  const char* name;
  int32_t record;  // whose link is damaged (0: the root in the header)
  size_t linkOffset;
  int32_t value;
  std::string operation;  // "search", "insert" or "delete"
  std::string key;
  const char* fault;
};

class LinkDamageTest : public TreeTest, public ::testing::WithParamInterface<LinkDamageCase> {};

TEST_P(LinkDamageTest, ReportedInsteadOfFollowed) {
  const LinkDamageCase& c = GetParam();
  fixture::TreeFile t = KeyedTree({"M", "F", "T", "C", "H", "G"});
  if (c.record == 0) {
    t.root = c.value;
  } else {
    fixture::PutU32(t.Record(c.record), c.linkOffset, static_cast<uint32_t>(c.value));
  }
  OpenTree(t);
  const fixture::Bytes before = FileBytes();
  std::vector<uint8_t> key = KeyRecord(file_, c.key);
  auto operate = [&] {
    RecordNumber node = 0, parent = 0, inserted = 0;
    uint8_t result = 0;
    if (c.operation == "search") {
      static_cast<void>(TreeSearch(file_, key.data(), CompareKeys, node, parent, result));
    } else if (c.operation == "insert") {
      static_cast<void>(TreeInsert(file_, key.data(), CompareKeys, 0, inserted));
    } else {
      static_cast<void>(TreeDelete(file_, key.data(), CompareKeys));
    }
  };
  EXPECT_EXIT(operate(), ExitedWithCode(2),
              OnScreen("Damaged data file " + Path() + ": " + c.fault));
  EXPECT_EQ(FileBytes(), before);
  // A reporter that returns: the operation unwinds, its bracket ends, nothing is written.
  ExpectDamage(Returning(operate), c.fault);
  EXPECT_EQ(FileBytes(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Links, LinkDamageTest,
    ::testing::Values(
        LinkDamageCase{"RootBeyond", 0, 0, 40, "search", "A",
                       "tree search: the header links to record 40, outside the 6 records"},
        LinkDamageCase{"LinkBeyond", 2, 1, 9, "insert", "A",
                       "tree search: record 2 links to record 9, outside the 6 records"},
        LinkDamageCase{"LinkNegative", 1, 5, -2, "search", "Z",
                       "tree search: record 1 links to record -2, outside"},
        LinkDamageCase{"CycleToRoot", 3, 5, 1, "search", "Z",
                       "tree search: the links run in a circle"},
        LinkDamageCase{"SelfLink", 4, 1, 4, "insert", "A",
                       "tree search: the links run in a circle"},
        LinkDamageCase{"PredecessorCycle", 5, 5, 2, "delete", "M",
                       "tree deletion: the links run in a circle"},
        LinkDamageCase{"ChildOfDeletedBeyond", 3, 1, 77, "delete", "T",
                       "tree deletion: record 3 links to record 77"},
        LinkDamageCase{"RightChildOfDeletedBeyond", 3, 5, 88, "delete", "T",
                       "tree deletion: record 3 links to record 88"},
        // M's predecessor is H (record 5): its links are followed only inside the file.
        LinkDamageCase{"PredecessorRightLinkBeyond", 5, 5, 99, "delete", "M",
                       "tree deletion: record 5 links to record 99"},
        LinkDamageCase{"PredecessorLeftLinkBeyond", 5, 1, 99, "delete", "M",
                       "tree deletion: record 5 links to record 99"}),
    [](const ::testing::TestParamInfo<LinkDamageCase>& info) { return info.param.name; });

// Another node inserted T and W (appending their records) after this handle
// learned the file's size: the link to T leads past the records the handle
// knows, so the search re-syncs once and follows it. A link beyond even the
// re-synced size is damage, without a second re-sync.
TEST_F(TreeTest, SearchFollowsRecordsAnotherNodeAppended) {
  StaleSizeEnv stale;
  testbbs::SetHost(&stale);
  OpenTree(KeyedTree({"M", "F"}));
  fixture::TreeFile grown = KeyedTree({"M", "F", "T", "W"});
  fixture::PutU32(grown.Record(4), 5, 9);  // W's right link leaves the file
  fixture::WriteFileBytes(Path(), grown.Lay());
  std::vector<uint8_t> key = KeyRecord(file_, "Z");
  RecordNumber node = 0, parent = 0;
  Comparison result = Comparison::GoLeft;
  stale.Clear();
  ExpectDamage(
      Returning([&] {
        static_cast<void>(TreeSearch(file_, key.data(), CompareKeys, node, parent, result));
      }),
      "tree search: record 4 links to record 9, outside the 4 records");
  // One re-sync's second handle for each search: a fault is searched into once
  // more before it counts as damage, in case an update had just ended.
  EXPECT_EQ(stale.Of('O').size(), 2u);
  key = KeyRecord(file_, "W");
  static_cast<void>(TreeSearch(file_, key.data(), CompareKeys, node, parent, result));
  EXPECT_EQ(result, Comparison::Found);
  EXPECT_EQ(node, 4);
  EXPECT_EQ(parent, 3);
  CloseDataFile(file_);
  testbbs::SetHost(&env_);
}

TEST_F(TreeTest, CheckerFindsEveryKindOfFault) {
  fixture::TreeFile t = KeyedTree({"M", "F", "T", "C"});
  t.AddRecord();  // 5: in neither
  t.AddRecord();
  t.AddRecord();
  t.ChainFree({6, 7});
  t.Record(7)[0] = 3;  // on the list, not marked free
  t.nodeCount = 9;
  fixture::PutU32(t.Record(4), 5, 2);  // C's right link to F: F is reached twice
  OpenTree(t);
  FileCheck report = CheckTreeFile(file_, CompareKeys);
  EXPECT_FALSE(report.Clean());
  std::string all;
  for (const std::string& f : report.Texts()) all += f + "\n";
  EXPECT_NE(all.find("record 4 links to record 2, which is already in the tree"), std::string::npos)
      << all;
  EXPECT_NE(all.find("the tree header counts 9 records, 4 are reachable"), std::string::npos)
      << all;
  EXPECT_NE(all.find("record 7 is on the free list but not marked free"), std::string::npos) << all;
  EXPECT_NE(all.find("record 5 is neither in the tree nor on the free list"), std::string::npos)
      << all;
  EXPECT_EQ(report.freeRecords, 2);
}

TEST_F(TreeTest, CheckerFindsKeysOutOfOrder) {
  fixture::TreeFile t = KeyedTree({"M", "F", "T"});
  fixture::PutText(t.Record(2), kKeyOffset, "X", 20);  // left of M but sorts after it
  OpenTree(t);
  FileCheck report = CheckTreeFile(file_, CompareKeys);
  EXPECT_FALSE(report.Clean());
  ASSERT_EQ(report.Texts().size(), 1u);
  EXPECT_EQ(report.Texts()[0], "record 1 does not sort after record 2, its in-order predecessor");
}

// The findings of the walk and of the key comparisons come in the order one
// walk in key order meets them: C's link back to F, then M after F's new key,
// then T marked free.
TEST_F(TreeTest, CheckerTellsFindingsInWalkOrder) {
  fixture::TreeFile t = KeyedTree({"M", "F", "T", "C"});
  fixture::PutText(t.Record(2), kKeyOffset, "Z", 20);  // F sorts after its parent M
  fixture::PutU32(t.Record(4), 5, 2);                  // C's right link to F: reached twice
  t.Record(3)[0] = 255;                                // T in the tree, marked free
  OpenTree(t);
  FileCheck report = CheckTreeFile(file_, CompareKeys);
  EXPECT_EQ(report.Texts(), (std::vector<std::string>{
                                "record 4 links to record 2, which is already in the tree",
                                "record 1 does not sort after record 2, its in-order predecessor",
                                "record 3 is in the tree but marked free"}));
  EXPECT_EQ(report.inOrder, (std::vector<RecordNumber>{4, 2, 1, 3}));
}

// Damage the checker lists instead of following, and transfers failing under
// it: each case damages a tree of M, F and T (records 1 to 3) with free records
// behind it, and names a fault the report must hold.
struct CheckerCase {
  const char* name;
  std::function<void(fixture::TreeFile&)> damage;
  std::function<void(RecordingEnv&)> failing;  // host calls failing during the check
  std::string fault;                           // a line of the report
  size_t faults = 0;                           // the number of lines, when it matters
};

void PrintTo(const CheckerCase& c, std::ostream* os) {
  *os << c.name;
}

class CheckerTest : public TreeTest, public ::testing::WithParamInterface<CheckerCase> {};

TEST_P(CheckerTest, ListsTheFault) {
  const CheckerCase& c = GetParam();
  fixture::TreeFile t = KeyedTree({"M", "F", "T"});
  c.damage(t);
  OpenTree(t);
  if (c.failing) c.failing(env_);
  Status status;
  FileCheck report;
  {
    datafile::FailuresToCaller toCaller(testbbs::Engine());
    report = CheckTreeFile(file_, CompareKeys);
    status = report.fault;
  }
  EXPECT_FALSE(report.Clean());
  std::string all;
  for (const std::string& f : report.Texts()) all += f + "\n";
  EXPECT_NE(all.find(c.fault), std::string::npos) << all;
  if (c.faults != 0) {
    EXPECT_EQ(report.Texts().size(), c.faults);
  }
  EXPECT_EQ(report.Texts().back() == status.ToString(), !status.IsOk()) << all;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CheckerTest,
    ::testing::Values(
        CheckerCase{"FreeListInACircle",
                    [](fixture::TreeFile& t) {
                      t.AddRecord();
                      t.AddRecord();
                      t.ChainFree({4, 5});
                      fixture::PutU32(t.Record(5), 2, 4);
                    },
                    nullptr, "record 5 links to record 4, already on the free list: a cycle"},
        CheckerCase{"FreeListLeavesTheFile",
                    [](fixture::TreeFile& t) {
                      t.AddRecord();
                      t.ChainFree({4});
                      fixture::PutU32(t.Record(4), 2, 99);
                    },
                    nullptr, "record 4 links to record 99, outside the 4 records of the file"},
        CheckerCase{"FreeHeadOutsideTheFile", [](fixture::TreeFile& t) { t.freeHead = 50; },
                    nullptr, "the header links to record 50, outside the 3 records of the file"},
        CheckerCase{"NegativeTreeLink",
                    [](fixture::TreeFile& t) {
                      fixture::PutU32(t.Record(3), 5, static_cast<uint32_t>(-5));
                    },
                    nullptr, "record 3 links to record -5, outside the 3 records of the file"},
        // A wrecked file (230 lost records, each between two free ones): the
        // list stops at 200 findings and says so.
        CheckerCase{"WreckedFileListsTwoHundredFaults",
                    [](fixture::TreeFile& t) {
                      std::vector<RecordNumber> free;
                      for (int i = 0; i < 461; ++i) t.AddRecord();
                      for (RecordNumber n = 4; n <= 464; n += 2) free.push_back(n);
                      t.ChainFree(free);
                    },
                    nullptr, "... further findings not listed", 201},
        CheckerCase{
            "ReadFailsWhileTheFileIsRead",
            [](fixture::TreeFile& t) {
              t.AddRecord();
              t.ChainFree({4});
            },
            [](RecordingEnv& env) { env.failRead = [](const Call&) -> uint16_t { return 5; }; },
            "READ Error 5 on file TREE.DAT", 1},
        CheckerCase{"SizeQueryFails", [](fixture::TreeFile&) {},
                    [](RecordingEnv& env) {
                      env.failFileSize = [](platform::Handle) -> uint16_t { return 6; };
                    },
                    "I/O Error 6", 1}),
    [](const ::testing::TestParamInfo<CheckerCase>& info) { return info.param.name; });

// Thousands of random insertions and deletions (each deleted record freed, as
// the BBS layer does) compared after every step with std::set, on several
// record sizes and first-record offsets, starting from a fixture-written file.
struct ModelCase {
  const char* name;
  uint16_t recordSize;
  int32_t firstRecordOffset;
  bool cache;
};

class TreeModelTest : public TreeTest, public ::testing::WithParamInterface<ModelCase> {};

TEST_P(TreeModelTest, MatchesASet) {
  const ModelCase& c = GetParam();
  std::mt19937 rng(c.recordSize * 7919 + c.firstRecordOffset);
  auto keyOf = [](int k) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%05d", k);
    return std::string(buf);
  };
  std::set<std::string> model;
  std::vector<std::string> initial;
  for (int k = 0; k < 40; ++k) {
    std::string key = keyOf(static_cast<int>(rng() % 600));
    if (model.insert(key).second) initial.push_back(key);
  }
  fixture::TreeFile t = KeyedTree(initial, c.recordSize, c.firstRecordOffset);
  std::vector<int32_t> spare;
  for (int i = 0; i < 6; ++i) spare.push_back(t.AddRecord());
  t.ChainFree(spare);
  OpenTree(t);
  std::optional<fixture::MemoryBudgetEnv> budget;
  if (!c.cache) budget.emplace(100, 100);

  for (int step = 0; step < 3000; ++step) {
    std::string key = keyOf(static_cast<int>(rng() % 600));
    std::vector<uint8_t> record = KeyRecord(file_, key, static_cast<uint8_t>(step));
    const bool present = model.count(key) > 0;
    switch (rng() % 3) {
      case 0:
      case 1: {
        RecordNumber inserted = -1;
        static_cast<void>(TreeInsert(file_, record.data(), CompareKeys, 0, inserted));
        ASSERT_EQ(inserted == 0, present) << step << " insert " << key;
        model.insert(key);
        break;
      }
      default: {
        RecordNumber node = 0, parent = 0;
        uint8_t result = 0;
        static_cast<void>(TreeSearch(file_, record.data(), CompareKeys, node, parent, result));
        ASSERT_EQ(result == 1, present) << step << " search " << key;
        record = KeyRecord(file_, key);
        ASSERT_EQ(TreeDelete(file_, record.data(), CompareKeys) == DeleteOutcome::Deleted, present)
            << step << " " << key;
        if (present) {
          ASSERT_TRUE(FreeRecord(file_, node).IsOk());
        }
        model.erase(key);
        break;
      }
    }
    if (step % 500 == 499) {
      FileCheck report = CheckTreeFile(file_, CompareKeys);
      ASSERT_TRUE(report.Clean()) << report.Texts().front();
      ASSERT_EQ(report.treeRecords, static_cast<int32_t>(model.size()));
    }
  }
  FileCheck report = CheckTreeFile(file_, CompareKeys);
  ASSERT_TRUE(report.Clean()) << report.Texts().front();
  EXPECT_EQ(KeysInOrder(file_, report), std::vector<std::string>(model.begin(), model.end()));
  EXPECT_EQ(report.treeRecords + report.freeRecords, report.recordCount);
  // Carried bytes of both headers survive.
  fixture::Bytes bytes = FileBytes();
  EXPECT_EQ(fixture::GetU16(bytes, 0), 0x5A17u);
  EXPECT_EQ(fixture::GetU32(bytes, 16), 0xC0FFEEu);
}

INSTANTIATE_TEST_SUITE_P(
    Geometries, TreeModelTest,
    ::testing::Values(ModelCase{"Small", 16, 24, true}, ModelCase{"Alias", 100, 268, true},
                      ModelCase{"Largest", 256, 1000, true}, ModelCase{"NoCache", 100, 268, false}),
    [](const ::testing::TestParamInfo<ModelCase>& info) { return info.param.name; });

}  // namespace
}  // namespace datafile::testing
