// The reporter and statuses of the engine: the line and exit code of every fault
// kind, a returning reporter that gets control back after a fatal condition with
// nothing written afterwards, statuses taken by the caller, and the damaged-
// file line on the full screen.
#include "datafile/report.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <sstream>

#include "datafile/walk.h"
#include "engine_test_support.h"
#include "support/bbs/test_installation.h"
#include "support/memory_budget_env.h"

namespace datafile::testing {
namespace {

using ::testing::ExitedWithCode;

class ReportTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    testbbs::SetReporter(&reporter_);
  }
  // The calls made after the last one matching kind and position.
  std::vector<Call> CallsAfter(char kind, int32_t position) const {
    std::vector<Call> after;
    for (const Call& c : env_.calls) {
      after.push_back(c);
      if (c.kind == kind && c.position == position) after.clear();
    }
    return after;
  }
  void WriteWithRecordSizeZero(const std::string& name) {
    fixture::Bytes bytes = KeyedTree({"M", "F"}).Lay();
    fixture::PutU16(bytes, 2, 0);
    fixture::WriteFileBytes(dir_.File(name), bytes);
  }
  std::ostringstream out_;
  StreamReporter reporter_{out_};
};
using ReportDeathTest = ReportTest;

TEST(StatusTest, LinesAndExitCodesOfEveryKind) {
  struct {
    Status status;
    const char* line;
    bool fatal;
    int exitCode;
  } cases[] = {
      {Status::Fault(FaultKind::Read, 5, "USER.SL2"), "READ Error 5 on file USER.SL2", true, 2},
      {Status::Fault(FaultKind::Write, 101, "A.SL2"), "WRITE Error 101 on file A.SL2", true, 2},
      {Status::Fault(FaultKind::Lock, 33, "A.SL2"), "LOCK Error 33 on file A.SL2", false, 0},
      {Status::Fault(FaultKind::Unlock, 6, "A.SL2"), "UNLOCK Error 6 on file A.SL2", false, 0},
      {Status::Fault(FaultKind::Share, 1, ""), "Share not detected.  Load SHARE.EXE or equivalent.",
       true, 2},
      {Status::Fault(FaultKind::Share, 36, ""), "SHARE buffer overflow", true, 2},
      {Status::Fault(FaultKind::Damage, 0, "ALIAS.SL2", 7, "record size 0"),
       "Damaged data file ALIAS.SL2: record size 0", true, 2},
      {Status::Fault(FaultKind::DosVersion, 0, ""),
       "DOS 3.3 or higher is required for running multinode systems.", true, 2},
      {Status::Fault(FaultKind::FatalIo, 6, ""), "I/O Error 6", true, 6},
      {Status::Fault(FaultKind::FatalIo, 5, "CONFIG.SL2"), "I/O Error 5 on file CONFIG.SL2", true,
       5},
      {Status::Fault(FaultKind::Share, 5, ""), "SHARE Error 5", true, 2},
      {Status::Fault(FaultKind::Open, 2, "USER.SL2"), "Could not open USER.SL2", false, 0},
      {Status::Fault(FaultKind::ConfigMissing, 0, "CONFIG.SL2"), "Could Not Open CONFIG.SL2!",
       false, 0},
      {Status::Fault(FaultKind::VersionMismatch, 0, "CONFIG.SL2"),
       "Version mismatch -- Please run CONFIG program", true, 1},
      {Status::Ok(), "OK", false, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.status.ToString(), c.line);
    EXPECT_EQ(c.status.IsFatal(), c.fatal) << c.line;
    EXPECT_EQ(c.status.ExitCode(), c.exitCode) << c.line;
  }
  // Only the four transfer and lock kinds have a word of their own.
  EXPECT_STREQ(FaultKindWord(FaultKind::Lock), "LOCK");
  EXPECT_STREQ(FaultKindWord(FaultKind::Damage), "");
}

TEST(StatusTest, ComparisonOutsideTheContractGoesRight) {
  struct {
    uint8_t value;
    Comparison expected;
  } cases[] = {{0, Comparison::GoLeft},
               {1, Comparison::Found},
               {2, Comparison::GoRight},
               {3, Comparison::GoRight},
               {255, Comparison::GoRight}};
  for (const auto& c : cases) EXPECT_EQ(ToComparison(c.value), c.expected) << int(c.value);
}

TEST_F(ReportTest, FailedReadReturnsZeroedAndNothingIsWrittenUntilCleared) {
  OpenTree(KeyedTree({"M"}));
  env_.failRead = [](const Call&) -> uint16_t { return 6; };
  std::vector<uint8_t> buffer(100, 0xEE);
  EXPECT_FALSE(ReadAt(file_.file, buffer.data(), 268, 100).IsOk());
  EXPECT_EQ(buffer, std::vector<uint8_t>(100, 0));
  ASSERT_EQ(reporter_.Reports().size(), 1u);
  EXPECT_EQ(reporter_.Reports()[0].Kind(), FaultKind::Read);
  EXPECT_EQ(reporter_.Reports()[0].Code(), 6);
  EXPECT_EQ(reporter_.Reports()[0].File(), Path());
  EXPECT_EQ(out_.str(), "READ Error 6 on file " + Path() + "\n");
  EXPECT_TRUE(datafile::Failed(testbbs::Engine()));
  EXPECT_EQ(Screen().find("READ"), std::string::npos);

  env_.failRead = nullptr;
  env_.Clear();
  const fixture::Bytes before = FileBytes();
  std::vector<uint8_t> record = KeyRecord(file_, "B");
  RecordNumber inserted = -1;
  EXPECT_EQ(TreeInsert(file_, record.data(), CompareKeys, 0, inserted), InsertOutcome::Failed);
  EXPECT_EQ(inserted, 0);
  EXPECT_TRUE(env_.Of('W').empty());
  EXPECT_EQ(FileBytes(), before);
  EXPECT_EQ(reporter_.Reports().size(), 1u);  // no cascade of reports

  datafile::ClearFailure(testbbs::Engine());
  EXPECT_EQ(TreeInsert(file_, record.data(), CompareKeys, 0, inserted), InsertOutcome::Inserted);
  EXPECT_NE(inserted, 0);
}

// A read failing in the middle of an insertion: the bracket ends (lock released,
// depth 0) and nothing reaches the file after the failed read.
TEST_F(ReportTest, InsertionUnwindsAfterAFailedRead) {
  OpenTree(KeyedTree({"M", "F"}));
  testbbs::Engine().MultinodeLocking = true;
  const int32_t recordOfF = 268 + 100;
  int reads = 0;
  // The search reads F once; the second read of F is the parent's re-read.
  env_.failRead = [&](const Call& c) -> uint16_t {
    return c.position == recordOfF && ++reads == 2 ? 6 : 0;
  };
  // No cache: every record read goes to the file.
  fixture::MemoryBudgetEnv budget(0, 0);
  std::vector<uint8_t> record = KeyRecord(file_, "B");
  RecordNumber inserted = -1;
  EXPECT_EQ(TreeInsert(file_, record.data(), CompareKeys, 0, inserted), InsertOutcome::Failed);
  EXPECT_EQ(inserted, 0);
  EXPECT_EQ(file_.updateDepth, 0);
  EXPECT_FALSE(env_.Of('U').empty());
  EXPECT_EQ(reads, 2);
  std::vector<Call> after = CallsAfter('R', recordOfF);
  for (const Call& c : after) EXPECT_NE(c.kind, 'W') << "write at " << c.position;
  ASSERT_EQ(reporter_.Reports().size(), 1u);
  EXPECT_EQ(reporter_.Reports()[0].Kind(), FaultKind::Read);
}

TEST_F(ReportTest, AskedForStatusIsReturnedInsteadOfReported) {
  OpenTree(KeyedTree({"M", "F", "T"}));
  // The full-screen reporter would end the process; a caller that asks for the
  // status gets it back instead.
  testbbs::SetReporter(nullptr);
  env_.failRead = [](const Call& c) -> uint16_t { return c.position >= 268 ? 5 : 0; };
  std::vector<uint8_t> key = KeyRecord(file_, "T");
  RecordNumber node = -1, parent = -1;
  Comparison result = Comparison::Found;
  Status status;
  {
    FailuresToCaller toCaller(testbbs::Engine());
    status = TreeSearch(file_, key.data(), CompareKeys, node, parent, result);
  }
  EXPECT_EQ(status.Kind(), FaultKind::Read);
  EXPECT_EQ(status.Code(), 5);
  EXPECT_EQ(status.File(), Path());
  EXPECT_EQ(node, 0);
  EXPECT_EQ(parent, 0);
  EXPECT_EQ(result, Comparison::GoLeft);
  EXPECT_FALSE(datafile::Failed(testbbs::Engine()));  // taken by the caller
  EXPECT_EQ(Screen().find("READ"), std::string::npos);

  // The checker reads the whole file from its first byte.
  env_.failRead = [](const Call&) -> uint16_t { return 5; };
  FileCheck report;
  {
    FailuresToCaller toCaller(testbbs::Engine());
    report = CheckTreeFile(file_, CompareKeys);
  }
  status = report.fault;
  EXPECT_FALSE(report.Clean());
  EXPECT_EQ(status.Kind(), FaultKind::Read);
  EXPECT_EQ(report.Texts().back(), "READ Error 5 on file " + Path());

  env_.failRead = nullptr;
  FailuresToCaller toCaller(testbbs::Engine());
  status = TreeSearch(file_, key.data(), CompareKeys, node, parent, result);
  EXPECT_TRUE(status.IsOk());
  EXPECT_EQ(result, Comparison::Found);
  report = CheckTreeFile(file_, CompareKeys);
  EXPECT_TRUE(report.Clean());
  EXPECT_TRUE(report.fault.IsOk());
}

TEST_F(ReportTest, PendingFailureIsGivenToTheNextStatusAndStays) {
  OpenTree(KeyedTree({"M"}));
  env_.failRead = [](const Call&) -> uint16_t { return 6; };
  uint8_t byte = 0;
  EXPECT_FALSE(ReadAt(file_.file, &byte, 0, 1).IsOk());
  env_.failRead = nullptr;
  Status status;
  {
    FailuresToCaller toCaller(testbbs::Engine());
    status = ReadAt(file_.file, &byte, 0, 1);
  }
  EXPECT_FALSE(status.IsOk());
  EXPECT_EQ(status.Code(), 6);
  EXPECT_TRUE(datafile::Failed(testbbs::Engine()));
  datafile::ClearFailure(testbbs::Engine());
  status = ReadAt(file_.file, &byte, 0, 1);
  EXPECT_TRUE(status.IsOk());
}

TEST_F(ReportTest, DamagedFileOpensNotAndNamesRecordOfABadLink) {
  WriteWithRecordSizeZero("BAD.DAT");
  DataFile bad;
  MarkDataFileClosed(testbbs::Engine(), bad);
  Status status;
  {
    FailuresToCaller toCaller(testbbs::Engine());
    status = OpenDataFile(testbbs::Engine(), bad, platform::Text("BAD.DAT"));
  }
  EXPECT_FALSE(status.IsOk());
  EXPECT_FALSE(bad.isOpen);
  EXPECT_EQ(status.Kind(), FaultKind::Damage);
  EXPECT_EQ(status.File(), "BAD.DAT");
  EXPECT_EQ(status.Detail(), "record size 0");
  {
    FailuresToCaller toCaller(testbbs::Engine());
    status = OpenDataFile(testbbs::Engine(), bad, platform::Text("NONE.DAT"));
  }
  EXPECT_FALSE(status.IsOk());
  EXPECT_EQ(status.Kind(), FaultKind::Open);
  EXPECT_EQ(status.Code(), platform::DosFileNotFound);

  fixture::TreeFile linked = KeyedTree({"M", "F"});
  fixture::PutU32(linked.Record(2), 1, 99);  // F's left link leaves the file
  OpenTree(linked);
  std::vector<uint8_t> key = KeyRecord(file_, "A");
  RecordNumber node = 0, parent = 0;
  Comparison result = Comparison::GoLeft;
  {
    FailuresToCaller toCaller(testbbs::Engine());
    status = TreeSearch(file_, key.data(), CompareKeys, node, parent, result);
  }
  EXPECT_EQ(status.Kind(), FaultKind::Damage);
  EXPECT_EQ(status.Record(), 2);
  EXPECT_TRUE(reporter_.Reports().empty());
}

// Counts at the ends of the signed range cannot move one further: damage, and
// nothing is written.
TEST_F(ReportTest, NodeCountThatWouldOverflowIsDamage) {
  struct {
    int32_t count;
    bool insert;
  } cases[] = {{std::numeric_limits<int32_t>::max(), true},
               {std::numeric_limits<int32_t>::min(), false}};
  for (const auto& c : cases) {
    CloseDataFile(file_);
    datafile::ClearFailure(testbbs::Engine());
    reporter_.Clear();
    fixture::TreeFile t = KeyedTree({"M", "F"});
    t.nodeCount = c.count;
    OpenTree(t);
    const fixture::Bytes before = FileBytes();
    std::vector<uint8_t> record = KeyRecord(file_, c.insert ? "B" : "F");
    if (c.insert) {
      RecordNumber inserted = -1;
      EXPECT_EQ(TreeInsert(file_, record.data(), CompareKeys, 0, inserted), InsertOutcome::Failed);
      EXPECT_EQ(inserted, 0);
    } else {
      EXPECT_EQ(TreeDelete(file_, record.data(), CompareKeys), DeleteOutcome::Failed);
    }
    ASSERT_EQ(reporter_.Reports().size(), 1u) << c.count;
    EXPECT_EQ(reporter_.Reports()[0].Kind(), FaultKind::Damage);
    EXPECT_NE(reporter_.Reports()[0].Detail().find(std::to_string(c.count)), std::string::npos);
    EXPECT_EQ(FileBytes(), before) << c.count;
    EXPECT_EQ(file_.updateDepth, 0);
  }
}

// Every operation of the engine on one data file, for the two ways a file can be
// out of reach: never opened (the alias file that did not open, the operation
// failing like a read of error 103) and a fatal condition still pending (the
// operation returns at once: no host call, no second report).
struct OperationCase {
  const char* name;
  // Runs the operation and returns what it says of itself.
  std::function<Status(DataFile&)> run;
  // What a closed file reports; none for the operations on an open handle only.
  std::optional<FaultKind> closedKind = FaultKind::Read;
};

std::vector<OperationCase> Operations() {
  static std::vector<uint8_t> buffer(kMaxRecordSize, 0);
  uint8_t* b = buffer.data();
  // A key record as large as any record, so that it serves a closed file too.
  auto key = [](const std::string& k) {
    DataFile sized;
    sized.recordSize = kMaxRecordSize;
    return KeyRecord(sized, k);
  };
  auto search = [key](DataFile& f) {
    std::vector<uint8_t> record = key("F");
    RecordNumber node = 0, parent = 0;
    Comparison result = Comparison::GoLeft;
    return TreeSearch(f, record.data(), CompareKeys, node, parent, result);
  };
  return {
      {"ReadAt", [b](DataFile& f) { return ReadAt(f.file, b, 0, 12); }},
      {"WriteAt", [b](DataFile& f) { return WriteAt(f.file, b, 0, 12); }, FaultKind::Write},
      {"ReadRecord", [b](DataFile& f) { return ReadRecord(f, 1, b); }},
      {"WriteRecord", [b](DataFile& f) { return WriteRecord(f, 1, b); }},
      {"ReadRecordPrefix", [b](DataFile& f) { return ReadRecordPrefix(f, b, 1); }},
      {"WriteRecordPrefix",
       [](DataFile& f) {
         return WriteRecordPrefix(f, {255, 0, 0, 0, 0, 0}, 1);
       }},
      {"RecordCount",
       [](DataFile& f) {
         int32_t count = -1;
         return RecordCount(f, count);
       }},
      {"ReadFileHeader", [](DataFile& f) { return ReadFileHeader(f, f.header); }},
      {"WriteFileHeader", [](DataFile& f) { return WriteFileHeader(f, f.header); }},
      {"BeginUpdate",
       [](DataFile& f) {
         Status begun = BeginUpdate(f, 15);
         return begun.IsOk() ? EndUpdate(f) : begun;
       }},
      {"ExtendFile", [](DataFile& f) { return ExtendFile(f, RecordsPerExtension); }},
      {"AllocateRecord",
       [](DataFile& f) {
         RecordNumber n = -1;
         Status status = AllocateRecord(f, n);
         if (!status.IsOk()) {
           EXPECT_EQ(n, 0);
         }
         return status;
       }},
      {"FreeRecord", [](DataFile& f) { return FreeRecord(f, 1); }},
      {"ReadTreeHeader",
       [](DataFile& f) {
         TreeHeader header;
         return ReadTreeHeader(f, header);
       }},
      {"TreeSearch", search},
      {"TreeInsert",
       [key](DataFile& f) {
         std::vector<uint8_t> record = key("B");
         RecordNumber inserted = -1;
         return TreeInsert(f, record.data(), CompareKeys, 0, inserted).status;
       }},
      {"TreeDelete",
       [key](DataFile& f) {
         std::vector<uint8_t> record = key("F");
         return TreeDelete(f, record.data(), CompareKeys).status;
       }},
      {"WalkInOrder",
       [](DataFile& f) {
         return WalkInOrder(f, 1, [](RecordNumber, const uint8_t*) { return true; }).status;
       }},
      {"CheckTreeFile", [](DataFile& f) { return CheckTreeFile(f, CompareKeys).fault; }},
      {"FileSizeOf",
       [](DataFile& f) {
         int32_t size = -1;
         return datafile::FileSizeOf(testbbs::Engine(), f.file.handle, size);
       },
       std::nullopt},
      {"ResyncFileSize", [](DataFile& f) { return ResyncFileSize(f.file); }, std::nullopt},
      {"OpenDataFile",
       [](DataFile&) {
         DataFile other;
         MarkDataFileClosed(testbbs::Engine(), other);
         Status status = OpenDataFile(testbbs::Engine(), other, platform::Text("TREE.DAT"));
         EXPECT_FALSE(status.IsOk());
         EXPECT_FALSE(other.isOpen);
         return status;
       },
       std::nullopt},
  };
}

class OperationTest : public ReportTest, public ::testing::WithParamInterface<OperationCase> {
 protected:
  // A tree of three records and a free one, so every operation has work to do.
  void OpenSample() {
    fixture::TreeFile t = KeyedTree({"M", "F", "T"});
    t.AddRecord();
    t.ChainFree({4});
    OpenTree(t);
  }
};

// The operations that take a DataFile (the others need an open handle).
std::vector<OperationCase> DataFileOperations() {
  std::vector<OperationCase> out;
  for (const OperationCase& c : Operations()) {
    if (c.closedKind) out.push_back(c);
  }
  return out;
}

using ClosedFileTest = OperationTest;

TEST_P(ClosedFileTest, FailsLikeAReadAndWritesNothing) {
  const OperationCase& c = GetParam();
  DataFile closed;
  MarkDataFileClosed(testbbs::Engine(), closed);
  closed.file.path = platform::Text("ALIAS.SL2");
  const Status returned = c.run(closed);
  EXPECT_EQ(returned.Kind(), *c.closedKind);
  EXPECT_EQ(returned.Code(), kFileNotOpen);
  EXPECT_EQ(returned.File(), "ALIAS.SL2");
  ASSERT_EQ(reporter_.Reports().size(), 1u);
  EXPECT_EQ(reporter_.Reports()[0].Kind(), *c.closedKind);
  EXPECT_EQ(reporter_.Reports()[0].Code(), kFileNotOpen);
  EXPECT_EQ(reporter_.Reports()[0].File(), "ALIAS.SL2");
  EXPECT_TRUE(datafile::Failed(testbbs::Engine()));
  EXPECT_TRUE(env_.calls.empty());
  EXPECT_EQ(closed.updateDepth, 0);
}

TEST_P(OperationTest, WithAFailurePendingReturnsAtOnce) {
  OpenSample();
  const fixture::Bytes before = FileBytes();
  Fail(testbbs::Engine(), Status::Fault(FaultKind::Read, 5, Path()));
  env_.Clear();
  int sizeQueries = 0;
  env_.failFileSize = [&](platform::Handle) -> uint16_t {
    ++sizeQueries;
    return 0;
  };
  const Status returned = GetParam().run(file_);
  EXPECT_EQ(returned.Kind(), FaultKind::Read);
  EXPECT_EQ(returned.Code(), 5);
  EXPECT_TRUE(env_.calls.empty());
  EXPECT_EQ(sizeQueries, 0);
  EXPECT_EQ(reporter_.Reports().size(), 1u);  // the pending one only
  EXPECT_EQ(testbbs::Engine().Failure.Code(), 5);
  EXPECT_EQ(file_.updateDepth, 0);
  EXPECT_EQ(FileBytes(), before);
}

// Each operation under each fault the host can inject: what it returns is the
// first condition it reported (the fatal one that stays pending, or the refused
// lock), and Ok when it reported none. A caller needs no other channel.
using FaultResultTest = OperationTest;

TEST_P(FaultResultTest, ReturnsTheConditionItReported) {
  struct Fault {
    const char* name;
    std::function<void(RecordingEnv&)> inject;
  } faults[] = {
      {"read", [](RecordingEnv& e) { e.failRead = [](const Call&) -> uint16_t { return 5; }; }},
      {"write", [](RecordingEnv& e) { e.failWrite = [](const Call&) -> uint16_t { return 29; }; }},
      {"lock", [](RecordingEnv& e) { e.failLock = [](const Call&) -> uint16_t { return 33; }; }},
      {"size",
       [](RecordingEnv& e) { e.failFileSize = [](platform::Handle) -> uint16_t { return 6; }; }},
  };
  for (const Fault& fault : faults) {
    OpenSample();
    testbbs::Engine().MultinodeLocking = true;
    reporter_.Clear();
    fault.inject(env_);
    const Status returned = GetParam().run(file_);
    env_.failRead = env_.failWrite = env_.failLock = nullptr;
    env_.failFileSize = nullptr;
    testbbs::Engine().MultinodeLocking = false;
    if (reporter_.Reports().empty()) {
      EXPECT_TRUE(returned.IsOk()) << fault.name << ": " << returned.ToString();
    } else {
      const Status& told = reporter_.Reports().front();
      EXPECT_EQ(returned.ToString(), told.ToString()) << fault.name;
      EXPECT_EQ(returned.Kind(), told.Kind()) << fault.name;
      EXPECT_EQ(returned.Code(), told.Code()) << fault.name;
      EXPECT_EQ(returned.File(), told.File()) << fault.name;
      // Every fault but a size query's (a bare I/O error) names the file.
      if (std::string(fault.name) != "size") {
        EXPECT_EQ(returned.File(), Path()) << fault.name;
      }
    }
    // A fatal condition stays pending until cleared, and is the one returned.
    if (datafile::Failed(testbbs::Engine())) {
      EXPECT_EQ(testbbs::Engine().Failure.ToString(), returned.ToString()) << fault.name;
    }
    datafile::ClearFailure(testbbs::Engine());
    CloseDataFile(file_);
  }
}

std::string OperationName(const ::testing::TestParamInfo<OperationCase>& info) {
  return info.param.name;
}
INSTANTIATE_TEST_SUITE_P(Engine, OperationTest, ::testing::ValuesIn(Operations()), OperationName);
INSTANTIATE_TEST_SUITE_P(Engine, ClosedFileTest, ::testing::ValuesIn(DataFileOperations()),
                         OperationName);
INSTANTIATE_TEST_SUITE_P(Engine, FaultResultTest, ::testing::ValuesIn(DataFileOperations()),
                         OperationName);

// On the full screen the damage line starts a line of its own and is followed
// by the exit report's advice for a corrupt file.
TEST_F(ReportDeathTest, DamageOnTheScreenStartsAFreshLineAndGetsTheAdvice) {
  WriteWithRecordSizeZero(Path());
  testbbs::SetReporter(nullptr);
  EXPECT_EXIT(
      {
        platform::WriteText("Tarnwick v1.10");
        static_cast<void>(OpenDataFile(testbbs::Engine(), file_, platform::Text(Path())));
      },
      ExitedWithCode(kExitDataFileFatal),
      "Tarnwick v1\\.10\nDamaged data file " + Path() +
          ": record size 0\nI/O Error Code = 100\nThis error usually indicates that a data "
          "file is corrupt");
}

}  // namespace
}  // namespace datafile::testing
