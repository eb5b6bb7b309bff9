// The fault-injecting Env: what it counts and how it answers (a table over a
// scratch file), and a sweep over a plain engine insertion that fails its Nth
// transfer, lock, unlock, size query or open with each DOS code, once or for good.
// Every run must end without a crash and with its exit steps run, its lock gone,
// no success claimed for what failed, and a file that is valid or reported.
#include "support/fault_env.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <iomanip>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "datafile/engine_test_support.h"
#include "support/bbs/test_installation.h"
#include "support/child_process.h"
#include "support/file_check.h"

namespace datafile::testing {
namespace {

using fixture::Fault;
using fixture::FaultEnv;
using fixture::FaultOp;
using fixture::kShortTransfer;

// A printer that takes everything, so printer faults can be told apart.
class PrinterStub : public platform::EnvWrapper {
 public:
  PrinterStub() : EnvWrapper(platform::PosixEnv()) {}
  uint16_t PrinterWrite(const void*, uint32_t) override { return 0; }
};

class FaultEnvTest : public EngineTest {};

TEST_F(FaultEnvTest, FailsTheNthCallOfTheChosenOperation) {
  struct Case {
    Fault fault;
    std::vector<uint16_t> codes;  // what each of four reads, then four writes, answer
    std::vector<uint16_t> done;   // bytes each reports done (of 8)
  };
  const uint16_t S = kShortTransfer;
  const Case cases[] = {
      {{FaultOp::Read, 2, 5, false}, {0, 5, 0, 0, 0, 0, 0, 0}, {8, 0, 8, 8, 8, 8, 8, 8}},
      {{FaultOp::Read, 2, 33, true}, {0, 33, 33, 33, 0, 0, 0, 0}, {8, 0, 0, 0, 8, 8, 8, 8}},
      {{FaultOp::Write, 1, 39, false}, {0, 0, 0, 0, 39, 0, 0, 0}, {8, 8, 8, 8, 0, 8, 8, 8}},
      {{FaultOp::Transfer, 6, 6, false}, {0, 0, 0, 0, 0, 6, 0, 0}, {8, 8, 8, 8, 8, 0, 8, 8}},
      {{FaultOp::Transfer, 4, S, true}, {0, 0, 0, 0, 0, 0, 0, 0}, {8, 8, 8, 4, 4, 4, 4, 4}},
      {{FaultOp::Lock, 1, 33, true}, {0, 0, 0, 0, 0, 0, 0, 0}, {8, 8, 8, 8, 8, 8, 8, 8}},
      {{FaultOp::Read, 0, 5, true}, {0, 0, 0, 0, 0, 0, 0, 0}, {8, 8, 8, 8, 8, 8, 8, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(fixture::FaultOpName(c.fault.op)) + " #" +
                 std::to_string(c.fault.nth) + " code " + std::to_string(c.fault.code));
    fixture::WriteFileBytes(dir_.File("SCRATCH"), fixture::Bytes(64, 0x11));
    FaultEnv env;
    env.Inject(c.fault);
    platform::Handle h = platform::kNoHandle;
    ASSERT_EQ(env.Open("SCRATCH", platform::Access::ReadWrite, &h), 0);
    uint8_t buffer[8] = {};
    for (int i = 0; i < 8; ++i) {
      uint16_t done = 99;
      ASSERT_EQ(env.Seek(h, i * 8), 0);
      uint16_t code = i < 4 ? env.Read(h, buffer, 8, &done) : env.Write(h, buffer, 8, &done);
      EXPECT_EQ(code, c.codes[i]) << "call " << i + 1;
      EXPECT_EQ(done, c.done[i]) << "call " << i + 1;
    }
    EXPECT_EQ(env.Calls(FaultOp::Read), 4);
    EXPECT_EQ(env.Calls(FaultOp::Write), 4);
    EXPECT_EQ(env.Calls(FaultOp::Transfer), 8);
    EXPECT_EQ(env.Calls(FaultOp::Open), 1);
    EXPECT_EQ(env.Close(h), 0);
  }
}

// The positioned calls move bytes too, so they count and fail as reads and
// writes do, in the one transfer order with the others.
TEST_F(FaultEnvTest, CountsPositionedCallsAsTransfers) {
  fixture::WriteFileBytes(dir_.File("SCRATCH"), fixture::Bytes(64, 0x11));
  FaultEnv env;
  env.Inject({FaultOp::Transfer, 3, kShortTransfer, false});
  platform::Handle h = platform::kNoHandle;
  ASSERT_EQ(env.Open("SCRATCH", platform::Access::ReadWrite, &h), 0);
  uint8_t buffer[8] = {};
  uint16_t done = 99;
  EXPECT_EQ(env.Read(h, buffer, 8, &done), 0);
  EXPECT_EQ(env.PositionedRead(h, buffer, 8, 8, &done, true), 0);
  EXPECT_EQ(done, 8);
  EXPECT_EQ(env.PositionedWrite(h, buffer, 16, 8, &done, true), 0);
  EXPECT_EQ(done, 4);
  EXPECT_EQ(env.Calls(FaultOp::Read), 2);
  EXPECT_EQ(env.Calls(FaultOp::Write), 1);
  EXPECT_EQ(env.Calls(FaultOp::Transfer), 3);
  env.Inject({FaultOp::Write, 1, platform::DosDiskFull, false});
  EXPECT_EQ(env.PositionedWrite(h, buffer, 0, 8, &done, true), platform::DosDiskFull);
  EXPECT_EQ(done, 0);
  EXPECT_EQ(env.Failed(), 1);
  EXPECT_EQ(env.Close(h), 0);
}

TEST_F(FaultEnvTest, FailsLocksSizeQueriesOpensAndThePrinter) {
  fixture::WriteFileBytes(dir_.File("SCRATCH"), fixture::Bytes(64, 0x11));
  PrinterStub printer;
  FaultEnv env(&printer);
  platform::Handle h = platform::kNoHandle;
  env.Inject({FaultOp::Open, 1, 2, false});
  EXPECT_EQ(env.Open("SCRATCH", platform::Access::ReadWrite, &h), 2);
  ASSERT_EQ(env.Open("SCRATCH", platform::Access::ReadWrite, &h), 0);
  env.Inject({FaultOp::Unlock, 1, 36, false});
  EXPECT_EQ(env.Lock(h, false, 0, 12), 0);
  EXPECT_EQ(env.Lock(h, true, 0, 12), 36);
  EXPECT_EQ(env.Lock(h, true, 0, 12), 0);
  EXPECT_EQ(env.Calls(FaultOp::Lock), 1);
  EXPECT_EQ(env.Calls(FaultOp::Unlock), 2);
  env.Inject({FaultOp::FileSize, 2, 6, false});
  int32_t size = 0;
  EXPECT_EQ(env.FileSize(h, &size), 0);
  EXPECT_EQ(size, 64);
  EXPECT_EQ(env.FileSize(h, &size), 6);
  env.Inject({FaultOp::PrinterWrite, 1, 5, true});
  EXPECT_EQ(env.PrinterWrite("x", 1), 5);
  EXPECT_EQ(env.PrinterWrite("x", 1), 5);
  EXPECT_EQ(env.Failed(), 2);
  env.Inject({FaultOp::Create, 1, 5, false});
  platform::Handle created = platform::kNoHandle;
  EXPECT_EQ(env.Create("OTHER", &created), 5);
  EXPECT_FALSE(fixture::FileExists(dir_.File("OTHER")));
  EXPECT_EQ(env.Close(h), 0);
}

// ---- The sweep over a plain engine run.

// Exit codes of the child besides the engine's own (2, or the error number of a
// fatal size query, which is a DOS code below 50).
constexpr int kOpenRefused = 53;
constexpr int kUpdateRefused = 54;
constexpr int kWrongAnswer = 55;

FaultEnv* gEnv = nullptr;
fixture::Pipe* gReport = nullptr;
DataFile gFile;

// The program's last step for its file: tell the parent how many calls failed,
// close the file (ending an update in progress, which writes back its cache and
// unlocks), and say that the close came through. A close whose write-back fails
// too ends the program from inside this step; the host then drops the lock.
void CloseAndReport() {
  gReport->Send(static_cast<char>(std::min(gEnv->Failed(), 127)));
  CloseDataFile(gFile);
  gReport->Send('c');
}

// Opens the tree and inserts one key, as a node with multinode locking does.
int InsertB() {
  testbbs::Engine().MultinodeLocking = true;
  MarkDataFileClosed(testbbs::Engine(), gFile);
  if (!OpenDataFile(testbbs::Engine(), gFile, platform::Text("TREE.DAT")).IsOk())
    return kOpenRefused;
  std::vector<uint8_t> record = KeyRecord(gFile, "B");
  RecordNumber inserted = 0;
  if (TreeInsert(gFile, record.data(), CompareKeys, 0, inserted) == InsertOutcome::LockRefused) {
    return kUpdateRefused;
  }
  return inserted > 0 ? 0 : kWrongAnswer;
}

const std::vector<std::string> kTree = {"M", "F", "T", "C", "H"};

class EngineFaultTest : public EngineTest {
 protected:
  fixture::TreeFile Start() const {
    fixture::TreeFile t = KeyedTree(kTree);
    t.ChainFree({t.AddRecord()});  // the insertion takes it and grows the file
    return t;
  }
  // Calls of op that a clean insertion makes.
  std::map<FaultOp, int64_t> CleanCalls() {
    Start().Write(dir_.File(Path()));
    FaultEnv clean;
    testbbs::SetHost(&clean);
    EXPECT_EQ(InsertB(), 0);
    CloseDataFile(gFile);
    testbbs::SetHost(&env_);
    testbbs::Engine().MultinodeLocking = false;
    std::map<FaultOp, int64_t> calls;
    for (FaultOp op :
         {FaultOp::Transfer, FaultOp::Lock, FaultOp::Unlock, FaultOp::FileSize, FaultOp::Open}) {
      calls[op] = clean.Calls(op);
    }
    return calls;
  }
};

TEST_F(EngineFaultTest, EveryFaultOfAnInsertionEndsCleanly) {
  const std::map<FaultOp, int64_t> calls = CleanCalls();
  const fixture::Bytes original = Start().Lay();
  std::vector<std::string> before = kTree, after = kTree;
  after.push_back("B");
  std::sort(before.begin(), before.end());
  std::sort(after.begin(), after.end());
  std::map<std::string, int> outcomes;
  std::ostringstream damaged;
  int runs = 0;
  for (const auto& [op, count] : calls) {
    for (uint16_t code : fixture::kFaultCodes) {
      if (!fixture::TakesCode(op, code)) continue;
      for (bool persist : {false, true}) {
        for (int64_t nth = 1; nth <= count; ++nth) {
          const Fault fault{op, nth, code, persist};
          std::string name = std::string(fixture::FaultOpName(op)) + " #" + std::to_string(nth) +
                             " " + fixture::FaultCodeName(code) + (persist ? " for good" : " once");
          SCOPED_TRACE(name);
          fixture::WriteFileBytes(dir_.File(Path()), original);
          fixture::Pipe report;
          pid_t pid = fixture::Spawn([&]() -> int {
            // The engine's messages and the last screen are not the test's output.
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            FaultEnv env;
            env.Inject(fault);
            testbbs::SetHost(&env);
            gEnv = &env;
            gReport = &report;
            platform::AddExitStep(CloseAndReport);
            platform::Halt(InsertB());
          });
          const int exit = fixture::WaitFor(pid);
          char failed = 0;
          ASSERT_TRUE(report.ReceiveWithin(std::chrono::seconds(0), &failed))
              << "the exit steps did not run; ended with " << exit;
          const bool closed = report.ReceiveWithin(std::chrono::seconds(0));
          ++runs;
          EXPECT_GT(failed, 0) << "the fault never hit";
          EXPECT_LT(exit, fixture::kSignalled) << "crashed";
          EXPECT_NE(exit, kWrongAnswer);

          ASSERT_TRUE(OpenDataFile(testbbs::Engine(), file_, platform::Text(Path())).IsOk());
          EXPECT_EQ(env_.Lock(file_.file.handle, false, 0, 12), 0) << "the lock outlived the run";
          env_.Lock(file_.file.handle, true, 0, 12);
          const bool unchanged = FileBytes() == original;
          fixture::FileCheck check = fixture::CheckFile(file_);
          CloseDataFile(file_);

          std::string outcome;
          if (exit == 0) {
            // Success claimed: the insertion must be complete.
            EXPECT_TRUE(check.Valid()) << ::testing::PrintToString(check.faults);
            EXPECT_EQ(check.keys, after);
            outcome = "rode out, complete";
          } else if (check.Valid() && check.keys != before && check.keys != after) {
            ADD_FAILURE() << "silent damage: " << ::testing::PrintToString(check.keys);
          } else {
            outcome = std::string(exit == kOpenRefused     ? "open refused"
                                  : exit == kUpdateRefused ? "update refused"
                                                           : "ended with " + std::to_string(exit));
            if (exit == kOpenRefused || exit == kUpdateRefused) {
              EXPECT_TRUE(unchanged) << "a refused run changed the file";
            }
            if (unchanged) {
              outcome += ", unchanged";
            } else if (check.Valid()) {
              outcome += check.keys == after ? ", complete" : ", old keys, free list changed";
            } else {
              std::string kinds;
              for (const std::string& k : check.kinds) kinds += (kinds.empty() ? "" : "+") + k;
              outcome += ", damaged: " + kinds;
              damaged << "  " << name << ": ended with " << exit << ", " << kinds << "\n";
            }
          }
          if (!closed) outcome += " (its close failed too)";
          ++outcomes[outcome];
        }
      }
    }
  }
  std::ostringstream table;
  table << "\nFaults injected into one insertion: " << runs << " runs\n";
  for (const auto& [outcome, n] : outcomes) table << std::setw(5) << n << "  " << outcome << "\n";
  table << "Runs that left damage:\n" << damaged.str();
  std::cout << table.str() << std::flush;
}

}  // namespace
}  // namespace datafile::testing
