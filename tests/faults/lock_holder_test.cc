// Real processes: a node dies while it holds a file's update lock, at a moment
// when three others are already retrying on the same file (two for the lock, one
// for a read of the locked header). They must go on within the engine's retry
// budget, on its own real-time waits, and leave exactly their work in the file;
// a watchdog kills everything and fails the test rather than let it hang.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "datafile/engine_test_support.h"
#include "support/bbs/test_installation.h"
#include "support/child_process.h"
#include "support/file_check.h"

namespace datafile::testing {
namespace {

using namespace std::chrono_literals;

// Far beyond the engine's budgets (about 23 s for a lock, 60 s for a transfer
// that keeps meeting one), so only a hang reaches it.
constexpr auto kWatchdog = 90s;
constexpr int kDied = 66;

// Says once on signal, at the first lock or transfer refused with a lock
// violation, that this process is now retrying.
class RetryingEnv : public platform::EnvWrapper {
 public:
  explicit RetryingEnv(fixture::Pipe& retrying)
      : EnvWrapper(platform::PosixEnv()), retrying_(retrying) {}
  uint16_t Lock(platform::Handle h, bool u, uint32_t o, uint32_t l) override {
    return Note(EnvWrapper::Lock(h, u, o, l));
  }
  uint16_t Read(platform::Handle h, void* b, uint16_t c, uint16_t* d) override {
    return Note(EnvWrapper::Read(h, b, c, d));
  }

 private:
  uint16_t Note(uint16_t code) {
    if (code == platform::DosLockViolation && !told_) {
      told_ = true;
      retrying_.Send();
    }
    return code;
  }
  fixture::Pipe& retrying_;
  bool told_ = false;
};

// Where the holder stops: just after its update lock was granted, or deep in its
// insertion, at its first write (records read and changed in its cache).
enum class HoldAt { LockGranted, FirstWrite };
// How it ends: SIGKILL from the parent, or _exit of its own on the parent's word;
// neither runs an exit step, so only the host can release the lock.
enum class Death { Killed, Exited };

class HoldingEnv : public platform::EnvWrapper {
 public:
  HoldingEnv(HoldAt at, fixture::Pipe& locked, fixture::Pipe& end)
      : EnvWrapper(platform::PosixEnv()), at_(at), locked_(locked), end_(end) {}
  uint16_t Lock(platform::Handle h, bool u, uint32_t o, uint32_t l) override {
    uint16_t code = EnvWrapper::Lock(h, u, o, l);
    if (code == 0 && !u && at_ == HoldAt::LockGranted) Hold();
    return code;
  }
  uint16_t Write(platform::Handle h, const void* b, uint16_t c, uint16_t* d) override {
    if (at_ == HoldAt::FirstWrite) Hold();
    return EnvWrapper::Write(h, b, c, d);
  }

 private:
  [[noreturn]] void Hold() {
    locked_.Send();
    end_.ReceiveWithin(kWatchdog);
    ::_exit(kDied);
  }
  HoldAt at_;
  fixture::Pipe& locked_;
  fixture::Pipe& end_;
};

struct Case {
  const char* name;
  HoldAt at;
  Death death;
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

const Case kCases[] = {
    {"KilledJustAfterTakingTheLock", HoldAt::LockGranted, Death::Killed},
    {"KilledInsideItsInsertion", HoldAt::FirstWrite, Death::Killed},
    {"ExitedJustAfterTakingTheLock", HoldAt::LockGranted, Death::Exited},
    {"ExitedInsideItsInsertion", HoldAt::FirstWrite, Death::Exited},
};

const std::vector<std::string> kTree = {"M", "F", "T", "C", "H", "R", "W"};

// Opens the file as a node of the BBS does, with multinode locking and the real
// clock for the waits between attempts.
bool OpenAsNode(DataFile& file, const std::string& path) {
  testbbs::Engine().MultinodeLocking = true;
  testbbs::Engine().WaitMethod = platform::WaitDosClock;
  MarkDataFileClosed(testbbs::Engine(), file);
  return OpenDataFile(testbbs::Engine(), file, platform::Text(path)).IsOk();
}

class LockHolderTest : public EngineTest, public ::testing::WithParamInterface<Case> {
 protected:
  // A worker that opens the file, reports its first refusal and runs body;
  // body's result is the worker's exit code.
  pid_t Worker(fixture::Pipe& retrying, const std::function<int(DataFile&)>& body) {
    return fixture::Spawn([&, body]() -> int {
      RetryingEnv env(retrying);
      testbbs::SetHost(&env);
      DataFile file;
      if (!OpenAsNode(file, Path())) return 10;
      int result = body(file);
      CloseDataFile(file);
      return result;
    });
  }
};

TEST_P(LockHolderTest, OthersGoOnWithinTheRetryBudget) {
  const Case& c = GetParam();
  fixture::TreeFile t = KeyedTree(kTree);
  t.ChainFree({t.AddRecord(), t.AddRecord()});
  t.Write(dir_.File(Path()));
  const fixture::Bytes original = t.Lay();

  fixture::Pipe locked, end, retrying;
  pid_t holder = fixture::Spawn([&]() -> int {
    HoldingEnv env(c.at, locked, end);
    testbbs::SetHost(&env);
    DataFile file;
    if (!OpenAsNode(file, Path())) return 10;
    std::vector<uint8_t> record = KeyRecord(file, "B");
    RecordNumber inserted = -1;
    static_cast<void>(TreeInsert(file, record.data(), CompareKeys, 0, inserted));
    return 11;  // never reached: the holder dies holding the lock
  });
  ASSERT_TRUE(locked.ReceiveWithin(kWatchdog)) << "the holder never took the lock";

  std::vector<pid_t> workers;
  workers.push_back(Worker(retrying, [](DataFile& file) -> int {
    std::vector<uint8_t> record = KeyRecord(file, "N");
    RecordNumber inserted = -1;
    static_cast<void>(TreeInsert(file, record.data(), CompareKeys, 0, inserted));
    return inserted > 0 ? 0 : 20;  // -1: the lock was refused to the end
  }));
  workers.push_back(Worker(retrying, [](DataFile& file) -> int {
    std::vector<uint8_t> record = KeyRecord(file, "W");
    RecordNumber removed = 0;
    if (TreeDelete(file, record.data(), CompareKeys, &removed) != DeleteOutcome::Deleted) return 30;
    static_cast<void>(FreeRecord(file, removed));
    return 0;
  }));
  workers.push_back(Worker(retrying, [&](DataFile& file) -> int {
    FileHeader header;
    static_cast<void>(ReadFileHeader(file, header));  // meets the held lock: a retried transfer
    return std::equal(header.bytes.begin(), header.bytes.begin() + 8, original.begin()) ? 0 : 40;
  }));
  for (size_t i = 0; i < workers.size(); ++i) {
    if (!retrying.ReceiveWithin(kWatchdog)) {
      fixture::WaitAllWithin(workers, 0s);
      fixture::WaitAllWithin({holder}, 0s);
      FAIL() << "a worker never met the held lock";
    }
  }

  if (c.death == Death::Killed) {
    ::kill(holder, SIGKILL);
    EXPECT_EQ(fixture::WaitFor(holder), fixture::kSignalled + SIGKILL);
  } else {
    end.Send();
    EXPECT_EQ(fixture::WaitFor(holder), kDied);
  }
  std::vector<int> codes = fixture::WaitAllWithin(workers, kWatchdog);
  EXPECT_EQ(codes, std::vector<int>({0, 0, 0})) << "-1: hung and killed by the watchdog";

  ASSERT_TRUE(OpenDataFile(testbbs::Engine(), file_, platform::Text(Path())).IsOk());
  EXPECT_EQ(env_.Lock(file_.file.handle, false, 0, 12), 0) << "the header lock outlived everyone";
  fixture::FileCheck check = fixture::CheckFile(file_);
  EXPECT_TRUE(check.Valid()) << ::testing::PrintToString(check.faults);
  EXPECT_EQ(check.keys, std::vector<std::string>({"C", "F", "H", "M", "N", "R", "T"}));
}

INSTANTIATE_TEST_SUITE_P(Holders, LockHolderTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace datafile::testing
