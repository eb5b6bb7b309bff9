// Searches and walks outside this process's update, beside another node's update
// (played by the Env: it answers the header-lock probe "held" a given number of
// times, and makes the node's remaining writes when it lets go). A passing state
// the node shows is waited out and searched again; only a fault still there with
// no update in progress is damage; a found record costs no lock test, a miss one.
#include <algorithm>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "datafile/walk.h"
#include "engine_test_support.h"
#include "support/bbs/test_installation.h"
#include "support/file_check.h"

namespace datafile::testing {
namespace {

// The other node: inside its update for the first heldProbes header probes; the
// probe after them finds it done, with finish() made first.
class NodeUpdateEnv : public RecordingEnv {
 public:
  static constexpr uint32_t kHeaderLockLength = 12;
  int heldProbes = 0;
  std::function<void()> finish;
  int headerProbes = 0;

  // The probe of the whole file at the start of a walk finds the header lock.
  bool lockedAtStart = false;

  uint16_t ForeignLockHeld(platform::Handle h, uint32_t o, uint32_t l, bool* held) override {
    if (o == 0 && l > kHeaderLockLength && lockedAtStart) {
      *held = true;
      return 0;
    }
    if (o != 0 || l != kHeaderLockLength) return RecordingEnv::ForeignLockHeld(h, o, l, held);
    *held = InsideUpdate();
    return 0;
  }
  // An attempt at the header lock meets the update as a probe does (without
  // counting as one), and is refused while it lasts.
  int refusedLocks = 0;
  uint16_t Lock(platform::Handle h, bool unlock, uint32_t o, uint32_t l) override {
    if (!unlock && o == 0 && l == kHeaderLockLength) {
      if (heldProbes > 0) {
        --heldProbes;
        ++refusedLocks;
        calls.push_back({'L', h, static_cast<int32_t>(o), l});
        return platform::DosLockViolation;
      }
      if (finish) {
        finish();
        finish = nullptr;
      }
    }
    return RecordingEnv::Lock(h, unlock, o, l);
  }

 private:
  bool InsideUpdate() {
    ++headerProbes;
    if (heldProbes > 0) {
      --heldProbes;
      return true;
    }
    if (finish) {
      finish();
      finish = nullptr;
    }
    return false;
  }
};

// M F T C H P W, linked as inserted: M(1) the root; F(2) and T(3) under it;
// C(4), H(5) under F; P(6), W(7) under T. Records of 100 bytes from offset 268.
const std::vector<std::string> kKeys = {"M", "F", "T", "C", "H", "P", "W"};
constexpr int32_t kLeft = 1, kRight = 5;

int32_t At(RecordNumber n, int32_t offset) {
  return 268 + (n - 1) * 100 + offset;
}

// A passing state of the node's update: bytes written over the healthy file,
// and the bytes its update ends with.
struct Passing {
  const char* name;
  std::vector<std::pair<int32_t, fixture::Bytes>> shown;
  std::string key;
  bool found;         // the true answer
  const char* fault;  // what the state is when nobody is inside an update
};

void PrintTo(const Passing& p, std::ostream* out) {
  *out << p.name;
}

fixture::Bytes Link(uint32_t n) {
  fixture::Bytes b(4);
  fixture::PutU32(b, 0, n);
  return b;
}

const Passing kPassing[] = {
    // A deletion's predecessor written before its old parent: H's right link
    // leads back to F.
    {"Cycle", {{At(5, kRight), Link(2)}}, "J", false, "tree search: the links run in a circle"},
    // A link to a record another node has not written yet.
    {"LinkOutside",
     {{At(3, kLeft), Link(178688)}},
     "P",
     true,
     "tree search: record 3 links to record 178688, outside the 7 records"},
    // F just freed: its free marker lies over its left link.
    {"FreedRecord", {{At(2, 0), {255, 0, 0, 0, 0, 0}}}, "C", true, nullptr},
    // P not yet linked under T: a miss of a key that is there.
    {"NotYetLinked", {{At(3, kLeft), Link(0)}}, "P", true, nullptr},
};

class ForeignUpdateBase : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    testbbs::SetHost(&node_);
    testbbs::Engine().MultinodeLocking = true;
    OpenTree(KeyedTree(kKeys));
    healthy_ = FileBytes();
  }
  void Show(const Passing& p) {
    for (const auto& [at, bytes] : p.shown) Poke(at, bytes);
  }
  void Heal(const Passing& p) {
    for (const auto& [at, bytes] : p.shown) {
      Poke(at, fixture::Bytes(healthy_.begin() + at, healthy_.begin() + at + bytes.size()));
    }
  }
  void Poke(int32_t at, const fixture::Bytes& bytes) {
    std::fstream f(dir_.File(Path()), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(at);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  }
  // The search's answer: found, and the status it left.
  bool Search(const std::string& key, Status* status) {
    datafile::FailuresToCaller toCaller(testbbs::Engine());
    std::vector<uint8_t> record = KeyRecord(file_, key);
    RecordNumber node = 0, parent = 0;
    uint8_t result = 0;
    *status = TreeSearch(file_, record.data(), CompareKeys, node, parent, result);
    return result == 1 && KeyOf(record.data()) == key;
  }

  NodeUpdateEnv node_;
  fixture::Bytes healthy_;
};

class ForeignUpdateTest : public ForeignUpdateBase,
                          public ::testing::WithParamInterface<Passing> {};

TEST_P(ForeignUpdateTest, SearchWaitsOutTheUpdateAndSearchesAgain) {
  const Passing& p = GetParam();
  Show(p);
  node_.heldProbes = 3;
  node_.finish = [this, &p] { Heal(p); };
  Status status;
  EXPECT_EQ(Search(p.key, &status), p.found);
  EXPECT_TRUE(status.IsOk()) << status.ToString();
  // Three held, the fourth finds the update done; a miss then tests once more.
  EXPECT_EQ(node_.headerProbes, p.found ? 4 : 5);
  EXPECT_EQ(Screen().find("LOCK Error"), std::string::npos) << Screen();
}

TEST_P(ForeignUpdateTest, WithNoUpdateInProgressTheStateStands) {
  const Passing& p = GetParam();
  Show(p);
  Status status;
  bool found = Search(p.key, &status);
  // A fault is searched into once more before it counts as damage.
  EXPECT_EQ(node_.headerProbes, p.fault != nullptr ? 2 : 1);
  if (p.fault != nullptr) {
    EXPECT_EQ(status.Kind(), FaultKind::Damage);
    EXPECT_NE(status.Detail().find(p.fault), std::string::npos) << status.Detail();
  } else if (std::string(p.name) == "NotYetLinked") {
    EXPECT_TRUE(status.IsOk());
    EXPECT_FALSE(found);  // the file as it stands has no P
  }
}

// The node ends its update between the search meeting the fault and the lock
// test: the fault is searched into once more, and is gone. (A miss or a freed
// record in that moment stands: testing again on every miss would double its cost.)
TEST_P(ForeignUpdateTest, FaultOfAnUpdateJustEndedIsNoDamage) {
  const Passing& p = GetParam();
  if (p.fault == nullptr) return;
  Show(p);
  node_.finish = [this, &p] { Heal(p); };
  Status status;
  EXPECT_EQ(Search(p.key, &status), p.found);
  EXPECT_TRUE(status.IsOk()) << status.ToString();
}

// The update was in progress when the search began and ended before the test
// after the doubtful answer: the search is made again once, and is right.
TEST_P(ForeignUpdateTest, UpdateInProgressAtTheStartIsSearchedPast) {
  const Passing& p = GetParam();
  Show(p);
  node_.lockedAtStart = true;
  node_.finish = [this, &p] {
    Heal(p);
    node_.lockedAtStart = false;
  };
  Status status;
  EXPECT_EQ(Search(p.key, &status), p.found);
  EXPECT_TRUE(status.IsOk()) << status.ToString();
}

TEST_P(ForeignUpdateTest, ListsWalkWaitsOutTheUpdateAndGoesOnAfterTheLastKey) {
  const Passing& p = GetParam();
  Show(p);
  node_.heldProbes = 2;
  node_.finish = [this, &p] { Heal(p); };
  std::vector<std::string> visited;
  WalkResult walked = WalkInOrder(
      file_, fixture::RootOf(file_),
      [&](RecordNumber, const uint8_t* record) {
        visited.push_back(KeyOf(record));
        return true;
      },
      CompareKeys);
  EXPECT_EQ(walked.stop, WalkStop::Done);
  // The passing state may hide records from the walk (NotYetLinked): that cannot
  // be told without a fault, so only the walks that meet one are held to all keys.
  std::vector<std::string> sorted = {"C", "F", "H", "M", "P", "T", "W"};
  if (std::string(p.name) != "NotYetLinked") {
    EXPECT_EQ(visited, sorted);
  }
  EXPECT_TRUE(std::is_sorted(visited.begin(), visited.end()));
}

// The update was in progress when the List began its walk and is over at the
// first doubtful step: the walk starts again once and visits the keys in order.
TEST_P(ForeignUpdateTest, ListsWalkPastAnUpdateInProgressAtItsStart) {
  const Passing& p = GetParam();
  Show(p);
  node_.lockedAtStart = true;
  node_.finish = [this, &p] {
    Heal(p);
    node_.lockedAtStart = false;
  };
  std::vector<std::string> visited;
  WalkResult walked = WalkInOrder(
      file_, fixture::RootOf(file_),
      [&](RecordNumber, const uint8_t* record) {
        visited.push_back(KeyOf(record));
        return true;
      },
      CompareKeys);
  EXPECT_EQ(walked.stop, WalkStop::Done);
  if (std::string(p.name) != "NotYetLinked") {
    EXPECT_EQ(visited, (std::vector<std::string>{"C", "F", "H", "M", "P", "T", "W"}));
  }
  EXPECT_TRUE(std::is_sorted(visited.begin(), visited.end()));
  EXPECT_EQ(Screen().find("LOCK Error"), std::string::npos) << Screen();
}

INSTANTIATE_TEST_SUITE_P(States, ForeignUpdateTest, ::testing::ValuesIn(kPassing),
                         [](const ::testing::TestParamInfo<Passing>& info) {
                           return info.param.name;
                         });

class ForeignUpdateCostTest : public ForeignUpdateBase {};

TEST_F(ForeignUpdateCostTest, FoundRecordCostsNoLockTestAndAMissOne) {
  node_.heldProbes = 1000;  // the other node stays inside its update throughout
  Status status;
  EXPECT_TRUE(Search("H", &status));
  EXPECT_EQ(node_.headerProbes, 0);
  node_.heldProbes = 0;
  EXPECT_FALSE(Search("Q", &status));
  EXPECT_EQ(node_.headerProbes, 1);
  EXPECT_TRUE(status.IsOk());
}

TEST_F(ForeignUpdateCostTest, UpdateThatOutlastsTheRetriesIsReportedAndTheMissStands) {
  node_.heldProbes = 1000;
  Status status;
  EXPECT_FALSE(Search("Q", &status));
  EXPECT_TRUE(status.IsOk());
  EXPECT_EQ(node_.headerProbes, 46);  // as many tests as a lock has attempts
  EXPECT_NE(Screen().find("LOCK Error 33 on file " + Path()), std::string::npos) << Screen();
}

// The other node stays inside its update past every lock attempt, its links
// half written: the walk reads none of them, makes the LOCK report and says it
// was refused, so a List cut short is never shown as the whole list.
TEST_F(ForeignUpdateCostTest, WalkBesideAnUpdateThatOutlastsTheLockAttemptsIsRefused) {
  Poke(At(5, kRight), Link(2));  // H's right link back to F
  node_.heldProbes = 1000;
  std::vector<std::string> visited;
  WalkResult walked = WalkInOrder(
      file_, fixture::RootOf(file_),
      [&](RecordNumber, const uint8_t* record) {
        visited.push_back(KeyOf(record));
        return true;
      },
      CompareKeys);
  EXPECT_EQ(walked.stop, WalkStop::Refused);
  EXPECT_EQ(node_.refusedLocks, 46);  // the attempts of one header lock
  EXPECT_EQ(node_.headerProbes, 0);
  EXPECT_NE(Screen().find("LOCK Error 33 on file " + Path()), std::string::npos) << Screen();
  EXPECT_TRUE(visited.empty());
}

TEST_F(ForeignUpdateCostTest, InsideOurOwnUpdateTheFirstAnswerHolds) {
  Poke(At(5, kRight), Link(2));
  ASSERT_TRUE(BeginUpdate(file_, 0).IsOk());
  Status status;
  Search("J", &status);
  static_cast<void>(EndUpdate(file_));
  EXPECT_EQ(node_.headerProbes, 0);
  EXPECT_EQ(status.Kind(), FaultKind::Damage);
  EXPECT_NE(status.Detail().find("the links run in a circle"), std::string::npos);
}

// Inside its own update no other node can be writing: the walk tests no lock
// and the circle it meets is damage at once.
TEST_F(ForeignUpdateCostTest, InsideOurOwnUpdateTheWalkTestsNoLock) {
  Poke(At(5, kRight), Link(2));
  ASSERT_TRUE(BeginUpdate(file_, 0).IsOk());
  node_.heldProbes = 1000;
  std::vector<std::string> visited;
  WalkResult walked = WalkInOrder(
      file_, fixture::RootOf(file_),
      [&](RecordNumber, const uint8_t* record) {
        visited.push_back(KeyOf(record));
        return true;
      },
      CompareKeys);
  static_cast<void>(EndUpdate(file_));
  EXPECT_EQ(walked.stop, WalkStop::Loop);
  EXPECT_EQ(node_.headerProbes, 0);
  EXPECT_EQ(Screen().find("LOCK Error"), std::string::npos) << Screen();
}

}  // namespace
}  // namespace datafile::testing
