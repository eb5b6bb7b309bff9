// The rebuild of a tree file damaged in shape: for every kind of damage the
// checker names, the rebuilt image checks clean, every record in use is in the
// balanced tree (a key held twice: the one the tree reached is kept, the other
// named and freed), every record marked free is on the free list, and no byte
// but links, free markers and the header fields changed. On a real file the
// backup is given the bytes as they were before any write, and a dry run or a
// refused backup writes nothing.
#include "datafile/rebuild.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "datafile/byte_order.h"
#include "datafile/check.h"
#include "datafile/engine_test_support.h"
#include "support/file_check.h"

namespace datafile::testing {
namespace {

// M's left subtree F(C(A), H(G, J(I))), right subtree T(R, W); records 1 to 11
// in that order, then two free records.
const std::vector<std::string> kTree = {"M", "F", "T", "C", "H", "R", "W", "A", "G", "J", "I"};
constexpr RecordNumber kM = 1, kT = 3, kC = 4, kH = 5, kW = 7, kA = 8, kG = 9, kI = 11;

fixture::TreeFile Start() {
  fixture::TreeFile t = KeyedTree(kTree);
  int32_t a = t.AddRecord(0x5E), b = t.AddRecord(0x5E);
  t.ChainFree({a, b});
  return t;
}

void SetRight(fixture::TreeFile& t, RecordNumber n, RecordNumber to) {
  SetRightLink(t.Record(n).data(), to);
}

// A record in use holding key, on neither list.
RecordNumber AddLost(fixture::TreeFile& t, const std::string& key) {
  RecordNumber n = t.AddRecord();
  fixture::PutText(t.Record(n), kKeyOffset, key, t.recordSize - kKeyOffset);
  return n;
}

struct Damage {
  const char* name;
  const char* kind;  // a finding the check makes before the rebuild
  std::function<void(fixture::TreeFile&)> damage;
  std::vector<DroppedDuplicate> duplicates;
  std::vector<RecordNumber> freedFromTree;
};

const Damage kDamages[] = {
    {"link outside the file", "link-outside", [](auto& t) { SetRight(t, kW, 500); }, {}, {}},
    {"a record reached twice", "reached-twice", [](auto& t) { SetRight(t, kA, kH); }, {}, {}},
    {"a circle", "reached-twice", [](auto& t) { SetLeftLink(t.Record(kI).data(), kM); }, {}, {}},
    {"keys out of order",
     "out-of-order",
     [](auto& t) { fixture::PutText(t.Record(kC), kKeyOffset, "X", t.recordSize - kKeyOffset); },
     {},
     {}},
    {"a tree record marked free",
     "tree-record-free",
     [](auto& t) { t.Record(kG)[0] = kFreeStatus; },
     {},
     {kG}},
    {"a free list in a circle",
     "free-cycle",
     [](auto& t) { PutI32(t.Record(13).data() + 2, 12); },
     {},
     {}},
    {"a free list leading into the tree",
     "free-in-tree",
     [](auto& t) { PutI32(t.Record(13).data() + 2, kT); },
     {},
     {}},
    {"a free list through a record in use",
     "free-not-marked",
     [](auto& t) { t.freeHead = AddLost(t, "Z"); },
     {},
     {}},
    // The lost copy of H sorts with the H the tree reaches: that one is kept.
    {"a key held twice, one copy lost",
     "link-outside",
     [](auto& t) {
       AddLost(t, "H");
       SetRight(t, kW, 500);
     },
     {{14, kH}},
     {}},
    // Neither copy of Q is reached: the lower record number is kept.
    {"a key held twice, neither reached",
     "reached-twice",
     [](auto& t) {
       AddLost(t, "Q");
       AddLost(t, "Q");
       SetRight(t, kA, kH);
     },
     {{15, 14}},
     {}},
    {"nothing reached at all",
     "reached-twice",
     [](auto& t) {
       t.root = kI;
       SetLeftLink(t.Record(kI).data(), kI);
     },
     {},
     {}},
};

int Height(const std::vector<uint8_t>& image, const FileCheck& c, RecordNumber n) {
  if (n == 0) return 0;
  const uint8_t* r = image.data() + c.firstRecordOffset + (n - 1) * c.recordSize;
  return 1 + std::max(Height(image, c, LeftLink(r)), Height(image, c, RightLink(r)));
}

// May byte at of the image be changed by a rebuild?
bool Rebuildable(size_t at, const FileCheck& c) {
  if (at < 24) return (at >= 8 && at < 16) || at >= 20;
  size_t inRecord = (at - c.firstRecordOffset) % c.recordSize;
  return inRecord <= 8;
}

class RebuildTest : public EngineTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(RebuildTest, RebuildsAFileThatChecksCleanKeepingEveryRecordInUse) {
  const Damage& d = GetParam();
  fixture::TreeFile t = Start();
  d.damage(t);
  const std::vector<uint8_t> image = t.Lay();
  const uint16_t minimum = fixture::CheckedRecordSize(kKeyOffset);
  const FileCheck before = CheckTreeImage(image, fixture::CompareCheckedKeys, minimum);
  ASSERT_TRUE(std::any_of(before.findings.begin(), before.findings.end(), [&](const Finding& f) {
    return std::string(FindingKindName(f.kind)) == d.kind;
  })) << "the fixture lacks its damage";

  const RebuildPlan plan = PlanRebuild(image, fixture::CompareCheckedKeys, minimum);
  ASSERT_TRUE(plan.possible) << plan.refusal;
  std::vector<uint8_t> rebuilt = image;
  ApplyRebuild(plan, rebuilt);
  const FileCheck after = CheckTreeImage(rebuilt, fixture::CompareCheckedKeys, minimum);
  ASSERT_TRUE(after.Clean()) << after.findings.front().text;

  EXPECT_EQ(plan.duplicates.size(), d.duplicates.size());
  for (size_t i = 0; i < plan.duplicates.size() && i < d.duplicates.size(); ++i) {
    EXPECT_EQ(plan.duplicates[i].dropped, d.duplicates[i].dropped);
    EXPECT_EQ(plan.duplicates[i].kept, d.duplicates[i].kept);
  }
  EXPECT_EQ(plan.freedFromTree, d.freedFromTree);
  // Every record in use before is in the tree, but for the dropped duplicates.
  std::set<RecordNumber> inTree(after.inOrder.begin(), after.inOrder.end());
  for (RecordNumber n = 1; n <= before.recordCount; ++n) {
    const bool inUse = t.Record(n)[0] != kFreeStatus;
    const bool dropped = std::any_of(plan.duplicates.begin(), plan.duplicates.end(),
                                     [&](const DroppedDuplicate& x) { return x.dropped == n; });
    EXPECT_EQ(inTree.count(n) == 1, inUse && !dropped) << "record " << n;
  }
  for (size_t at = 0; at < image.size(); ++at) {
    if (image[at] != rebuilt[at]) {
      EXPECT_TRUE(Rebuildable(at, before)) << "byte " << at;
    }
  }
  // Balanced: no deeper than a complete tree of as many records.
  const int records = static_cast<int>(after.inOrder.size());
  EXPECT_LE(Height(rebuilt, after, after.root), static_cast<int>(std::log2(records)) + 1);
  // A second plan on the result has nothing left to write.
  EXPECT_TRUE(PlanRebuild(rebuilt, fixture::CompareCheckedKeys, minimum).writes.empty());
}

INSTANTIATE_TEST_SUITE_P(Damages, RebuildTest, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage>& info) {
                           std::string name;
                           for (const char* c = info.param.name; *c != 0; ++c) {
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           }
                           return name;
                         });

TEST(RebuildPlanTest, AHeaderWithoutGeometryIsRefused) {
  std::vector<uint8_t> image = Start().Lay();
  PutU16(image.data() + 2, 0);  // record size 0
  const RebuildPlan plan = PlanRebuild(image, fixture::CompareCheckedKeys, 9);
  EXPECT_FALSE(plan.possible);
  EXPECT_TRUE(plan.writes.empty());
  EXPECT_NE(plan.refusal.find("record size 0"), std::string::npos) << plan.refusal;
}

class RebuildFileTest : public EngineTest {
 protected:
  RebuildOutcome Rebuild(bool dryRun, bool backupTaken) {
    backups_.clear();
    return RebuildTreeFile(file_, fixture::CompareCheckedKeys,
                           fixture::CheckedRecordSize(kKeyOffset), dryRun,
                           [&](std::span<const uint8_t> image, std::string& message) {
                             backups_.push_back({image.begin(), image.end()});
                             message = "the backup folder cannot be created";
                             return backupTaken;
                           });
  }
  std::vector<std::vector<uint8_t>> backups_;
};

TEST_F(RebuildFileTest, TheBackupHoldsTheFileAsItWasBeforeAnyWrite) {
  fixture::TreeFile t = Start();
  SetRight(t, kA, kH);
  OpenTree(t);
  const fixture::Bytes damaged = FileBytes();
  testbbs::Engine().MultinodeLocking = true;
  const RebuildOutcome outcome = Rebuild(false, true);
  EXPECT_TRUE(outcome.needed);
  EXPECT_TRUE(outcome.written) << outcome.refusal;
  ASSERT_EQ(backups_.size(), 1u);
  EXPECT_EQ(backups_[0], damaged);
  EXPECT_TRUE(fixture::CheckFile(file_).found.Clean());
}

struct Untouched {
  const char* name;
  bool damaged, dryRun, backupTaken;
  size_t backups;
};

class RebuildWritesNothingTest : public RebuildFileTest,
                                 public ::testing::WithParamInterface<Untouched> {};

TEST_P(RebuildWritesNothingTest, AndSaysSo) {
  const Untouched& u = GetParam();
  fixture::TreeFile t = Start();
  if (u.damaged) SetRight(t, kA, kH);
  OpenTree(t);
  const fixture::Bytes before = FileBytes();
  const RebuildOutcome outcome = Rebuild(u.dryRun, u.backupTaken);
  EXPECT_EQ(outcome.needed, u.damaged);
  EXPECT_FALSE(outcome.written);
  EXPECT_EQ(backups_.size(), u.backups);
  EXPECT_EQ(FileBytes(), before);
  if (u.damaged && !u.dryRun) {
    EXPECT_NE(outcome.refusal.find("no backup could be taken"), std::string::npos);
  }
  if (u.damaged && u.dryRun) {
    EXPECT_FALSE(outcome.plan.writes.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RebuildWritesNothingTest,
                         ::testing::Values(Untouched{"Sound", false, false, true, 0},
                                           Untouched{"DryRun", true, true, true, 0},
                                           Untouched{"BackupRefused", true, false, false, 1}),
                         [](const ::testing::TestParamInfo<Untouched>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace datafile::testing
