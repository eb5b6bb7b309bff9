// File header and record allocation: record arithmetic, the update bracket and
// its nesting, growing the file 32 records at a time, the order of the free list,
// and free lists a damaged file could make the engine follow.
#include <gtest/gtest.h>

#include <functional>

#include "datafile/check.h"
#include "engine_test_support.h"
#include "support/bbs/test_installation.h"
#include "support/file_check.h"

namespace datafile::testing {
namespace {

using ::testing::ExitedWithCode;

// Adds two readers that look at the file on disk instead of at file_, so a test sees what was
// really written and not what the handle or its cache still holds. Both read TREE.DAT, the default
// name of OpenTree.
class FileHeaderTest : public EngineTest {
 protected:
  // Records numbered from 1 of the fixture just opened, as bytes on disk.
  fixture::Bytes RecordBytes(int32_t n) {
    // Record n must lie in the file: the slice is cut without a range check. With records of 100
    // bytes from offset 268, record 11 is bytes 1268 to 1367.
    fixture::Bytes bytes = FileBytes();
    size_t at = static_cast<size_t>(RecordPosition(file_, n));
    return fixture::Bytes(bytes.begin() + at, bytes.begin() + at + file_.recordSize);
  }
  // The free-list head is the four bytes at offset 8 of the header. It holds a record number, and
  // 0 for an empty list.
  int32_t DiskFreeHead() { return static_cast<int32_t>(fixture::GetU32(FileBytes(), 8)); }
};
using FileHeaderDeathTest = FileHeaderTest;

// An ordinary fixture with no free list unless the test adds one with ChainFree. Each record is
// given a byte of its own, 0x40 for record 1 up to 0x49 for record 10, so a record written over
// another shows up in a byte comparison.
fixture::TreeFile Records(int count, uint16_t recordSize = 100, int32_t offset = 268) {
  fixture::TreeFile t;
  t.recordSize = recordSize;
  t.firstRecordOffset = offset;
  for (int i = 0; i < count; ++i) t.AddRecord(static_cast<uint8_t>(0x40 + i));
  return t;
}

TEST_F(FileHeaderTest, RecordArithmeticIgnoresATrailingPartialRecord) {
  // Four records of 90 bytes from offset 300 end at 660. The 89 bytes added are the longest tail
  // that is still no record: (749 - 300) / 90 is 4 with a rest of 89, so the count must round
  // down. Record 3 begins at 300 + 2 * 90 = 480.
  fixture::TreeFile t = Records(4, 90, 300);
  fixture::Bytes bytes = t.Lay();
  bytes.resize(bytes.size() + 89, 0x77);
  fixture::WriteFileBytes(Path(), bytes);
  ASSERT_TRUE(OpenDataFile(testbbs::Engine(), file_, platform::Text(Path())).IsOk());
  EXPECT_EQ(RecordPosition(file_, 1), 300);
  EXPECT_EQ(RecordPosition(file_, 3), 480);
  EXPECT_EQ(fixture::RecordsOf(file_), 4);
}

TEST_F(FileHeaderTest, AllocationFromAnEmptyListAppends32Records) {
  OpenTree(Records(10));
  const fixture::Bytes before = FileBytes();
  // The start value is no possible answer, so the 11 below must come from the call.
  RecordNumber n = -1;
  static_cast<void>(AllocateRecord(file_, n));
  EXPECT_EQ(n, 11);
  EXPECT_EQ(fixture::RecordsOf(file_), 42);
  // Records 11 to 42 were added and 11 was handed out at once, so the list that remains begins at
  // 12.
  EXPECT_EQ(DiskFreeHead(), 12);
  // The chain runs upwards, 11 to 12 and so on to 42, whose link 0 ends it. Record 11 still
  // carries its free marker although it has been handed out: allocation moves the head and leaves
  // the record's own bytes for the caller to write.
  for (int32_t r = 11; r <= 42; ++r) {
    fixture::Bytes rec = RecordBytes(r);
    EXPECT_EQ(rec[0], 255) << r;
    EXPECT_EQ(rec[1], 0) << r;
    EXPECT_EQ(fixture::GetU32(rec, 2), r < 42 ? static_cast<uint32_t>(r + 1) : 0u) << r;
  }
  // Everything before the new records is carried, except the free-list head.
  fixture::Bytes after = FileBytes();
  // Bytes 8 to 11 are the head that had to change. Every other old byte, header and records alike,
  // must be the same.
  for (size_t i = 0; i < before.size(); ++i) {
    if (i < 8 || i >= 12) {
      ASSERT_EQ(after[i], before[i]) << i;
    }
  }
  // The new records are written in one transfer and committed before the header
  // publishes them.
  std::vector<Call> writes = env_.Of('W');
  ASSERT_FALSE(writes.empty());
  // The extension is recognised by its size, 32 records of 100 bytes in a single write. If the
  // engine split the transfer, no call would match and the assertion below would fail.
  auto extend =
      std::find_if(writes.begin(), writes.end(), [](const Call& c) { return c.count == 32 * 100; });
  ASSERT_NE(extend, writes.end());
  EXPECT_EQ(extend->position, 268 + 10 * 100);
  // Both indexes keep the last match in the order of the calls. The last commit must come before
  // the last write at position 0, since a header that reached the disk first could name records
  // that are not there yet.
  size_t commit = 0, lastHeaderWrite = 0;
  for (size_t i = 0; i < env_.calls.size(); ++i) {
    if (env_.calls[i].kind == 'C') commit = i;
    if (env_.calls[i].kind == 'W' && env_.calls[i].position == 0) lastHeaderWrite = i;
  }
  EXPECT_GT(commit, 0u);
  EXPECT_LT(commit, lastHeaderWrite);
}

// Allocation doesn't leave an empty list behind. Record 4 is the one free record; taking it
// empties the list, so the same call appends 11 to 42. None of these is handed out, which is why
// the head is 11 here and not 12 as after an allocation from an empty list.
TEST_F(FileHeaderTest, TakingTheLastFreeRecordRefillsTheList) {
  fixture::TreeFile t = Records(10);
  t.ChainFree({4});
  OpenTree(t);
  RecordNumber n = 0;
  static_cast<void>(AllocateRecord(file_, n));
  EXPECT_EQ(n, 4);
  EXPECT_EQ(fixture::RecordsOf(file_), 42);
  EXPECT_EQ(DiskFreeHead(), 11);
  EXPECT_EQ(fixture::GetU32(RecordBytes(42), 2), 0u);
}

// The list works as a stack. Freeing 7 puts it before 2 and 9, giving 7, 2, 9, and the two
// allocations then take 7 and 2. Record 9 is still free after that, so the file keeps its 10
// records.
TEST_F(FileHeaderTest, FreedRecordIsReusedFirstAndKeepsItsSecondByte) {
  fixture::TreeFile t = Records(10);
  t.ChainFree({2, 9});
  // A free marker covers six bytes: the status 255, this second byte, and the link in bytes 2 to
  // 5. Freeing has to carry the second byte over, so it gets a value that a marker built from
  // zeros would lose.
  t.Record(7)[1] = 0x5E;
  OpenTree(t);
  static_cast<void>(FreeRecord(file_, 7));
  EXPECT_EQ(DiskFreeHead(), 7);
  fixture::Bytes rec = RecordBytes(7);
  EXPECT_EQ(rec[0], 255);
  EXPECT_EQ(rec[1], 0x5E);
  EXPECT_EQ(fixture::GetU32(rec, 2), 2u);
  // From byte 6 on, a freed record keeps its old contents.
  for (size_t i = 6; i < rec.size(); ++i) ASSERT_EQ(rec[i], t.Record(7)[i]) << i;
  RecordNumber n = 0;
  static_cast<void>(AllocateRecord(file_, n));
  EXPECT_EQ(n, 7);
  static_cast<void>(AllocateRecord(file_, n));
  EXPECT_EQ(n, 2);
  EXPECT_EQ(DiskFreeHead(), 9);
  EXPECT_EQ(fixture::RecordsOf(file_), 10);
}

// Called outside an update, each operation opens and ends a bracket of its own, hence two locks
// and two unlocks. With 5 still free after 3 is taken, no extension mixes its calls in.
TEST_F(FileHeaderTest, AllocationAndFreeEachTakeTheLockOfTheirOwn) {
  fixture::TreeFile t = Records(10);
  t.ChainFree({3, 5});
  OpenTree(t);
  testbbs::Engine().MultinodeLocking = true;
  RecordNumber n = 0;
  static_cast<void>(AllocateRecord(file_, n));
  EXPECT_EQ(n, 3);
  static_cast<void>(FreeRecord(file_, 3));
  EXPECT_EQ(env_.Of('L').size(), 2u);
  EXPECT_EQ(env_.Of('U').size(), 2u);
}

TEST_F(FileHeaderTest, RefusedBracketChangesNothing) {
  fixture::TreeFile t = Records(10);
  t.ChainFree({3, 5});
  OpenTree(t);
  const fixture::Bytes before = FileBytes();
  testbbs::Engine().MultinodeLocking = true;
  // Refuses every lock call, so none of the three operations below gets its bracket.
  env_.failLock = [](const Call&) -> uint16_t { return 33; };
  RecordNumber n = -1;
  static_cast<void>(AllocateRecord(file_, n));
  // A refused allocation sets the number to 0, which is no record, instead of leaving the caller's
  // old value.
  EXPECT_EQ(n, 0);
  static_cast<void>(FreeRecord(file_, 7));
  // The copy gets a different head, so the header write would show in the file if it went through
  // without the lock.
  FileHeader header = file_.header;
  header.SetFreeHead(9);
  static_cast<void>(WriteFileHeader(file_, header));
  EXPECT_EQ(FileBytes(), before);
  EXPECT_TRUE(env_.Of('W').empty());
}

// Another process appended 3 records this handle does not know of: the
// extension re-syncs first and appends after them instead of over them.
TEST_F(FileHeaderTest, ExtensionAppendsAfterRecordsAnotherProcessAdded) {
  // The host has to be in place before the file is opened, so that the open and the allocation
  // both go through it.
  StaleSizeEnv stale;
  testbbs::SetHost(&stale);
  OpenTree(Records(10));
  // The end of the file as the handle knows it: 268 + 10 * 100 = 1268. The other process's records
  // 11 to 13 lie from here to 1568, and the extension must begin after them, at record 14.
  const size_t known = FileBytes().size();
  const fixture::Bytes grown = Records(13).Lay();
  fixture::WriteFileBytes(Path(), grown);
  RecordNumber n = 0;
  static_cast<void>(AllocateRecord(file_, n));
  EXPECT_EQ(n, 14);
  EXPECT_EQ(fixture::RecordsOf(file_), 45);
  EXPECT_EQ(DiskFreeHead(), 15);
  fixture::Bytes after = FileBytes();
  // Compares just the three foreign records. An extension based on the old size would have put its
  // own records 11 to 13 over them.
  EXPECT_TRUE(std::equal(grown.begin() + known, grown.end(), after.begin() + known));
  // The file must be closed and env_ put back here, because stale is destroyed at the end of this
  // body, before TearDown closes file_.
  CloseDataFile(file_);
  testbbs::SetHost(&env_);
}

// Records too short for what the engine keeps in them are refused, not overrun.
TEST_F(FileHeaderDeathTest, RecordsTooShortForTheirPrefixOrLinksAreRefused) {
  // Each case pairs a record size with an operation that needs more room than it gives. A free
  // marker takes 6 bytes, so 5 is one too few; a status byte and two links of 4 bytes take 9, so 8
  // is one too few for the tree.
  struct Case {
    uint16_t recordSize;
    std::function<void(DataFile&)> operate;
    const char* fault;
  };
  RecordNumber n = 0, parent = 0;
  uint8_t result = 0;
  std::vector<uint8_t> key(8, 0);
  for (const Case& c : std::vector<Case>{
           {5, [&](DataFile& f) { static_cast<void>(AllocateRecord(f, n)); },
            "free list: records of 5 bytes cannot hold the 6 bytes of a free marker"},
           {5, [&](DataFile& f) { static_cast<void>(FreeRecord(f, 1)); },
            "free list: records of 5 bytes cannot hold the 6 bytes of a free marker"},
           {5, [&](DataFile& f) { static_cast<void>(ExtendFile(f, RecordsPerExtension)); },
            "free list: records of 5 bytes cannot hold the 6 bytes of a free marker"},
           {5, [&](DataFile& f) { static_cast<void>(ReadRecordPrefix(f, key.data(), 1)); },
            "record prefix: records of 5 bytes cannot hold the 6 bytes of a free marker"},
           {5,
            [&](DataFile& f) {
              static_cast<void>(WriteRecordPrefix(f, {255, 0, 0, 0, 0, 0}, 1));
            },
            "record prefix: records of 5 bytes cannot hold the 6 bytes of a free marker"},
           {8,
            [&](DataFile& f) {
              static_cast<void>(TreeSearch(f, key.data(), CompareKeys, n, parent, result));
            },
            "tree search: records of 8 bytes cannot hold the 9 bytes of a record's status and "
            "links"}}) {
    // Three records of zero bytes follow the header and the root names the first. Record 1
    // therefore exists, and the refusal must come from the record size and not from a number
    // outside the file.
    fixture::TreeFile t;
    t.recordSize = c.recordSize;
    t.root = 1;
    fixture::Bytes bytes = t.Lay();
    bytes.resize(bytes.size() + 3 * c.recordSize, 0);
    fixture::WriteFileBytes(Path(), bytes);
    ASSERT_TRUE(OpenDataFile(testbbs::Engine(), file_, platform::Text(Path())).IsOk());
    // The death test runs the call in a child process, so file_ keeps its state here. The same
    // call is then made in this process through Returning, which shows that it also unwinds
    // properly when the reporter returns.
    EXPECT_EXIT(c.operate(file_), ExitedWithCode(2),
                OnScreen("Damaged data file " + Path() + ": " + c.fault));
    EXPECT_EQ(FileBytes(), bytes);
    ExpectDamage(Returning([&] { c.operate(file_); }), c.fault);
    EXPECT_EQ(FileBytes(), bytes);
    EXPECT_EQ(CheckTreeFile(file_, CompareKeys).Clean(), false);
    CloseDataFile(file_);
  }
}

// Only depth 1 to 0 does the work of ending: it writes the cached record, drops the cache and
// unlocks. The depth goes 1, 2, 3 and back, with one lock and one unlock for the whole nest.
TEST_F(FileHeaderTest, NestedBracketsLockOnceAndOnlyTheOutermostEnds) {
  OpenTree(Records(30));
  testbbs::Engine().MultinodeLocking = true;
  ASSERT_TRUE(BeginUpdate(file_, 15).IsOk());
  const int16_t capacity = file_.cache.capacity;
  ASSERT_EQ(capacity, 15);
  std::vector<uint8_t> record(100, 0x11);
  // Held in the cache and not written yet; this is the single write counted after the outermost
  // end.
  static_cast<void>(WriteRecord(file_, 5, record.data()));
  ASSERT_TRUE(BeginUpdate(file_, 0).IsOk());
  ASSERT_TRUE(BeginUpdate(file_, 15).IsOk());
  EXPECT_EQ(file_.updateDepth, 3);
  EXPECT_EQ(file_.cache.count, 1);  // the nested brackets did not touch the cache
  // These two ends take the depth from 3 to 1. The cache keeps its capacity, and neither a write
  // nor an unlock may have happened.
  static_cast<void>(EndUpdate(file_));
  static_cast<void>(EndUpdate(file_));
  EXPECT_EQ(file_.cache.capacity, capacity);
  EXPECT_TRUE(env_.Of('W').empty());
  EXPECT_TRUE(env_.Of('U').empty());
  static_cast<void>(EndUpdate(file_));
  EXPECT_EQ(file_.updateDepth, 0);
  EXPECT_EQ(file_.cache.capacity, 0);
  EXPECT_EQ(env_.Of('L').size(), 1u);
  EXPECT_EQ(env_.Of('U').size(), 1u);
  EXPECT_EQ(env_.Of('W').size(), 1u);
  static_cast<void>(EndUpdate(file_));  // at depth 0: nothing
  EXPECT_EQ(env_.Of('U').size(), 1u);
  EXPECT_EQ(file_.updateDepth, 0);
}

// A deletion and its freeing inside one bracket that holds only the lock: the
// tree's bracket still gets its cache and writes it back when it ends, so the
// file sees the same transfers in the same order as from the two brackets alone.
TEST_F(FileHeaderTest, NestedBracketWithACacheInsideOneWithoutWritesWhatItWritesAlone) {
  // Runs the same deletion and freeing with or without an outer bracket. Each run writes the
  // fixture anew and clears the recorded calls after opening, so both start from the same bytes
  // and the calls of the open are not counted.
  auto transfers = [&](bool outer) {
    OpenTree(KeyedTree({"M", "F", "T", "C", "H", "G"}));
    testbbs::Engine().MultinodeLocking = true;
    env_.Clear();
    if (outer) {
      EXPECT_TRUE(BeginUpdate(file_, 0).IsOk());
    }
    // M is the root with two children, and the key before it, H, has a child G of its own, so the
    // deletion has to change several links.
    std::vector<uint8_t> key = KeyRecord(file_, "M");
    RecordNumber removed = 0;
    EXPECT_EQ(TreeDelete(file_, key.data(), CompareKeys, &removed), DeleteOutcome::Deleted);
    static_cast<void>(FreeRecord(file_, removed));
    if (outer) {
      EXPECT_TRUE(EndUpdate(file_).IsOk());
    }
    EXPECT_EQ(file_.updateDepth, 0);
    EXPECT_EQ(file_.cache.capacity, 0);
    std::vector<std::pair<int32_t, uint32_t>> writes;
    for (const Call& c : env_.Of('W')) writes.emplace_back(c.position, c.count);
    // Alone, the deletion and the freeing lock once each. The outer bracket holds one lock over
    // both.
    EXPECT_EQ(env_.Of('L').size(), outer ? 1u : 2u);
    fixture::Bytes bytes = FileBytes();
    CloseDataFile(file_);
    return std::make_pair(writes, bytes);
  };
  auto alone = transfers(false);
  auto nested = transfers(true);
  // Guards against an empty comparison: two runs that wrote nothing would also be equal.
  EXPECT_GT(alone.first.size(), 2u);
  EXPECT_EQ(nested.first, alone.first);
  EXPECT_EQ(nested.second, alone.second);
}

TEST_F(FileHeaderTest, ExtensionResyncsOncePerUpdate) {
  OpenTree(Records(3));
  ASSERT_TRUE(BeginUpdate(file_, 0).IsOk());
  env_.Clear();
  // The first call re-syncs and the second finds that done for this update. Ending the update
  // clears the flag, so the next update looks at the file's size afresh.
  static_cast<void>(EnsureResynced(file_));
  static_cast<void>(EnsureResynced(file_));
  static_cast<void>(EndUpdate(file_));
  // One re-sync: one second handle opened (and closed), nothing to copy.
  EXPECT_EQ(env_.Of('O').size(), 1u);
  EXPECT_TRUE(env_.Of('R').empty());
  EXPECT_FALSE(file_.resynced);
  // Outside an update every call re-syncs.
  env_.Clear();
  static_cast<void>(EnsureResynced(file_));
  static_cast<void>(EnsureResynced(file_));
  EXPECT_EQ(env_.Of('O').size(), 2u);
}

// Free lists of a damaged file: never followed out of the file, never handed
// out a live record.
struct FreeDamageCase {
  const char* name;
  // May lie outside the file on purpose; the fixture has records 1 to 10.
  int32_t head;
  int32_t linkOfHead;  // written into record head's link when head is in range
  // 255 marks a free record; any other value here makes the head name a live one.
  uint8_t statusOfHead;
  const char* fault;
};

class FreeListDamageTest : public FileHeaderTest,
                           public ::testing::WithParamInterface<FreeDamageCase> {};

// Each case is run twice, once ending the process and once with a reporter that returns. Both
// times the file must stay byte for byte the same, so the damage has to be found before the first
// write.
TEST_P(FreeListDamageTest, ReportedWithoutWriting) {
  const FreeDamageCase& c = GetParam();
  fixture::TreeFile t = Records(10);
  t.freeHead = c.head;
  // Heads 11 and -3 name no record of the fixture, so there is nothing to prepare for them.
  if (c.head >= 1 && c.head <= 10) {
    t.Record(c.head)[0] = c.statusOfHead;
    fixture::PutU32(t.Record(c.head), 2, static_cast<uint32_t>(c.linkOfHead));
  }
  OpenTree(t);
  const fixture::Bytes before = FileBytes();
  RecordNumber n = 0;
  EXPECT_EXIT(static_cast<void>(AllocateRecord(file_, n)), ExitedWithCode(2),
              OnScreen("Damaged data file " + Path() + ": " + c.fault));
  EXPECT_EQ(FileBytes(), before);
  n = -1;
  ExpectDamage(Returning([&] { static_cast<void>(AllocateRecord(file_, n)); }), c.fault);
  EXPECT_EQ(n, 0);  // no record handed out
  EXPECT_EQ(FileBytes(), before);
}

// In LinkBeyondFile record 4 itself is properly free, but taking it would make its link, 99, the
// new head. The allocation is refused for that reason and doesn't hand out 4 first.
INSTANTIATE_TEST_SUITE_P(
    Lists, FreeListDamageTest,
    ::testing::Values(
        FreeDamageCase{"HeadBeyondFile", 11, 0, 255,
                       "free list: the header links to record 11, outside the 10 records"},
        FreeDamageCase{"HeadNegative", -3, 0, 255,
                       "free list: the header links to record -3, outside the 10 records"},
        FreeDamageCase{"HeadNotFree", 4, 0, 0,
                       "free list: the header names record 4, which is not marked free"},
        FreeDamageCase{"LinkBeyondFile", 4, 99, 255,
                       "free list: record 4 links to record 99, outside the 10 records"}),
    [](const ::testing::TestParamInfo<FreeDamageCase>& info) { return info.param.name; });

// 6 is the first number past five records and 0 the first below them, so both ends of the range
// are tried.
TEST_F(FileHeaderDeathTest, FreeingARecordOutsideTheFileIsRefused) {
  OpenTree(Records(5));
  const fixture::Bytes before = FileBytes();
  EXPECT_EXIT(static_cast<void>(FreeRecord(file_, 6)), ExitedWithCode(2),
              "record 6 to be freed is outside");
  EXPECT_EXIT(static_cast<void>(FreeRecord(file_, 0)), ExitedWithCode(2),
              "record 0 to be freed is outside");
  EXPECT_EQ(FileBytes(), before);
  ExpectDamage(Returning([&] { static_cast<void>(FreeRecord(file_, 6)); }),
               "record 6 to be freed is outside");
  EXPECT_EQ(FileBytes(), before);
}

}  // namespace
}  // namespace datafile::testing

namespace datafile::testing {
namespace {

// The host failing under an allocation, an update bracket or an open: the fatal
// condition (or the share error) is the one report, nothing is handed out or
// published, and the file is left as it was.
struct HostFaultCase {
  const char* name;
  // A function instead of a finished fixture, so the file is built when its test runs.
  fixture::TreeFile (*file)();
  // Sets the failure hooks of the host; a hook returns the DOS error code, or 0 to let the call go
  // through.
  std::function<void(RecordingEnv&)> inject;
  std::function<void(DataFile&)> operate;
  // Kind and code that the single report must carry.
  FaultKind kind;
  uint16_t code;
};

// GoogleTest finds this by argument type and prints the case's name instead of the bytes of the
// struct.
void PrintTo(const HostFaultCase& c, std::ostream* os) {
  *os << c.name;
}

class HostFaultTest : public FileHeaderTest, public ::testing::WithParamInterface<HostFaultCase> {};

TEST_P(HostFaultTest, OneReportAndTheFileUnchanged) {
  const HostFaultCase& c = GetParam();
  OpenTree(c.file());
  const fixture::Bytes before = FileBytes();
  // Comes after the open, so the fault meets the operation and not the preparation of the file.
  c.inject(env_);
  std::vector<Status> reports = Returning([&] { c.operate(file_); });
  // Collected first, so that a wrong number of reports shows which ones came.
  std::string lines;
  for (const Status& r : reports) lines += r.ToString() + "\n";
  ASSERT_EQ(reports.size(), 1u) << lines;
  EXPECT_EQ(reports[0].Kind(), c.kind) << reports[0].ToString();
  EXPECT_EQ(reports[0].Code(), c.code) << reports[0].ToString();
  EXPECT_EQ(FileBytes(), before);
}

// Four records, the fourth the only free one; the same with no free record; a
// tree of M, F and T.
fixture::TreeFile OneFree() {
  fixture::TreeFile t = Records(4);
  t.ChainFree({4});
  return t;
}
fixture::TreeFile NoneFree() {
  return Records(4);
}
fixture::TreeFile Tree() {
  return KeyedTree({"M", "F", "T"});
}

// T is in the tree, but the injected fault keeps the search from reaching it. The outputs start
// with values opposite to the expected ones: a failed search must reset them to no record and a
// plain miss, so that a caller who looks at the result alone doesn't take it for a hit.
void Search(DataFile& f) {
  std::vector<uint8_t> key = KeyRecord(f, "T");
  RecordNumber node = -1, parent = -1;
  Comparison result = Comparison::Found;
  static_cast<void>(TreeSearch(f, key.data(), CompareKeys, node, parent, result));
  EXPECT_EQ(node, 0);
  EXPECT_EQ(result, Comparison::GoLeft);
}

// Whatever the fault, a failed allocation must replace the -1 by 0.
void Allocate(DataFile& f) {
  RecordNumber n = -1;
  static_cast<void>(AllocateRecord(f, n));
  EXPECT_EQ(n, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, HostFaultTest,
    ::testing::Values(
        // The disk refuses the 32 new records: the header never names them.
        HostFaultCase{"ExtensionWriteFails", NoneFree,
                      [](RecordingEnv& env) {
                        // Singles out the write of 3200 bytes that holds the new records; other
                        // writes still succeed, so a header written regardless would show in the
                        // file.
                        env.failWrite = [](const Call& c) -> uint16_t {
                          return c.count == 32 * 100 ? platform::DosAccessDenied : 0;
                        };
                      },
                      Allocate, FaultKind::Write, platform::DosAccessDenied},
        HostFaultCase{"SizeQueryFailsWhileGrowing", NoneFree,
                      [](RecordingEnv& env) {
                        env.failFileSize = [](platform::Handle) -> uint16_t { return 6; };
                      },
                      Allocate, FaultKind::FatalIo, 6},
        HostFaultCase{"FreeMarkerReadFails", OneFree,
                      [](RecordingEnv& env) {
                        // Record 4 begins at 268 + 3 * 100 = 568. Only the 6-byte read of its free
                        // marker fails.
                        env.failRead = [](const Call& c) -> uint16_t {
                          return c.position == 268 + 3 * 100 && c.count == 6 ? 6 : 0;
                        };
                      },
                      Allocate, FaultKind::Read, 6},
        // SHARE is not loaded: the share line alone, no LOCK line after it.
        HostFaultCase{"LockWithoutShare", OneFree,
                      [](RecordingEnv& env) {
                        // The same hook answers locks and unlocks, told apart by the kind of the
                        // call. Here the bracket is never entered.
                        env.failLock = [](const Call& c) -> uint16_t {
                          return c.kind == 'L' ? platform::DosInvalidFunction : 0;
                        };
                      },
                      Allocate, FaultKind::Share, platform::DosInvalidFunction},
        // The unlock meets an invalid handle: the share line alone, no UNLOCK line.
        HostFaultCase{"UnlockOnAnInvalidHandle", OneFree,
                      [](RecordingEnv& env) {
                        env.failLock = [](const Call& c) -> uint16_t {
                          return c.kind == 'U' ? platform::DosInvalidHandle : 0;
                        };
                      },
                      [](DataFile& f) {
                        // Nothing is done inside the bracket, so the report can come from its end
                        // alone.
                        ASSERT_TRUE(BeginUpdate(f, 0).IsOk());
                        static_cast<void>(EndUpdate(f));
                      },
                      FaultKind::Share, platform::DosInvalidHandle},
        HostFaultCase{"InsertLockWithoutShare", Tree,
                      [](RecordingEnv& env) {
                        env.failLock = [](const Call& c) -> uint16_t {
                          return c.kind == 'L' ? platform::DosSharingBufferExceeded : 0;
                        };
                      },
                      [](DataFile& f) {
                        std::vector<uint8_t> record = KeyRecord(f, "B");
                        RecordNumber inserted = -1;
                        EXPECT_EQ(TreeInsert(f, record.data(), CompareKeys, 0, inserted),
                                  InsertOutcome::Failed);
                        EXPECT_EQ(inserted, 0);
                      },
                      FaultKind::Share, platform::DosSharingBufferExceeded},
        // The tree header write ends a deletion: the cached unlinking is dropped.
        HostFaultCase{"DeletionHeaderWriteFails", Tree,
                      [](RecordingEnv& env) {
                        env.failWrite = [](const Call& c) -> uint16_t {
                          return c.position == kTreeHeaderPosition ? 6 : 0;
                        };
                      },
                      [](DataFile& f) {
                        std::vector<uint8_t> key = KeyRecord(f, "M");
                        RecordNumber removed = -1;
                        EXPECT_EQ(TreeDelete(f, key.data(), CompareKeys, &removed),
                                  DeleteOutcome::Failed);
                        // Unlike a failed insertion or allocation, a failed deletion leaves the
                        // caller's number untouched. It may be used only when the outcome is
                        // Deleted.
                        EXPECT_EQ(removed, -1);
                      },
                      FaultKind::Write, 6},
        HostFaultCase{"TreeHeaderReadFails", Tree,
                      [](RecordingEnv& env) {
                        env.failRead = [](const Call& c) -> uint16_t {
                          return c.position == kTreeHeaderPosition ? 6 : 0;
                        };
                      },
                      Search, FaultKind::Read, 6},
        // A link past the records this handle knows, and the re-sync fails.
        HostFaultCase{"ResyncFailsOnALinkBeyondTheFile",
                      [] {
                        fixture::TreeFile t = Tree();
                        // Byte 5 is the right link of M, the root. T sorts after M, so the search
                        // takes this link and meets record 40 in a file of three.
                        fixture::PutU32(t.Record(1), 5, 40);
                        return t;
                      },
                      [](RecordingEnv& env) {
                        // The counter starts at 0 after the file is opened, so it counts the
                        // queries of the operation: the first is answered, the second fails.
                        env.failFileSize = [queries = 0](platform::Handle) mutable -> uint16_t {
                          return ++queries > 1 ? 6 : 0;
                        };
                      },
                      Search, FaultKind::FatalIo, 6},
        // A read ends short and the re-sync's second handle cannot tell its size:
        // the second handle is closed again.
        HostFaultCase{"ResyncSecondSizeQueryFails", OneFree,
                      [](RecordingEnv& env) {
                        env.failFileSize = [queries = 0](platform::Handle) mutable -> uint16_t {
                          return ++queries > 1 ? 6 : 0;
                        };
                      },
                      [](DataFile& f) {
                        std::vector<uint8_t> buffer(100, 0xEE);
                        // Position 1268 lies well past the end of the four records at 668, so the
                        // read comes back short and the engine asks whether the file has grown.
                        EXPECT_FALSE(ReadAt(f.file, buffer.data(), 268 + 10 * 100, 100).IsOk());
                      },
                      FaultKind::FatalIo, 6},
        // A read ends short and the re-sync's size query fails.
        HostFaultCase{"ResyncFailsAfterAShortRead", OneFree,
                      [](RecordingEnv& env) {
                        env.failFileSize = [](platform::Handle) -> uint16_t { return 6; };
                      },
                      [](DataFile& f) {
                        std::vector<uint8_t> buffer(100, 0xEE);
                        EXPECT_FALSE(ReadAt(f.file, buffer.data(), 268 + 10 * 100, 100).IsOk());
                        // The buffer started as 0xEE. After the failed read it must be all zeros,
                        // so a caller that goes on works with zeros and not with leftover bytes.
                        EXPECT_EQ(buffer, std::vector<uint8_t>(100, 0));
                      },
                      FaultKind::FatalIo, 6}),
    [](const ::testing::TestParamInfo<HostFaultCase>& info) { return info.param.name; });

}  // namespace
}  // namespace datafile::testing
