// The record cache, judged by the transfers it makes: read-ahead in one read,
// cached dirty records surviving a read-ahead, gathered writes of consecutive
// records, the cyclic victim, and the sizing from the platform's heap figures.
#include <gtest/gtest.h>

#include "engine_test_support.h"
#include "support/bbs/test_installation.h"
#include "support/memory_budget_env.h"

namespace datafile::testing {
namespace {

// The key of record n ("R7"), or of a rewrite of it ("W7").
std::string Name(char letter, RecordNumber n) {
  return std::string(1, letter).append(std::to_string(n));
}

class RecordCacheTest : public EngineTest {
 protected:
  // A file of count 100-byte records; record n holds key "R<n>".
  void OpenRecords(int count) {
    fixture::TreeFile t;
    for (int n = 1; n <= count; ++n) {
      t.AddRecord();
      fixture::PutText(t.Record(n), kKeyOffset, Name('R', n), 20);
    }
    OpenTree(t);
  }
  std::string Read(RecordNumber n) {
    std::vector<uint8_t> buffer(file_.recordSize, 0);
    static_cast<void>(ReadRecord(file_, n, buffer.data()));
    return KeyOf(buffer.data());
  }
  void Write(RecordNumber n, const std::string& key) {
    std::vector<uint8_t> record = KeyRecord(file_, key);
    static_cast<void>(WriteRecord(file_, n, record.data()));
  }
  std::string OnDisk(RecordNumber n) {
    return fixture::GetText(FileBytes(),
                            static_cast<size_t>(RecordPosition(file_, n)) + kKeyOffset);
  }
};

TEST_F(RecordCacheTest, MissReadsTenRecordsInOneTransfer) {
  OpenRecords(30);
  ASSERT_TRUE(BeginUpdate(file_, 15).IsOk());
  env_.Clear();
  EXPECT_EQ(Read(5), "R5");
  std::vector<Call> reads = env_.Of('R');
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].position, RecordPosition(file_, 5));
  EXPECT_EQ(reads[0].count, 1000u);  // 1024 div 100 records
  EXPECT_EQ(file_.cache.count, 10);
  for (RecordNumber n = 6; n <= 14; ++n) EXPECT_EQ(Read(n), Name('R', n));
  EXPECT_EQ(env_.Of('R').size(), 1u);
  static_cast<void>(EndUpdate(file_));
  EXPECT_TRUE(env_.Of('W').empty());  // clean records are never written
}

TEST_F(RecordCacheTest, ReadAheadStopsAtTheEndOfTheFile) {
  OpenRecords(30);
  ASSERT_TRUE(BeginUpdate(file_, 15).IsOk());
  env_.Clear();
  EXPECT_EQ(Read(30), "R30");
  EXPECT_EQ(Read(27), "R27");
  std::vector<Call> reads = env_.Of('R');
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].count, 100u);
  EXPECT_EQ(reads[1].count, 400u);  // 27..30, the file's last four records
  static_cast<void>(EndUpdate(file_));
}

TEST_F(RecordCacheTest, CachedDirtyRecordSurvivesAReadAhead) {
  OpenRecords(30);
  ASSERT_TRUE(BeginUpdate(file_, 15).IsOk());
  Write(7, "NEW");
  EXPECT_EQ(Read(5), "R5");
  EXPECT_EQ(Read(7), "NEW");
  EXPECT_EQ(OnDisk(7), "R7");
  static_cast<void>(EndUpdate(file_));
  EXPECT_EQ(OnDisk(7), "NEW");
}

TEST_F(RecordCacheTest, ConsecutiveDirtyRecordsAreWrittenTogether) {
  OpenRecords(30);
  ASSERT_TRUE(BeginUpdate(file_, 15).IsOk());
  Write(20, "A");
  Write(22, "C");
  Write(21, "B");
  std::vector<uint8_t> clean(100, 0);
  for (RecordNumber n : {2, 4, 6}) ASSERT_TRUE(CacheInsert(file_, n, clean.data(), false).IsOk());
  ASSERT_EQ(file_.cache.count, 6);
  env_.Clear();
  static_cast<void>(CacheFlushEntry(file_, 1));
  std::vector<Call> writes = env_.Of('W');
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].position, RecordPosition(file_, 20));
  EXPECT_EQ(writes[0].count, 200u);
  EXPECT_FALSE(file_.cache.entries[0].dirty);
  EXPECT_TRUE(file_.cache.entries[1].dirty);  // 22 was met out of order
  EXPECT_FALSE(file_.cache.entries[2].dirty);
  EXPECT_EQ(OnDisk(20), "A");
  EXPECT_EQ(OnDisk(21), "B");
  EXPECT_EQ(OnDisk(22), "R22");
  env_.Clear();
  static_cast<void>(EndUpdate(file_));
  ASSERT_EQ(env_.Of('W').size(), 1u);
  EXPECT_EQ(OnDisk(22), "C");
}

// The read-ahead looks up every record before inserting any: here inserting the
// missed record evicts the dirty slot of record 7, and the copy of 7 just read
// (older than that slot) must not take its place.
TEST_F(RecordCacheTest, ReadAheadNeverCachesACopyOlderThanAnEvictedSlot) {
  OpenRecords(60);
  ASSERT_TRUE(BeginUpdate(file_, 15).IsOk());
  Write(7, "NEW");
  std::vector<uint8_t> data(100, 0);
  for (RecordNumber n = 31; n <= 44; ++n)
    ASSERT_TRUE(CacheInsert(file_, n, data.data(), false).IsOk());
  ASSERT_EQ(file_.cache.nextVictim, 1);
  EXPECT_EQ(Read(5), "R5");
  EXPECT_EQ(OnDisk(7), "NEW");  // written when its slot was taken
  EXPECT_EQ(Read(7), "NEW");
  static_cast<void>(EndUpdate(file_));
}

// Gathering stops after count div 2 slots, at g records, and wraps past the last
// slot; dirty records it does not take stay dirty.
struct GatherCase {
  const char* name;
  std::vector<std::pair<RecordNumber, bool>> slots;  // record, dirty
  int16_t flushed;
  uint32_t largestBlock;
  RecordNumber first;
  uint32_t records;  // written in the one transfer
  std::vector<RecordNumber> stillDirty;
};

class GatherTest : public RecordCacheTest, public ::testing::WithParamInterface<GatherCase> {};

TEST_P(GatherTest, WritesOneTransfer) {
  const GatherCase& c = GetParam();
  OpenRecords(30);
  ASSERT_TRUE(BeginUpdate(file_, 15).IsOk());
  std::vector<uint8_t> data(100, 0);
  for (auto [n, dirty] : c.slots) ASSERT_TRUE(CacheInsert(file_, n, data.data(), dirty).IsOk());
  fixture::MemoryBudgetEnv budget(c.largestBlock, 560000);
  env_.Clear();
  static_cast<void>(CacheFlushEntry(file_, c.flushed));
  std::vector<Call> writes = env_.Of('W');
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].position, RecordPosition(file_, c.first));
  EXPECT_EQ(writes[0].count, c.records * 100);
  std::vector<RecordNumber> dirty;
  for (const CacheEntry& e : file_.cache.entries) {
    if (e.dirty) dirty.push_back(e.number);
  }
  EXPECT_EQ(dirty, c.stillDirty);
  budget.Restore();
  static_cast<void>(EndUpdate(file_));
}

INSTANTIATE_TEST_SUITE_P(
    Flushes, GatherTest,
    ::testing::Values(
        GatherCase{"HalfTheSlots",
                   {{20, true}, {2, false}, {4, false}, {6, false}, {21, true}, {8, false}},
                   1,
                   500000,
                   20,
                   1,
                   {21}},
        GatherCase{"AtMostG",
                   {{20, true},
                    {21, true},
                    {22, true},
                    {23, true},
                    {24, true},
                    {2, false},
                    {4, false},
                    {6, false},
                    {8, false},
                    {10, false}},
                   1,
                   350,
                   20,
                   3,
                   {23, 24}},
        GatherCase{"WrapsPastTheLastSlot",
                   {{21, true}, {2, false}, {4, false}, {6, false}, {8, false}, {20, true}},
                   6,
                   500000,
                   20,
                   2,
                   {}}),
    [](const ::testing::TestParamInfo<GatherCase>& info) { return info.param.name; });

TEST_F(RecordCacheTest, FewerThanSixSlotsWriteOneRecordAtATime) {
  OpenRecords(30);
  ASSERT_TRUE(BeginUpdate(file_, 15).IsOk());
  for (RecordNumber n = 10; n <= 14; ++n) Write(n, Name('W', n));
  env_.Clear();
  static_cast<void>(EndUpdate(file_));
  std::vector<Call> writes = env_.Of('W');
  ASSERT_EQ(writes.size(), 5u);
  for (const Call& c : writes) EXPECT_EQ(c.count, 100u);
}

TEST_F(RecordCacheTest, VictimsAreTakenCyclically) {
  OpenRecords(40);
  ASSERT_TRUE(BeginUpdate(file_, 15).IsOk());
  std::vector<uint8_t> data(100, 0);
  for (RecordNumber n = 1; n <= 15; ++n)
    ASSERT_TRUE(CacheInsert(file_, n, data.data(), false).IsOk());
  Write(1, "D1");  // slot 1 dirty
  env_.Clear();
  static_cast<void>(CacheInsert(file_, 16, data.data(), false));
  std::vector<Call> writes = env_.Of('W');
  ASSERT_EQ(writes.size(), 1u);  // the dirty victim is written first
  EXPECT_EQ(writes[0].position, RecordPosition(file_, 1));
  EXPECT_EQ(OnDisk(1), "D1");
  EXPECT_EQ(file_.cache.entries[0].number, 16);
  static_cast<void>(CacheInsert(file_, 17, data.data(), false));
  EXPECT_EQ(file_.cache.entries[1].number, 17);
  EXPECT_EQ(file_.cache.nextVictim, 3);
  EXPECT_EQ(env_.Of('W').size(), 1u);  // a clean victim is not written
  EXPECT_EQ(CacheLookup(file_, 1), 0);
  EXPECT_EQ(CacheLookup(file_, 17), 2);
  static_cast<void>(EndUpdate(file_));
}

TEST_F(RecordCacheTest, PrefixTransfersUseTheCacheButNeverAddSlots) {
  OpenRecords(30);
  ASSERT_TRUE(BeginUpdate(file_, 15).IsOk());
  std::array<uint8_t, 6> prefix{255, 0, 9, 0, 0, 0};
  env_.Clear();
  static_cast<void>(WriteRecordPrefix(file_, prefix, 3));  // not cached: straight to the file
  EXPECT_EQ(env_.Of('W').size(), 1u);
  EXPECT_EQ(file_.cache.count, 0);
  Read(3);
  prefix[2] = 12;
  static_cast<void>(WriteRecordPrefix(file_, prefix, 3));  // cached: the slot becomes dirty
  std::array<uint8_t, 6> back{};
  static_cast<void>(ReadRecordPrefix(file_, back.data(), 3));
  EXPECT_EQ(back, prefix);
  EXPECT_EQ(env_.Of('W').size(), 1u);
  static_cast<void>(ReadRecordPrefix(file_, back.data(), 25));
  EXPECT_EQ(CacheLookup(file_, 25), 0);
  static_cast<void>(EndUpdate(file_));
  EXPECT_EQ(FileBytes()[RecordPosition(file_, 3) + 2], 12);
}

// A read that fails inside a bracket caches nothing: once the failure is taken,
// the next read of the record goes to the file instead of serving the zeros the
// failed read left. The last record is read alone, any other with read-ahead.
TEST_F(RecordCacheTest, FailedReadIsNotCached) {
  OpenRecords(30);
  for (RecordNumber n : {30, 5}) {
    const int32_t position = RecordPosition(file_, n);
    env_.failRead = [position](const Call& c) -> uint16_t {
      return c.position == position ? 6 : 0;
    };
    std::vector<Status> reports = Returning([&] {
      ASSERT_TRUE(BeginUpdate(file_, 15).IsOk());
      EXPECT_EQ(Read(n), "");
      EXPECT_EQ(file_.cache.count, 0) << n;
      datafile::ClearFailure(testbbs::Engine());
      env_.failRead = nullptr;
      EXPECT_EQ(Read(n), Name('R', n));
      static_cast<void>(EndUpdate(file_));
    });
    ASSERT_EQ(reports.size(), 1u) << n;
    EXPECT_EQ(reports[0].Kind(), FaultKind::Read);
  }
}

// Outside a bracket there is no cache: inserting or flushing is no transfer and
// no slot.
TEST_F(RecordCacheTest, WithoutACacheInsertAndFlushDoNothing) {
  OpenRecords(10);
  std::vector<uint8_t> record = KeyRecord(file_, "X");
  env_.Clear();
  static_cast<void>(CacheInsert(file_, 3, record.data(), true));
  static_cast<void>(CacheFlushEntry(file_, 1));
  static_cast<void>(CacheFlushAll(file_));
  EXPECT_TRUE(env_.calls.empty());
  EXPECT_EQ(file_.cache.count, 0);
  EXPECT_EQ(CacheLookup(file_, 3), 0);
  EXPECT_EQ(OnDisk(3), "R3");
}

// Cache sizing from the heap figures: 15 slots of 105 bytes at most; fewer than
// 5 slots means no cache at all.
struct BudgetCase {
  uint32_t largestBlock;
  uint32_t totalFree;
  int16_t capacity;
};

class CacheBudgetTest : public RecordCacheTest, public ::testing::WithParamInterface<BudgetCase> {};

TEST_P(CacheBudgetTest, CapacityFollowsTheHeap) {
  OpenRecords(30);
  fixture::MemoryBudgetEnv budget(GetParam().largestBlock, GetParam().totalFree);
  ASSERT_TRUE(BeginUpdate(file_, 15).IsOk());
  EXPECT_EQ(file_.cache.capacity, GetParam().capacity);
  static_cast<void>(EndUpdate(file_));
}

INSTANTIATE_TEST_SUITE_P(Budgets, CacheBudgetTest,
                         ::testing::Values(BudgetCase{500000, 560000, 15},
                                           BudgetCase{525, 560000, 5}, BudgetCase{524, 560000, 0},
                                           BudgetCase{500000, 17408 + 525, 5},
                                           BudgetCase{500000, 17408 + 524, 0},
                                           BudgetCase{500000, 10000, 0},
                                           BudgetCase{900, 560000, 8}));

TEST_F(RecordCacheTest, TreeOperationsWorkWithoutACache) {
  OpenTree(KeyedTree({"M", "F", "T"}));
  // Memory for only 4 slots: no cache, every record transfer goes to the file.
  fixture::MemoryBudgetEnv budget(500000, 17408 + 4 * 105 + 50);
  std::vector<uint8_t> record = KeyRecord(file_, "H");
  RecordNumber inserted = -1;
  env_.Clear();
  static_cast<void>(TreeInsert(file_, record.data(), CompareKeys, 0, inserted));
  EXPECT_EQ(inserted, 4);
  for (const Call& c : env_.Of('R')) EXPECT_LE(c.count, 100u);
  std::vector<uint8_t> key = KeyRecord(file_, "F");
  EXPECT_EQ(TreeDelete(file_, key.data(), CompareKeys), DeleteOutcome::Deleted);
  RecordNumber node = 0, parent = 0;
  uint8_t result = 0;
  key = KeyRecord(file_, "H");
  static_cast<void>(TreeSearch(file_, key.data(), CompareKeys, node, parent, result));
  EXPECT_EQ(result, 1);
  EXPECT_EQ(node, 4);
  EXPECT_EQ(parent, 1);
}

TEST_F(RecordCacheTest, ReadAheadLimitedByTheLargestBlock) {
  OpenRecords(30);
  ASSERT_TRUE(BeginUpdate(file_, 15).IsOk());
  fixture::MemoryBudgetEnv budget(3 * 101 + 50, 560000);  // read-ahead of 3 records
  env_.Clear();
  Read(1);
  ASSERT_EQ(env_.Of('R').size(), 1u);
  EXPECT_EQ(env_.Of('R')[0].count, 300u);
  static_cast<void>(EndUpdate(file_));
}

}  // namespace
}  // namespace datafile::testing
