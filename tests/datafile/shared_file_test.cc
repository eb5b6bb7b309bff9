// Shared data files: opening (and refusing damaged headers), the retry, re-sync
// and report rules of positioned transfers, the header lock and its share errors,
// closing inside an update, and the exit-time I/O error report.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "datafile/internal.h"
#include "engine_test_support.h"
#include "shell/screen_reporter.h"
#include "support/bbs/test_installation.h"
#include "support/file_check.h"
#include "support/lock_holder.h"

namespace datafile::testing {
namespace {

using ::testing::ExitedWithCode;

class SharedFileTest : public EngineTest {};
using SharedFileDeathTest = SharedFileTest;

// The engine's transfers in the child of a death test, reported on standard
// error by an exit step that runs before the engine's own report.
RecordingEnv* gCounted = nullptr;
char gCountedKind = 'R';
void PrintCallCount() {
  std::fprintf(stderr, "calls=%zu;", gCounted->Of(gCountedKind).size());
}
void CountAtExit(RecordingEnv& env, char kind) {
  gCounted = &env;
  gCountedKind = kind;
  platform::AddExitStep(PrintCallCount);
}

TEST_F(SharedFileTest, OpenLoadsGeometryAndHeader) {
  fixture::TreeFile t = KeyedTree({"M", "F"}, 120, 300);
  t.freeHead = 0;
  OpenTree(t);
  EXPECT_TRUE(file_.isOpen);
  EXPECT_EQ(file_.recordSize, 120);
  EXPECT_EQ(file_.firstRecordOffset, 300);
  EXPECT_EQ(file_.header.bytes[0] | (file_.header.bytes[1] << 8), 0x5A17);
  EXPECT_EQ(testbbs::Engine().LastIoResult, 0);
  EXPECT_EQ(file_.updateDepth, 0);
  EXPECT_EQ(file_.cache.capacity, 0);
}

TEST_F(SharedFileDeathTest, MissingFileFailsAndIsReportedAtExit) {
  EXPECT_FALSE(OpenDataFile(testbbs::Engine(), file_, platform::Text(Path("NONE.DAT"))).IsOk());
  EXPECT_FALSE(file_.isOpen);
  EXPECT_EQ(testbbs::Engine().LastIoResult, platform::DosFileNotFound);
  EXPECT_EXIT(platform::Halt(0), ExitedWithCode(0), "I/O Error Code = 2\n");
}

TEST_F(SharedFileDeathTest, TooManyFilesGetsAdviceAtExit) {
  testbbs::Engine().LastIoResult = platform::DosTooManyOpenFiles;
  EXPECT_EXIT(platform::Halt(0), ExitedWithCode(0),
              "I/O Error Code = 4\nThis error may be due to lack of file handles. Increase the "
              "FILES= statement\nin your CONFIG.SYS file, reboot your system and try again.\n");
}

TEST_F(SharedFileDeathTest, NoReportWhenTheLastResultIsZero) {
  EXPECT_EXIT(
      {
        std::fprintf(stderr, "start;");
        platform::Halt(0);
      },
      ExitedWithCode(0), "^start;\\s*$");
}

// Damaged headers are refused with one line naming the file and the fault; the
// file is left as it was.
struct DamageCase {
  const char* name;
  uint16_t recordSize;
  int32_t firstRecordOffset;
  size_t truncateTo;  // 0: keep the laid-out size
  const char* fault;
};

class DamagedHeaderTest : public EngineTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedHeaderTest, RefusedWithoutWriting) {
  const DamageCase& c = GetParam();
  fixture::Bytes bytes = KeyedTree({"M", "F", "T"}).Lay();
  fixture::PutU16(bytes, 2, c.recordSize);
  fixture::PutU32(bytes, 4, static_cast<uint32_t>(c.firstRecordOffset));
  if (c.truncateTo > 0) bytes.resize(c.truncateTo);
  fixture::WriteFileBytes(Path(), bytes);
  EXPECT_EXIT(static_cast<void>(OpenDataFile(testbbs::Engine(), file_, platform::Text(Path()))),
              ExitedWithCode(2),
              OnScreen(std::string("Damaged data file ") + Path() + ": " + c.fault));
  EXPECT_EQ(FileBytes(), bytes);
  bool opened = true;
  ExpectDamage(Returning([&] {
                 opened = OpenDataFile(testbbs::Engine(), file_, platform::Text(Path())).IsOk();
               }),
               c.fault);
  EXPECT_FALSE(opened);
  EXPECT_FALSE(file_.isOpen);
  EXPECT_EQ(FileBytes(), bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Headers, DamagedHeaderTest,
    ::testing::Values(DamageCase{"SizeZero", 0, 268, 0, "record size 0"},
                      DamageCase{"SizeTooLarge", 257, 268, 0, "record size 257 is larger than 256"},
                      DamageCase{"OffsetInHeader", 100, 12, 0,
                                 "first record offset 12 lies inside the 24 header bytes"},
                      DamageCase{"OffsetNegative", 100, -5, 0,
                                 "first record offset -5 lies inside the 24 header bytes"},
                      DamageCase{"OffsetBeyondFile", 100, 5000, 0,
                                 "first record offset 5000 lies beyond the end of the file"},
                      DamageCase{"Truncated", 100, 268, 7,
                                 "the file is 7 bytes, shorter than its 12-byte header"}),
    [](const ::testing::TestParamInfo<DamageCase>& info) { return info.param.name; });

TEST_F(SharedFileTest, OffsetAtTheEndOfTheFileIsAnEmptyFile) {
  fixture::TreeFile t;
  t.firstRecordOffset = 268;
  OpenTree(t);
  EXPECT_EQ(fixture::RecordsOf(file_), 0);
}

// A conflict answered on every attempt: 121 attempts, then the READ or WRITE report.
struct ConflictCase {
  const char* name;
  char kind;
  uint16_t code;
  const char* report;
};

class TransferConflictTest : public EngineTest,
                             public ::testing::WithParamInterface<ConflictCase> {};

TEST_P(TransferConflictTest, GivesUpAfter121Attempts) {
  const ConflictCase& c = GetParam();
  OpenTree(KeyedTree({"M"}));
  auto fail = [&c](const Call& call) -> uint16_t { return call.position == 268 ? c.code : 0; };
  if (c.kind == 'R') env_.failRead = fail;
  if (c.kind == 'W') env_.failWrite = fail;
  std::vector<uint8_t> record(100, 0);
  env_.Clear();
  CountAtExit(env_, c.kind);
  std::string expected = std::string("calls=121;(.|\n)*") + c.report + " Error " +
                         std::to_string(c.code) + " on file " + Path() + "\n(.|\n)*" +
                         "I/O Error Code = " + std::to_string(c.code) + "\n";
  EXPECT_EXIT(
      {
        if (c.kind == 'R') static_cast<void>(ReadRecord(file_, 1, record.data()));
        if (c.kind == 'W') static_cast<void>(WriteRecord(file_, 1, record.data()));
      },
      ExitedWithCode(2), expected);
}

INSTANTIATE_TEST_SUITE_P(Codes, TransferConflictTest,
                         ::testing::Values(ConflictCase{"ReadDenied", 'R', 5, "READ"},
                                           ConflictCase{"ReadLocked", 'R', 33, "READ"},
                                           ConflictCase{"WriteLocked", 'W', 33, "WRITE"}),
                         [](const ::testing::TestParamInfo<ConflictCase>& info) {
                           return info.param.name;
                         });

TEST_F(SharedFileDeathTest, ConflictReportHasNoAdviceLines) {
  OpenTree(KeyedTree({"M"}));
  env_.failRead = [](const Call& call) -> uint16_t { return call.position == 268 ? 5 : 0; };
  std::vector<uint8_t> record(100, 0);
  EXPECT_EXIT(static_cast<void>(ReadRecord(file_, 1, record.data())), ExitedWithCode(2),
              "I/O Error Code = 5\\s*$");
}

TEST_F(SharedFileTest, ConflictThatEndsOnTheLastAttemptIsRiddenOut) {
  OpenTree(KeyedTree({"M"}));
  int failures = 0;
  env_.failRead = [&failures](const Call& call) -> uint16_t {
    return call.position == 268 && failures++ < 120 ? 33 : 0;
  };
  std::vector<uint8_t> record(100, 0);
  env_.Clear();
  static_cast<void>(ReadRecord(file_, 1, record.data()));
  EXPECT_EQ(env_.Of('R').size(), 121u);
  EXPECT_EQ(testbbs::Engine().LastIoResult, 0);
  EXPECT_EQ(KeyOf(record.data()), "M");
}

TEST_F(SharedFileDeathTest, ShortReadTwiceIsFatalWithCorruptionAdvice) {
  OpenTree(KeyedTree({"M"}));
  std::vector<uint8_t> record(100, 0);
  env_.Clear();
  // The first attempt, one re-sync (nothing to copy), one immediate repeat.
  CountAtExit(env_, 'R');
  EXPECT_EXIT(static_cast<void>(ReadRecord(file_, 2, record.data())), ExitedWithCode(2),
              "calls=2;(.|\n)*READ Error 100 on file " + Path() +
                  "\n(.|\n)*I/O Error Code = 100\n"
                  "This error usually indicates that a data file is corrupt. If the error "
                  "occured\n"
                  "on a message subboard or file area, use the CONFIG program to repair the "
                  "area.\n"
                  "If it occured on the User or Alias file, run User/Balance. If you cannot\n"
                  "resolve the problem, try restoring the affected files from your last "
                  "backup.\n");
}

// The re-sync belongs to the first attempt only: a read that first meets a lock
// and then ends short is fatal without opening a second handle.
TEST_F(SharedFileDeathTest, ShortReadAfterAConflictIsNotResynced) {
  OpenTree(KeyedTree({"M"}));
  bool conflict = true;
  env_.failRead = [&conflict](const Call&) -> uint16_t {
    bool first = conflict;
    conflict = false;
    return first ? 33 : 0;
  };
  std::vector<uint8_t> record(100, 0);
  env_.Clear();
  CountAtExit(env_, 'O');
  EXPECT_EXIT(static_cast<void>(ReadRecord(file_, 2, record.data())), ExitedWithCode(2),
              "calls=0;(.|\n)*READ Error 100 on file " + Path() + "\n");
}

// A tick counter that moves on by one at every reading, so the length of a wait
// shows as the readings it took.
class TickingEnv : public RecordingEnv {
 public:
  uint32_t BiosTicks(bool* midnight) override {
    if (midnight != nullptr) *midnight = false;
    return ticks++;
  }
  // The clock moves with each reading: a wait needs no real sleep.
  void SleepMilliseconds(uint32_t) override {}
  uint32_t ticks = 1000;
};

TEST_F(SharedFileTest, RetriesWaitNineTicksAndTheExitReportFour) {
  TickingEnv ticking;
  testbbs::SetHost(&ticking);
  testbbs::Engine().WaitMethod = platform::WaitTickCounter;
  auto elapsed = [&ticking](const std::function<void()>& run) {
    uint32_t start = ticking.ticks;
    run();
    return ticking.ticks - start;
  };
  const uint32_t nine =
      elapsed([] { platform::WaitTicks(testbbs::Host(), testbbs::Engine().WaitMethod, 9); });
  const uint32_t four =
      elapsed([] { platform::WaitTicks(testbbs::Host(), testbbs::Engine().WaitMethod, 4); });
  ASSERT_GT(nine, four);

  OpenTree(KeyedTree({"M"}));
  int conflicts = 0;
  ticking.failRead = [&conflicts](const Call& c) -> uint16_t {
    return c.position == 268 && conflicts++ < 3 ? 5 : 0;
  };
  std::vector<uint8_t> record(100, 0);
  EXPECT_EQ(elapsed([&] { static_cast<void>(ReadRecord(file_, 1, record.data())); }), 3 * nine);
  conflicts = 0;
  ticking.failWrite = [&conflicts](const Call&) -> uint16_t { return conflicts++ < 2 ? 33 : 0; };
  EXPECT_EQ(elapsed([&] { static_cast<void>(WriteRecord(file_, 1, record.data())); }), 2 * nine);
  // A lock refused on every attempt waits after each of the 46.
  testbbs::Engine().MultinodeLocking = true;
  ticking.failLock = [](const Call&) -> uint16_t { return 33; };
  EXPECT_EQ(elapsed([&] { LockRange(testbbs::Engine(), false, file_.file.handle, 0, 12); }),
            46 * nine);
  testbbs::Engine().LastIoResult = 5;
  EXPECT_EQ(elapsed([] { shell::IoErrorExitReport(testbbs::Engine()); }), four);
  testbbs::Engine().LastIoResult = 0;
  EXPECT_EQ(elapsed([] { shell::IoErrorExitReport(testbbs::Engine()); }), 0u);
  CloseDataFile(file_);
  testbbs::SetHost(&env_);
}

TEST_F(SharedFileDeathTest, ShortWriteIsFatal) {
  OpenTree(KeyedTree({"M"}));
  std::vector<uint8_t> record(100, 0);
  // A write that the host cuts short: the disk is full.
  class ShortWriteEnv : public RecordingEnv {
   public:
    uint16_t Write(platform::Handle h, const void* b, uint16_t c, uint16_t* d) override {
      RecordingEnv::Write(h, b, c > 10 ? 10 : c, d);
      return 0;
    }
  } shortEnv;
  testbbs::SetHost(&shortEnv);
  EXPECT_EXIT(static_cast<void>(WriteRecord(file_, 1, record.data())), ExitedWithCode(2),
              "WRITE Error 101 on file " + Path() + "\n(.|\n)*I/O Error Code = 101\n");
  testbbs::SetHost(&env_);
}

// Another process appends 3 records after this one opened the file: the first
// read of one of them ends short, the re-sync copies exactly those bytes through
// this handle, and the repeat succeeds.
TEST_F(SharedFileTest, ResyncAfterAnotherProcessAppended) {
  StaleSizeEnv stale;
  testbbs::SetHost(&stale);
  fixture::TreeFile t = KeyedTree({"A", "B", "C", "D", "E"});
  OpenTree(t);
  const fixture::Bytes before = FileBytes();
  fixture::TreeFile grown = KeyedTree({"A", "B", "C", "D", "E", "F", "G", "H"});
  fixture::Bytes appended = grown.Lay();
  {
    std::ofstream out(Path(), std::ios::binary | std::ios::app);
    out.write(reinterpret_cast<const char*>(appended.data()) + before.size(),
              static_cast<std::streamsize>(appended.size() - before.size()));
  }
  stale.Clear();
  std::vector<uint8_t> record(100, 0);
  static_cast<void>(ReadRecord(file_, 7, record.data()));
  EXPECT_EQ(KeyOf(record.data()), "G");
  EXPECT_EQ(testbbs::Engine().LastIoResult, 0);

  const int32_t tail = static_cast<int32_t>(before.size());
  std::vector<Call> reads = stale.Of('R'), writes = stale.Of('W');
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_EQ(reads[0].handle, file_.file.handle);  // the short first attempt
  EXPECT_NE(reads[1].handle, file_.file.handle);  // the tail, through the second handle
  EXPECT_EQ(reads[1].position, tail);
  EXPECT_EQ(reads[1].count, 300u);
  EXPECT_EQ(reads[2].handle, file_.file.handle);  // the repeat
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].handle, file_.file.handle);
  EXPECT_EQ(writes[0].position, tail);
  EXPECT_EQ(writes[0].count, 300u);
  fixture::Bytes expected = before;
  expected.insert(expected.end(), appended.begin() + tail, appended.end());
  EXPECT_EQ(FileBytes(), expected);
  CloseDataFile(file_);
  testbbs::SetHost(&env_);
}

TEST_F(SharedFileTest, LongResyncTailIsCopiedInPieces) {
  StaleSizeEnv stale;
  testbbs::SetHost(&stale);
  OpenTree(KeyedTree({"A"}));
  const size_t start = FileBytes().size();
  fixture::Bytes extra(70000);
  for (size_t i = 0; i < extra.size(); ++i) extra[i] = static_cast<uint8_t>(i * 31 + 7);
  {
    std::ofstream out(Path(), std::ios::binary | std::ios::app);
    out.write(reinterpret_cast<const char*>(extra.data()),
              static_cast<std::streamsize>(extra.size()));
  }
  stale.Clear();
  static_cast<void>(ResyncFileSize(file_.file));
  std::vector<Call> writes = stale.Of('W');
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].position, static_cast<int32_t>(start));
  EXPECT_EQ(writes[0].count, 65535u);
  EXPECT_EQ(writes[1].position, static_cast<int32_t>(start + 65535));
  EXPECT_EQ(writes[1].count, 70000u - 65535u);
  int32_t size = 0;
  platform::DosFileSize(testbbs::Host(), file_.file.handle, &size);
  EXPECT_EQ(size, static_cast<int32_t>(start + extra.size()));
  fixture::Bytes after = FileBytes();
  EXPECT_TRUE(std::equal(extra.begin(), extra.end(), after.begin() + start));
  CloseDataFile(file_);
  testbbs::SetHost(&env_);
}

TEST_F(SharedFileDeathTest, FailedSizeQueryEndsWithItsCode) {
  OpenTree(KeyedTree({"A"}));
  env_.failFileSize = [](platform::Handle) -> uint16_t { return 6; };
  int32_t count = 0;
  EXPECT_EXIT(static_cast<void>(RecordCount(file_, count)), ExitedWithCode(6),
              "I/O Error Code = 6");
}

TEST_F(SharedFileDeathTest, OperationsOnAClosedFileFailLikeARead) {
  DataFile closed;
  MarkDataFileClosed(testbbs::Engine(), closed);
  closed.file.path = platform::Text("C:\\BBS\\ALIAS.SL2");
  std::vector<uint8_t> key(100, 0);
  RecordNumber node = 0, parent = 0;
  uint8_t result = 0;
  EXPECT_EXIT(static_cast<void>(TreeSearch(closed, key.data(), CompareKeys, node, parent, result)),
              ExitedWithCode(2),
              "READ Error 103 on file C:\\\\BBS\\\\ALIAS.SL2\n(.|\n)*I/O Error Code = 103");
  EXPECT_EXIT(static_cast<void>(BeginUpdate(closed, 0)), ExitedWithCode(2), "READ Error 103");
  EXPECT_EXIT(static_cast<void>(WriteRecord(closed, 1, key.data())), ExitedWithCode(2),
              "READ Error 103");
  EXPECT_EXIT(static_cast<void>(WriteAt(closed.file, key.data(), 0, 6)), ExitedWithCode(2),
              "WRITE Error 103");
}

TEST_F(SharedFileTest, CloseOnAClosedFileDoesNothing) {
  DataFile closed;
  MarkDataFileClosed(testbbs::Engine(), closed);
  CloseDataFile(closed);
  EXPECT_FALSE(closed.isOpen);
  EXPECT_TRUE(env_.calls.empty());
}

// ---- Locking.

TEST_F(SharedFileTest, LockingOffMakesNoCallOnAnyDosVersion) {
  OpenTree(KeyedTree({"A"}));
  testbbs::Engine().DosVersion = {3, 20};
  EXPECT_EQ(LockRange(testbbs::Engine(), false, file_.file.handle, 0, 12), 0);
  EXPECT_TRUE(BeginUpdate(file_, 0).IsOk());
  static_cast<void>(EndUpdate(file_));
  EXPECT_TRUE(env_.Of('L').empty());
  EXPECT_TRUE(env_.Of('U').empty());
}

TEST_F(SharedFileDeathTest, LockingUnderOldDosIsFatal) {
  OpenTree(KeyedTree({"A"}));
  testbbs::Engine().MultinodeLocking = true;
  testbbs::Engine().DosVersion = {3, 20};
  EXPECT_EXIT(static_cast<void>(BeginUpdate(file_, 0)), ExitedWithCode(2),
              "DOS 3.3 or higher is required for running multinode systems.\n");
  testbbs::Engine().DosVersion = {3, 30};
  EXPECT_TRUE(BeginUpdate(file_, 0).IsOk());
  static_cast<void>(EndUpdate(file_));
  EXPECT_EQ(env_.Of('L').size(), 1u);
  EXPECT_EQ(env_.Of('U').size(), 1u);
}

TEST_F(SharedFileTest, LockStillRefusedAfter46AttemptsIsReportedAndReturned) {
  OpenTree(KeyedTree({"A"}));
  testbbs::Engine().MultinodeLocking = true;
  env_.failLock = [](const Call&) -> uint16_t { return 33; };
  EXPECT_EQ(LockRange(testbbs::Engine(), false, file_.file.handle, 0, 12), 33);
  EXPECT_EQ(env_.Of('L').size(), 46u);
  env_.Clear();
  EXPECT_FALSE(BeginUpdate(file_, 15).IsOk());
  EXPECT_EQ(env_.Of('L').size(), 46u);
  EXPECT_EQ(file_.updateDepth, 0);
  EXPECT_EQ(file_.cache.capacity, 0);
  EXPECT_NE(Screen().find("LOCK Error 33 on file " + Path()), std::string::npos) << Screen();
  EXPECT_EQ(testbbs::Engine().LastIoResult, 0);
}

TEST_F(SharedFileTest, LockGrantedOnALaterAttempt) {
  OpenTree(KeyedTree({"A"}));
  testbbs::Engine().MultinodeLocking = true;
  int refusals = 0;
  env_.failLock = [&refusals](const Call&) -> uint16_t { return refusals++ < 45 ? 33 : 0; };
  EXPECT_EQ(LockRange(testbbs::Engine(), false, file_.file.handle, 0, 12), 0);
  EXPECT_EQ(env_.Of('L').size(), 46u);
}

TEST_F(SharedFileTest, FailedUnlockIsReportedAndTheBracketEnds) {
  OpenTree(KeyedTree({"A"}));
  testbbs::Engine().MultinodeLocking = true;
  ASSERT_TRUE(BeginUpdate(file_, 0).IsOk());
  env_.failLock = [](const Call& c) -> uint16_t { return c.kind == 'U' ? 33 : 0; };
  static_cast<void>(EndUpdate(file_));
  EXPECT_EQ(file_.updateDepth, 0);
  EXPECT_EQ(env_.Of('U').size(), 46u);
  EXPECT_NE(Screen().find("UNLOCK Error 33 on file"), std::string::npos) << Screen();
  env_.failLock = nullptr;
  LockRange(testbbs::Engine(), true, file_.file.handle, 0, 12);
}

struct ShareCase {
  uint16_t code;
  const char* message;
};

class ShareErrorTest : public EngineTest, public ::testing::WithParamInterface<ShareCase> {};

TEST_P(ShareErrorTest, FatalAtTheFirstAttempt) {
  OpenTree(KeyedTree({"A"}));
  testbbs::Engine().MultinodeLocking = true;
  platform::WriteText("half a line");
  uint16_t code = GetParam().code;
  env_.failLock = [code](const Call&) -> uint16_t { return code; };
  CountAtExit(env_, 'L');
  EXPECT_EXIT(static_cast<void>(BeginUpdate(file_, 0)), ExitedWithCode(2),
              std::string("calls=1;(.|\n)*half a line\n") + GetParam().message + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Codes, ShareErrorTest,
    ::testing::Values(ShareCase{1, "Share not detected\\.  Load SHARE\\.EXE or equivalent\\."},
                      ShareCase{6, "Invalid file handle"}, ShareCase{36, "SHARE buffer overflow"}));

TEST_F(SharedFileTest, CloseInsideANestedUpdateFlushesAndUnlocksOnce) {
  OpenTree(KeyedTree({"A", "B", "C"}));
  testbbs::Engine().MultinodeLocking = true;
  ASSERT_TRUE(BeginUpdate(file_, 15).IsOk());
  ASSERT_TRUE(BeginUpdate(file_, 15).IsOk());
  ASSERT_TRUE(BeginUpdate(file_, 0).IsOk());
  ASSERT_GT(file_.cache.capacity, 0);
  std::vector<uint8_t> record = KeyRecord(file_, "Z");
  static_cast<void>(WriteRecord(file_, 2, record.data()));
  EXPECT_TRUE(env_.Of('W').empty());  // held in the cache
  CloseDataFile(file_);
  EXPECT_FALSE(file_.isOpen);
  EXPECT_EQ(env_.Of('L').size(), 1u);
  EXPECT_EQ(env_.Of('U').size(), 1u);
  ASSERT_EQ(env_.Of('W').size(), 1u);
  // The record reached the file before the lock was released.
  size_t write = 0, unlock = 0;
  for (size_t i = 0; i < env_.calls.size(); ++i) {
    if (env_.calls[i].kind == 'W') write = i;
    if (env_.calls[i].kind == 'U') unlock = i;
  }
  EXPECT_LT(write, unlock);
  fixture::Bytes bytes = FileBytes();
  EXPECT_EQ(fixture::GetText(bytes, 268 + 100 + kKeyOffset), "Z");
}

TEST_F(SharedFileTest, CommitUsesADuplicateBeforeDos330) {
  OpenTree(KeyedTree({"A"}));
  CommitFile(file_);
  EXPECT_EQ(env_.Of('C').size(), 1u);
  EXPECT_TRUE(env_.Of('D').empty());
  testbbs::Engine().DosVersion = {3, 20};
  env_.Clear();
  CommitFile(file_);
  EXPECT_TRUE(env_.Of('C').empty());
  EXPECT_EQ(env_.Of('D').size(), 1u);
}

// The same append, and the re-sync's copy of the tail fails: through the second
// handle (the read) or through this one (the write). The record is not read,
// the one report is the failed transfer's, and the file keeps what it holds.
TEST_F(SharedFileTest, ResyncWhoseTailCopyFailsLeavesTheFileAlone) {
  for (char failing : {'R', 'W'}) {
    StaleSizeEnv stale;
    testbbs::SetHost(&stale);
    fixture::TreeFile t = KeyedTree({"A", "B"});
    OpenTree(t);
    fixture::TreeFile grown = KeyedTree({"A", "B", "C"});
    grown.Write(dir_.File(Path()));
    const fixture::Bytes appended = FileBytes();
    const platform::Handle mine = file_.file.handle;
    auto tail = [mine](bool second) {
      return [mine, second](const Call& c) -> uint16_t {
        return (c.handle != mine) == second && c.position == 268 + 200 ? 6 : 0;
      };
    };
    if (failing == 'R') stale.failRead = tail(true);
    if (failing == 'W') stale.failWrite = tail(false);
    std::vector<uint8_t> record(100, 0xEE);
    std::vector<Status> reports =
        Returning([&] { static_cast<void>(ReadRecord(file_, 3, record.data())); });
    ASSERT_EQ(reports.size(), 1u) << failing;
    EXPECT_EQ(reports[0].Kind(), failing == 'R' ? FaultKind::Read : FaultKind::Write);
    EXPECT_EQ(reports[0].Code(), 6);
    EXPECT_EQ(record, std::vector<uint8_t>(100, 0));
    EXPECT_EQ(FileBytes(), appended) << failing;
    CloseDataFile(file_);
    testbbs::SetHost(&env_);
  }
}

// A host that refuses what RecordingEnv cannot: positioning, duplicating and
// closing handles.
class RefusingEnv : public RecordingEnv {
 public:
  uint16_t refuseSeek = 0, refuseDuplicate = 0, refuseClose = 0;
  uint16_t Seek(platform::Handle h, int32_t p) override {
    if (refuseSeek != 0) return refuseSeek;
    return RecordingEnv::Seek(h, p);
  }
  uint16_t Duplicate(platform::Handle h, platform::Handle* d) override {
    if (refuseDuplicate != 0) {
      calls.push_back({'D', h, 0, 0});
      return refuseDuplicate;
    }
    return RecordingEnv::Duplicate(h, d);
  }
  uint16_t Close(platform::Handle h) override {
    uint16_t code = RecordingEnv::Close(h);
    return refuseClose != 0 ? refuseClose : code;
  }
};

TEST_F(SharedFileTest, RefusedSeekFailsTheTransferWithItsCode) {
  RefusingEnv refusing;
  testbbs::SetHost(&refusing);
  OpenTree(KeyedTree({"M"}));
  const fixture::Bytes before = FileBytes();
  refusing.refuseSeek = platform::DosInvalidHandle;
  std::vector<uint8_t> record(100, 0xEE);
  std::vector<Status> reports =
      Returning([&] { EXPECT_FALSE(ReadAt(file_.file, record.data(), 268, 100).IsOk()); });
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].ToString(), "READ Error 6 on file " + Path());
  EXPECT_EQ(record, std::vector<uint8_t>(100, 0));
  reports = Returning([&] { EXPECT_FALSE(WriteAt(file_.file, record.data(), 268, 100).IsOk()); });
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].ToString(), "WRITE Error 6 on file " + Path());
  EXPECT_EQ(FileBytes(), before);
  refusing.refuseSeek = 0;
  CloseDataFile(file_);
  testbbs::SetHost(&env_);
}

// Before DOS 3.30 a commit is a duplicate handle closed again; a duplicate that
// is refused is ignored like every commit error.
TEST_F(SharedFileTest, RefusedDuplicateAtCommitIsIgnored) {
  RefusingEnv refusing;
  testbbs::SetHost(&refusing);
  OpenTree(KeyedTree({"A"}));
  testbbs::Engine().DosVersion = {3, 20};
  refusing.refuseDuplicate = platform::DosTooManyOpenFiles;
  std::vector<Status> reports = Returning([&] { CommitFile(file_); });
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(refusing.Of('D').size(), 1u);
  CloseDataFile(file_);
  testbbs::SetHost(&env_);
}

// The re-sync's second handle cannot be closed: a fatal I/O error with the
// close's code, naming the file.
TEST_F(SharedFileTest, ResyncWhoseSecondHandleWillNotCloseIsFatal) {
  RefusingEnv refusing;
  testbbs::SetHost(&refusing);
  OpenTree(KeyedTree({"A"}));
  refusing.refuseClose = platform::DosInvalidHandle;
  std::vector<Status> reports = Returning([&] { static_cast<void>(ResyncFileSize(file_.file)); });
  refusing.refuseClose = 0;
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].Kind(), FaultKind::FatalIo);
  EXPECT_EQ(reports[0].ToString(), "I/O Error 6 on file " + Path());
  CloseDataFile(file_);
  testbbs::SetHost(&env_);
}

// Through the real host, whose reads of a local file copy from a mapping: a file
// another process cuts shorter underneath is a short read (re-sync, then the
// READ report with its advice), never a bus error; records still in the file
// read as they are. (Within the page that holds the new end, the host shows the
// cut bytes as zeros; the record read here lies pages beyond it.)
TEST_F(SharedFileDeathTest, FileCutShorterUnderneathIsAShortReadNotACrash) {
  testbbs::SetHost(nullptr);
  std::vector<std::string> keys;
  for (int i = 0; i < 100; ++i) keys.push_back("K" + std::to_string(100 + i));
  OpenTree(KeyedTree(keys));
  std::vector<uint8_t> record(100, 0);
  static_cast<void>(ReadRecord(file_, 90, record.data()));
  ASSERT_EQ(KeyOf(record.data()), "K189");
  auto cutAndRead = [&] {
    std::filesystem::resize_file(dir_.File(Path()), 268 + 3 * 100);
    static_cast<void>(ReadRecord(file_, 2, record.data()));
    if (KeyOf(record.data()) != "K101") std::_Exit(50);
    static_cast<void>(ReadRecord(file_, 90, record.data()));
  };
  EXPECT_EXIT(cutAndRead(), ExitedWithCode(2),
              "READ Error 100 on file " + Path() + "\n(.|\n)*I/O Error Code = 100\n");
  testbbs::SetHost(&env_);
}

// A search reads the records in place in the mapping. Cut underneath, at a page
// boundary here, the pages past the new end fault; the search that met one
// notices, searches again through the handle and meets the short read (the
// READ report), never a crash or a wrong answer; a search whose path stays in
// the file finds its key. (Within the page holding a new end the host shows
// zeros, the caveat of every read from the mapping.)
TEST_F(SharedFileDeathTest, SearchReadingInPlaceFromACutFileSearchesAgainThroughTheHandle) {
  testbbs::SetHost(nullptr);
  std::vector<std::string> keys;
  for (int i = 0; i < 400; ++i) keys.push_back("K" + std::to_string(100 + i));
  OpenTree(KeyedTree(keys));  // each key right of the one before: record n holds K(99 + n)
  auto search = [&](const std::string& key) {
    std::vector<uint8_t> record = KeyRecord(file_, key);
    RecordNumber node = 0, parent = 0;
    uint8_t result = 0;
    static_cast<void>(TreeSearch(file_, record.data(), CompareKeys, node, parent, result));
    return result == 1 ? node : 0;
  };
  ASSERT_EQ(search("K429"), 330);  // the mapping covers the whole file
  auto cutAndSearch = [&] {
    // 32,768 bytes: records 1 to 325, ending on a page boundary.
    std::filesystem::resize_file(dir_.File(Path()), 268 + 325 * 100);
    if (search("K101") != 2) std::_Exit(50);
    search("K429");
  };
  EXPECT_EXIT(cutAndSearch(), ExitedWithCode(2),
              "READ Error 100 on file " + Path() + "\n(.|\n)*I/O Error Code = 100\n");
  testbbs::SetHost(&env_);
}

// Another process's lock on bytes a search reads: the walk's one lock check finds
// it, and the search falls back to checked reads, which wait and retry as
// before (121 attempts, then the READ report); a search whose records lie
// elsewhere reads them all.
TEST_F(SharedFileDeathTest, ForeignLockOnARecordMakesTheSearchRetryAsBefore) {
  testbbs::SetHost(nullptr);
  testbbs::Engine().MultinodeLocking = true;
  OpenTree(KeyedTree({"M", "F", "T", "C", "H", "P", "W"}));
  fixture::LockHolder holder(dir_.File(Path()), 268 + 2 * 100, 100, fixture::HolderKind::Ofd);
  auto search = [&](const std::string& key) {
    std::vector<uint8_t> record = KeyRecord(file_, key);
    RecordNumber node = 0, parent = 0;
    uint8_t result = 0;
    static_cast<void>(TreeSearch(file_, record.data(), CompareKeys, node, parent, result));
    return result == 1;
  };
  EXPECT_TRUE(search("C"));  // M, F, C: record 3 is not read
  EXPECT_EXIT(search("P"), ExitedWithCode(2), "READ Error 33 on file " + Path());
  testbbs::SetHost(&env_);
}

}  // namespace
}  // namespace datafile::testing
