// Every crash point of every engine update: each update runs in a child process
// that dies at its k-th write (before it, or after writing only a prefix of it),
// for every k, killed there. The file left behind must be a valid tree holding
// the old or the new keys, or show damage the check names; the header lock must
// have died with the child. The allocation repair then mends it: the file checks
// clean with no live record lost; no crash point leaves damage it must refuse.
// Tables of what each k produced and of what the repair did are printed at the
// end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <iomanip>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "datafile/check.h"
#include "datafile/engine_test_support.h"
#include "faults/crashing_env.h"
#include "support/bbs/test_installation.h"
#include "support/child_process.h"
#include "support/file_check.h"

namespace datafile::testing {
namespace {

using faults::CrashingEnv;
using faults::kKilled;
using faults::kTears;
using faults::Tear;
using faults::TearName;

// DeleteAndFree: the deletion and the freeing inside one outer bracket with a
// cache, as a caller that holds the lock across both runs them.
enum class Op { Insert, Delete, DeleteAndFree, Free };

// One kind of update on a small tree of keyed records.
struct Update {
  const char* name;
  std::vector<std::string> tree;  // linked in this order
  int freeRecords;                // appended after the tree records, on the free list
  Op op;
  std::string key;  // inserted or deleted; for Free, an unlinked record holding it
  // The record number of each key of tree (empty: 1, 2, ... in that order).
  // With 100-byte records a read brings the next 9 records into the cache too,
  // so numbers decide which records sit in the cache ahead of which.
  std::vector<int32_t> numbers = {};
};

// M's left subtree F(C(A), H(G, J(I))), right subtree T(R, W): every shape of
// deletion has a record in it.
const std::vector<std::string> kTree = {"M", "F", "T", "C", "H", "R", "W", "A", "G", "J", "I"};

const Update kUpdates[] = {
    {"insert, free record at hand", kTree, 2, Op::Insert, "B"},
    {"insert taking the last free record (grows)", kTree, 1, Op::Insert, "B"},
    {"insert, free list empty (grows)", kTree, 0, Op::Insert, "B"},
    {"insert into an empty tree (grows)", {}, 0, Op::Insert, "B"},
    {"delete and free a leaf", kTree, 2, Op::Delete, "W"},
    {"delete and free a node with one child", kTree, 2, Op::Delete, "C"},
    {"delete and free a node with two children, predecessor its left child", kTree, 2, Op::Delete,
     "T"},
    {"delete and free the root, predecessor deeper with a left subtree", kTree, 2, Op::Delete, "M"},
    {"delete and free the only record", {"M"}, 0, Op::Delete, "M"},
    {"delete and free the root in one bracket, predecessor deeper", kTree, 2, Op::DeleteAndFree,
     "M"},
    {"delete and free in one bracket, predecessor the left child", kTree, 2, Op::DeleteAndFree,
     "T"},
    {"free an unlinked record", kTree, 2, Op::Free, "Z"},
    // The predecessor G is read with the root, its parent-to-be's parent F later:
    // G (adopting H's right subtree) sits in the cache ahead of F.
    {"delete a node with two children below the root, predecessor its left child",
     kTree,
     2,
     Op::Delete,
     "H",
     {1, 11, 3, 4, 5, 6, 7, 8, 2, 9, 10}},
    // The predecessor J is read with the root, its parent H later: J (taking the
    // root's subtrees) sits in the cache ahead of H (giving up J).
    {"delete the root, predecessor deeper, read ahead of its parent",
     kTree,
     2,
     Op::Delete,
     "M",
     {1, 3, 4, 5, 11, 6, 7, 8, 9, 2, 10}},
};

fixture::TreeFile StartingFile(const Update& u) {
  fixture::TreeFile t;
  if (u.numbers.empty()) {
    t = KeyedTree(u.tree);
  } else {
    for (size_t i = 0; i < u.tree.size(); ++i) t.AddRecord();
    for (size_t i = 0; i < u.tree.size(); ++i) {
      fixture::PutText(t.Record(u.numbers[i]), kKeyOffset, u.tree[i], t.recordSize - kKeyOffset);
    }
    t.LinkTree(u.numbers, kKeyOffset);
  }
  std::vector<int32_t> free;
  for (int i = 0; i < u.freeRecords; ++i) free.push_back(t.AddRecord(0x5E));
  if (u.op == Op::Free) {
    int32_t n = t.AddRecord();
    fixture::PutText(t.Record(n), kKeyOffset, u.key, t.recordSize - kKeyOffset);
  }
  t.ChainFree(free);
  return t;
}

std::vector<std::string> KeysBefore(const Update& u) {
  std::vector<std::string> keys = u.tree;
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::vector<std::string> KeysAfter(const Update& u) {
  std::vector<std::string> keys = KeysBefore(u);
  if (u.op == Op::Insert) keys.push_back(u.key);
  if (u.op == Op::Delete || u.op == Op::DeleteAndFree) {
    keys.erase(std::find(keys.begin(), keys.end(), u.key));
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

// The update as a node of the BBS runs it, with multinode locking on; 0 when the
// engine did what was asked.
int RunUpdate(const Update& u, const std::string& path) {
  testbbs::Engine().MultinodeLocking = true;
  DataFile file;
  MarkDataFileClosed(testbbs::Engine(), file);
  if (!OpenDataFile(testbbs::Engine(), file, platform::Text(path)).IsOk()) return 10;
  std::vector<uint8_t> record = KeyRecord(file, u.key);
  if (u.op == Op::Insert) {
    RecordNumber inserted = -1;
    static_cast<void>(TreeInsert(file, record.data(), CompareKeys, 0, inserted));
    if (inserted <= 0) return 11;
  } else if (u.op == Op::Delete) {
    RecordNumber removed = 0;
    if (TreeDelete(file, record.data(), CompareKeys, &removed) != DeleteOutcome::Deleted) return 12;
    static_cast<void>(FreeRecord(file, removed));
  } else if (u.op == Op::DeleteAndFree) {
    if (!BeginUpdate(file, 15).IsOk()) return 13;
    RecordNumber removed = 0;
    if (TreeDelete(file, record.data(), CompareKeys, &removed) != DeleteOutcome::Deleted) return 12;
    static_cast<void>(FreeRecord(file, removed));
    static_cast<void>(EndUpdate(file));
  } else {
    int32_t last = 0;  // the unlinked record is the last one
    static_cast<void>(RecordCount(file, last));
    static_cast<void>(FreeRecord(file, last));
  }
  CloseDataFile(file);
  return 0;
}

// Results by kind (valid-old, valid-new or a fault kind) and k.
using Table = std::map<std::string, std::map<int, int>>;

void PrintTable(const Table& table, int maxK) {
  std::ostringstream out;
  out << "\nCrash points: results by kind (rows) and k (columns), over every update and tear\n";
  out << std::left << std::setw(18) << "kind";
  for (int k = 1; k <= maxK; ++k) out << std::right << std::setw(5) << k;
  out << std::setw(7) << "all"
      << "\n";
  for (const auto& [kind, byK] : table) {
    int all = 0;
    out << std::left << std::setw(18) << kind;
    for (int k = 1; k <= maxK; ++k) {
      auto it = byK.find(k);
      int n = it == byK.end() ? 0 : it->second;
      all += n;
      out << std::right << std::setw(5) << n;
    }
    out << std::setw(7) << all << "\n";
  }
  std::cout << out.str() << std::flush;
}

// Damaged results by kind: how many the repair mended, refused, or "mended" into
// a clean file that lacks live records.
using RepairTable = std::map<std::string, std::map<std::string, int>>;

void PrintRepairTable(const RepairTable& table) {
  std::ostringstream out;
  out << "\nAllocation repair of the damaged results, by kind\n";
  out << std::left << std::setw(18) << "kind" << std::right << std::setw(8) << "mended"
      << std::setw(9) << "refused" << std::setw(16) << "lost live ones"
      << "\n";
  for (const auto& row : table) {
    const std::string& kind = row.first;
    const auto& byOutcome = row.second;
    auto count = [&](const char* outcome) {
      auto it = byOutcome.find(outcome);
      return it == byOutcome.end() ? 0 : it->second;
    };
    out << std::left << std::setw(18) << kind << std::right << std::setw(8) << count("mended")
        << std::setw(9) << count("refused") << std::setw(16) << count("lost") << "\n";
  }
  std::cout << out.str() << std::flush;
}

bool BeyondAllocation(const fixture::FileCheck& check) {
  return std::any_of(check.kinds.begin(), check.kinds.end(), [](const std::string& kind) {
    return kind != "orphan" && kind != "node-count";
  });
}

class CrashPointTest : public EngineTest {
 protected:
  // Runs u in a child that stops at its stopAt-th write; the child's exit code.
  int RunChild(const Update& u, int stopAt, Tear tear, int* writes) {
    fixture::Pipe count;
    pid_t pid = fixture::Spawn([&]() -> int {
      CrashingEnv crashing(stopAt, tear);
      testbbs::SetHost(&crashing);
      int result = RunUpdate(u, Path());
      count.Send(static_cast<char>(crashing.Writes()));
      return result;
    });
    int code = fixture::WaitFor(pid);
    char c = 0;
    if (code == 0 && count.Receive(&c)) *writes = static_cast<unsigned char>(c);
    return code;
  }

  // Opens what the child left, makes sure its lock died with it, and classifies.
  fixture::FileCheck Inspect() {
    EXPECT_TRUE(OpenDataFile(testbbs::Engine(), file_, platform::Text(Path())).IsOk());
    EXPECT_EQ(env_.Lock(file_.file.handle, false, 0, 12), 0)
        << "the header lock outlived its holder";
    env_.Lock(file_.file.handle, true, 0, 12);
    fixture::FileCheck check = fixture::CheckFile(file_);
    CloseDataFile(file_);
    return check;
  }

  // Runs the allocation repair on what the crash left (left, judged as check)
  // and holds what it did against the check: "mended" when it wrote, "refused"
  // when it would not, "" when the file was clean, "lost" (and in lost the keys
  // left and the live ones missing) when what it wrote checks clean but lacks
  // records that were live.
  std::string RepairAndRecheck(const Update& u, const fixture::FileCheck& check,
                               const fixture::Bytes& left, std::string* lost) {
    EXPECT_TRUE(OpenDataFile(testbbs::Engine(), file_, platform::Text(Path())).IsOk());
    AllocationRepair repair = RepairAllocation(file_, fixture::CompareCheckedKeys,
                                               fixture::CheckedRecordSize(kKeyOffset));
    CloseDataFile(file_);
    EXPECT_EQ(repair.written, check.found.AllocationOnly()) << repair.refusal;
    if (!repair.written) {
      EXPECT_EQ(FileBytes(), left) << "the repair wrote, yet says it did not";
      if (check.Valid()) {
        EXPECT_EQ(repair.refusal, "");
        return "";
      }
      EXPECT_NE(repair.refusal.find("Restore the file from a backup"), std::string::npos)
          << repair.refusal;
      EXPECT_TRUE(BeyondAllocation(check))
          << "refused on allocation damage alone: " << ::testing::PrintToString(check.faults);
      return "refused";
    }
    // Every orphan is either freed or, still in use, linked back into the tree.
    std::vector<RecordNumber> judged = repair.freed;
    judged.insert(judged.end(), repair.relinked.begin(), repair.relinked.end());
    std::sort(judged.begin(), judged.end());
    EXPECT_EQ(judged, check.found.orphans);
    const fixture::FileCheck again = fixture::CheckFileAt(Path());
    EXPECT_TRUE(again.Valid()) << "still damaged after the repair: "
                               << ::testing::PrintToString(again.faults);
    const fixture::Bytes mended = FileBytes();
    EXPECT_TRUE(std::equal(mended.begin(), mended.begin() + 2, left.begin()));
    EXPECT_TRUE(std::equal(mended.begin() + 16, mended.begin() + 20, left.begin() + 16));
    const std::vector<std::string> before = KeysBefore(u), after = KeysAfter(u);
    if (again.keys == before || again.keys == after) return "mended";
    // A record unlinked but not yet freed is still in use: the repair links it
    // back, as if the deletion it belonged to had not happened.
    std::vector<std::string> unlinkedBack = before;
    unlinkedBack.push_back(u.key);
    std::sort(unlinkedBack.begin(), unlinkedBack.end());
    if (u.op == Op::Free && again.keys == unlinkedBack) return "mended";
    *lost = "keys after the repair " + ::testing::PrintToString(again.keys) + ", lost:";
    for (const std::string& key : before) {
      if ((u.op == Op::Delete || u.op == Op::DeleteAndFree) && key == u.key) continue;
      if (std::find(again.keys.begin(), again.keys.end(), key) == again.keys.end()) {
        *lost += " " + key;
      }
    }
    return "lost";
  }
};

TEST_F(CrashPointTest, EveryWriteOfEveryUpdateLeavesAValidOrReportedFile) {
  Table table;
  RepairTable repairs;
  int maxK = 0;
  for (const Update& u : kUpdates) {
    SCOPED_TRACE(u.name);
    const fixture::TreeFile start = StartingFile(u);
    const fixture::Bytes original = start.Lay();
    const std::vector<std::string> before = KeysBefore(u), after = KeysAfter(u);

    fixture::WriteFileBytes(dir_.File(Path()), original);
    int writes = 0;
    ASSERT_EQ(RunChild(u, 0, Tear::Before, &writes), 0);
    ASSERT_GT(writes, 0);
    fixture::FileCheck done = Inspect();
    ASSERT_TRUE(done.Valid()) << ::testing::PrintToString(done.faults);
    ASSERT_EQ(done.keys, after);
    maxK = std::max(maxK, writes);

    std::ostringstream line;
    line << u.name << ": " << writes << " writes";
    for (Tear tear : kTears) {
      line << "\n  " << TearName(tear) << ":";
      for (int k = 1; k <= writes; ++k) {
        SCOPED_TRACE("crash at write " + std::to_string(k) + ", " + TearName(tear));
        fixture::WriteFileBytes(dir_.File(Path()), original);
        int unused = 0;
        ASSERT_EQ(RunChild(u, k, tear, &unused), kKilled);
        const fixture::Bytes left = FileBytes();
        if (k == 1 && tear == Tear::Before) {
          EXPECT_EQ(left, original) << "the first write was stopped, yet the file changed";
        }
        fixture::FileCheck check = Inspect();
        // FreeRecord marks a record free before the header names it, and an
        // allocation moves the head only on to a record already marked.
        EXPECT_EQ(check.kinds.count("free-not-marked"), 0u) << "a free-list head without its mark";
        std::string kinds;
        if (check.Valid()) {
          // Nothing the checker misses: a file it passes is the old or the new
          // tree, with the bytes the engine does not interpret carried.
          bool old = check.keys == before, now = check.keys == after;
          EXPECT_TRUE(old || now) << "silent damage: keys " << ::testing::PrintToString(check.keys);
          EXPECT_TRUE(std::equal(left.begin(), left.begin() + 2, original.begin()));
          EXPECT_TRUE(std::equal(left.begin() + 16, left.begin() + 20, original.begin() + 16));
          // An update that keeps the key set (freeing) can only be valid when done.
          kinds = now ? "valid-new" : "valid-old";
          ++table[kinds][k];
        } else {
          ++table["(damaged)"][k];
          for (const std::string& kind : check.kinds) {
            ++table[kind][k];
            kinds += (kinds.empty() ? "" : "+") + kind;
          }
        }
        std::string lost;
        const std::string repaired = RepairAndRecheck(u, check, left, &lost);
        EXPECT_NE(repaired, "lost") << "the repair lost live records: " << lost;
        // Every update writes in an order whose every prefix the repair mends.
        EXPECT_NE(repaired, "refused") << ::testing::PrintToString(check.faults);
        if (!repaired.empty()) {
          ++repairs["(damaged)"][repaired];
          for (const std::string& kind : check.kinds) ++repairs[kind][repaired];
          kinds += ">" + repaired;
        }
        line << " " << k << "=" << kinds;
      }
    }
    std::cout << line.str() << "\n";
  }
  PrintTable(table, maxK);
  PrintRepairTable(repairs);
}

}  // namespace
}  // namespace datafile::testing
