// The structured file check over fixture trees with one kind of damage each: every
// kind is found with the records it involves and nothing else is reported; a
// damaged header is a finding, not the end of the program; RepairAllocation
// mends lost records and the node count and leaves every other damage untouched.
#include "datafile/check.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "datafile/engine_test_support.h"
#include "platform/env.h"
#include "platform/mem_env.h"
#include "platform/memory.h"
#include "support/bbs/test_installation.h"

namespace datafile::testing {
namespace {

using Kinds = std::vector<std::pair<FindingKind, std::vector<RecordNumber>>>;

// M is the root, F and T its children, B and H F's children: records 1 to 5.
fixture::TreeFile FiveKeys() {
  return KeyedTree({"M", "F", "T", "B", "H"});
}

Kinds KindsOf(const FileCheck& check) {
  Kinds kinds;
  for (const Finding& f : check.findings) kinds.push_back({f.kind, f.records});
  return kinds;
}

std::string Describe(const FileCheck& check) {
  std::string text;
  for (const Finding& f : check.findings) {
    text += std::string(FindingKindName(f.kind)) + ": " + f.text + "\n";
  }
  return text;
}

// Appends count records as a growing file appends them (free marks chained in
// ascending order) without the header ever publishing them: a node killed
// between the append and the header write.
void AppendUnpublished(fixture::TreeFile& t, int count) {
  for (int i = 0; i < count; ++i) {
    int32_t n = t.AddRecord();
    t.Record(n)[0] = kFreeStatus;
    fixture::PutU32(t.Record(n), 2, i + 1 < count ? static_cast<uint32_t>(n + 1) : 0);
  }
}

std::vector<RecordNumber> Range(RecordNumber first, RecordNumber last) {
  std::vector<RecordNumber> numbers;
  for (RecordNumber n = first; n <= last; ++n) numbers.push_back(n);
  return numbers;
}

struct DamageCase {
  const char* name;
  std::function<void(fixture::TreeFile&)> damage;
  Kinds expected;
  bool allocationOnly;
};

const std::vector<DamageCase>& DamageCases() {
  static const std::vector<DamageCase> cases = {
      {"sound", [](fixture::TreeFile&) {}, {}, false},
      {"one record on neither list",
       [](fixture::TreeFile& t) { t.AddRecord(); },
       {{FindingKind::Orphan, {6}}},
       true},
      {"32 appended records never published",
       [](fixture::TreeFile& t) { AppendUnpublished(t, 32); },
       {{FindingKind::Orphan, Range(6, 37)}},
       true},
      {"node count one too high",
       [](fixture::TreeFile& t) { t.nodeCount = 6; },
       {{FindingKind::NodeCount, {}}},
       true},
      {"lost record and stale count",
       [](fixture::TreeFile& t) {
         t.AddRecord();
         t.nodeCount = 6;
       },
       {{FindingKind::NodeCount, {}}, {FindingKind::Orphan, {6}}},
       true},
      {"tree record marked free",
       [](fixture::TreeFile& t) { t.Record(2)[0] = kFreeStatus; },
       {{FindingKind::TreeRecordFree, {2}}},
       false},
      {"key out of order",
       [](fixture::TreeFile& t) { fixture::PutText(t.Record(5), kKeyOffset, "Z", 20); },
       // As the text names them: record 1 does not sort after record 5.
       {{FindingKind::OutOfOrder, {1, 5}}},
       false},
      {"link back to the root",
       [](fixture::TreeFile& t) { fixture::PutU32(t.Record(4), 1, 1); },
       {{FindingKind::ReachedTwice, {4, 1}}},
       false},
      {"link past the file",
       [](fixture::TreeFile& t) { fixture::PutU32(t.Record(3), 5, 99); },
       {{FindingKind::LinkOutside, {3, 99}}},
       false},
      {"link to a negative record number",
       [](fixture::TreeFile& t) { fixture::PutU32(t.Record(3), 5, 0xFFFFFFFEu); },
       {{FindingKind::LinkOutside, {3, -2}}},
       false},
      {"root past the file",
       [](fixture::TreeFile& t) { t.root = 50; },
       {{FindingKind::LinkOutside, {50}},
        {FindingKind::NodeCount, {}},
        {FindingKind::Orphan, Range(1, 5)}},
       false},
      {"free record not marked",
       [](fixture::TreeFile& t) {
         t.ChainFree({t.AddRecord()});
         t.Record(6)[0] = 0;
       },
       {{FindingKind::FreeNotMarked, {6}}},
       false},
      {"free list in a cycle",
       [](fixture::TreeFile& t) {
         int32_t a = t.AddRecord(), b = t.AddRecord();
         t.ChainFree({a, b});
         fixture::PutU32(t.Record(b), 2, static_cast<uint32_t>(a));
       },
       {{FindingKind::FreeCycle, {7, 6}}},
       false},
      {"free list reaching the tree",
       [](fixture::TreeFile& t) { t.freeHead = 3; },
       {{FindingKind::FreeInTree, {3}}},
       false},
      {"free record linking into the tree",
       [](fixture::TreeFile& t) {
         t.ChainFree({t.AddRecord()});
         fixture::PutU32(t.Record(6), 2, 3);
       },
       // The free list reaches record 3 from record 6.
       {{FindingKind::FreeInTree, {3, 6}}},
       false},
      {"free link past the file",
       [](fixture::TreeFile& t) {
         t.ChainFree({t.AddRecord()});
         fixture::PutU32(t.Record(6), 2, 77);
       },
       {{FindingKind::LinkOutside, {6, 77}}},
       false},
  };
  return cases;
}

TEST(CheckTreeImageTest, EachDamageIsFoundWithItsRecords) {
  for (const DamageCase& c : DamageCases()) {
    SCOPED_TRACE(c.name);
    fixture::TreeFile t = FiveKeys();
    c.damage(t);
    FileCheck check = CheckTreeImage(t.Lay(), CompareKeys, kKeyOffset + 2);
    EXPECT_TRUE(check.readable);
    EXPECT_EQ(KindsOf(check), c.expected) << Describe(check);
    EXPECT_EQ(check.Clean(), c.expected.empty());
    EXPECT_EQ(check.AllocationOnly(), c.allocationOnly);
  }
}

// count keys that sort as their numbers do, in the order random shuffles them
// into: a tree of random shape.
std::vector<std::string> ShuffledKeys(int count, std::mt19937& random) {
  std::vector<std::string> keys;
  for (int i = 0; i < count; ++i) keys.push_back("K" + std::to_string(100000 + i));
  std::shuffle(keys.begin(), keys.end(), random);
  return keys;
}

// Judges bytes (a tree large enough to be walked in pieces) both ways and
// expects the walk in pieces to give what the walk one record at a time gives;
// returns the latter.
FileCheck ExpectPiecesJudgeAsOneWalk(const fixture::Bytes& bytes) {
  FileCheck one = CheckTreeImage(bytes, CompareKeys, kKeyOffset + 2, Order::Kept);
  const FileCheck pieces = CheckTreeImage(bytes, CompareKeys, kKeyOffset + 2, Order::NotKept);
  EXPECT_EQ(Describe(pieces), Describe(one));
  EXPECT_EQ(KindsOf(pieces), KindsOf(one));
  EXPECT_EQ(pieces.treeRecords, one.treeRecords);
  EXPECT_EQ(pieces.freeRecords, one.freeRecords);
  EXPECT_EQ(pieces.orphans, one.orphans);
  EXPECT_EQ(pieces.inTree, one.inTree);
  EXPECT_TRUE(pieces.inOrder.empty());
  return one;
}

// A large tree whose key order is not kept is first walked in pieces side by
// side (the subtrees under its top levels). On a sound tree and on each kind of
// damage the walk meets (inside a piece, in the top levels, or where two
// pieces meet), the check is the one the walk one record at a time gives.
TEST(CheckTreeImageTest, PiecesWalkedSideBySideJudgeAsOneWalk) {
  std::mt19937 random(11);
  const std::vector<std::string> keys = ShuffledKeys(40000, random);
  const fixture::TreeFile sound = KeyedTree(keys, 40);
  // Record n's depth in the tree, and the records in key order.
  const FileCheck reference = CheckTreeImage(sound.Lay(), CompareKeys, kKeyOffset + 2);
  ASSERT_TRUE(reference.Clean());
  std::vector<int> depth(keys.size() + 1, -1);
  std::vector<RecordNumber> level = {1};  // the first key inserted is the root
  for (int d = 0; !level.empty(); ++d) {
    std::vector<RecordNumber> next;
    for (RecordNumber n : level) {
      depth[static_cast<size_t>(n)] = d;
      fixture::TreeFile& t = const_cast<fixture::TreeFile&>(sound);
      for (RecordNumber c : {LeftLink(t.Record(n).data()), RightLink(t.Record(n).data())}) {
        if (c != 0) next.push_back(c);
      }
    }
    level = std::move(next);
  }
  // The first record in key order at a depth of at least atLeast (or exactly
  // 2, in the top levels), and the record after it in key order.
  auto at = [&](int from, bool top) {
    for (size_t k = 0; k + 1 < reference.inOrder.size(); ++k) {
      const int d = depth[static_cast<size_t>(reference.inOrder[k])];
      if (top ? d == from : d >= from) return k;
    }
    return size_t{0};
  };
  const size_t deep = at(9, false), high = at(2, true);
  auto leafOf = [&](fixture::TreeFile& t, RecordNumber n) {
    while (LeftLink(t.Record(n).data()) != 0) n = LeftLink(t.Record(n).data());
    return n;
  };
  struct Damage {
    const char* name;
    std::function<void(fixture::TreeFile&)> apply;
  };
  const RecordNumber d0 = reference.inOrder[deep], d1 = reference.inOrder[deep + 1];
  const RecordNumber h0 = reference.inOrder[high], h1 = reference.inOrder[high + 1];
  const RecordNumber far = reference.inOrder[reference.inOrder.size() - 3];
  const std::vector<Damage> damages = {
      {"sound", [](fixture::TreeFile&) {}},
      {"a link outside the file, deep",
       [&](fixture::TreeFile& t) { SetLeftLink(t.Record(leafOf(t, d0)).data(), 90000); }},
      {"a link back to the root, deep",
       [&](fixture::TreeFile& t) { SetLeftLink(t.Record(leafOf(t, d0)).data(), 1); }},
      {"a record reached from two pieces",
       [&](fixture::TreeFile& t) { SetLeftLink(t.Record(leafOf(t, d0)).data(), far); }},
      {"a tree record marked free, deep",
       [&](fixture::TreeFile& t) { t.Record(d0)[0] = kFreeStatus; }},
      {"a tree record marked free, in the top levels",
       [&](fixture::TreeFile& t) { t.Record(h0)[0] = kFreeStatus; }},
      {"neighbours out of order, deep",
       [&](fixture::TreeFile& t) {
         fixture::PutText(t.Record(d0), kKeyOffset, "K" + std::to_string(100000 + 39999) + "Z", 20);
         static_cast<void>(d1);
       }},
      {"neighbours out of order where pieces meet",
       [&](fixture::TreeFile& t) {
         fixture::PutText(t.Record(h1), kKeyOffset, "K0", 20);
         static_cast<void>(h0);
       }},
      {"the root out of order",
       [&](fixture::TreeFile& t) { fixture::PutText(t.Record(1), kKeyOffset, "A", 20); }},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    fixture::TreeFile t = sound;
    d.apply(t);
    const fixture::Bytes bytes = t.Lay();
    const FileCheck one = ExpectPiecesJudgeAsOneWalk(bytes);
    EXPECT_EQ(one.Clean(), std::string(d.name) == "sound") << Describe(one);
  }
}

// Random damage, one to three changes at once anywhere in a large tree (a link
// to any record, to none or outside the file; a free mark; a key moved out of
// order; a record added to the free list): the walk in pieces judges each
// damaged file as the walk one record at a time does.
TEST(CheckTreeImageTest, PiecesJudgeRandomDamageAsOneWalk) {
  std::mt19937 random(23);
  const std::vector<std::string> keys = ShuffledKeys(36000, random);
  const fixture::TreeFile sound = KeyedTree(keys, 40);
  const auto count = static_cast<uint32_t>(keys.size());
  auto any = [&](uint32_t from, uint32_t to) {
    return std::uniform_int_distribution<uint32_t>(from, to)(random);
  };
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    fixture::TreeFile t = sound;
    const int changes = static_cast<int>(any(1, 3));
    for (int c = 0; c < changes; ++c) {
      const auto n = static_cast<RecordNumber>(any(1, count));
      switch (any(0, 5)) {
        case 0:  // a left link to any record, none, or past the file
          SetLeftLink(t.Record(n).data(), static_cast<RecordNumber>(any(0, count + 5)));
          break;
        case 1:
          SetRightLink(t.Record(n).data(), static_cast<RecordNumber>(any(0, count + 5)));
          break;
        case 2:
          t.Record(n)[0] = kFreeStatus;
          break;
        case 3:  // a key that sorts somewhere else
          fixture::PutText(t.Record(n), kKeyOffset, "K" + std::to_string(any(100000, 136000)) + "X",
                           20);
          break;
        case 4:
          t.root = static_cast<RecordNumber>(any(1, count));
          break;
        default:
          t.freeHead = n;
          break;
      }
    }
    const fixture::Bytes bytes = t.Lay();
    static_cast<void>(ExpectPiecesJudgeAsOneWalk(bytes));
  }
}

// The names are words tarnwickctl prints and writes into its JSON report, which
// scripts match on: each kind keeps its own.
TEST(CheckTreeImageTest, EachFindingKindHasItsReportedName) {
  const std::vector<std::pair<FindingKind, std::string>> names = {
      {FindingKind::Unreadable, "unreadable"},
      {FindingKind::Geometry, "geometry"},
      {FindingKind::LinkOutside, "link-outside"},
      {FindingKind::ReachedTwice, "reached-twice"},
      {FindingKind::OutOfOrder, "out-of-order"},
      {FindingKind::TreeRecordFree, "tree-record-free"},
      {FindingKind::NodeCount, "node-count"},
      {FindingKind::FreeNotMarked, "free-not-marked"},
      {FindingKind::FreeCycle, "free-cycle"},
      {FindingKind::FreeInTree, "free-in-tree"},
      {FindingKind::Orphan, "orphan"},
  };
  for (const auto& [kind, name] : names) EXPECT_EQ(FindingKindName(kind), name);
}

TEST(CheckTreeImageTest, CountsAndOrderOfASoundFile) {
  fixture::TreeFile t = FiveKeys();
  t.ChainFree({t.AddRecord(), t.AddRecord()});
  FileCheck check = CheckTreeImage(t.Lay(), CompareKeys, kKeyOffset + 2);
  EXPECT_TRUE(check.Clean()) << Describe(check);
  EXPECT_EQ(check.recordCount, 7);
  EXPECT_EQ(check.treeRecords, 5);
  EXPECT_EQ(check.freeRecords, 2);
  EXPECT_EQ(check.orphanRecords, 0);
  EXPECT_EQ(check.inOrder, (std::vector<RecordNumber>{4, 2, 5, 1, 3}));  // B F H M T
}

TEST(CheckTreeImageTest, UnusableGeometryIsOneFindingAndNothingIsWalked) {
  struct Case {
    const char* name;
    std::function<void(fixture::Bytes&)> damage;
  };
  const std::vector<Case> cases = {
      {"record size 0", [](fixture::Bytes& b) { fixture::PutU16(b, 2, 0); }},
      {"record size past the buffers", [](fixture::Bytes& b) { fixture::PutU16(b, 2, 300); }},
      {"records shorter than their keys", [](fixture::Bytes& b) { fixture::PutU16(b, 2, 8); }},
      {"first record inside the headers", [](fixture::Bytes& b) { fixture::PutU32(b, 4, 12); }},
      {"first record past the end", [](fixture::Bytes& b) { fixture::PutU32(b, 4, 100000); }},
      {"shorter than the header", [](fixture::Bytes& b) { b.resize(5); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixture::Bytes image = FiveKeys().Lay();
    c.damage(image);
    FileCheck check = CheckTreeImage(image, CompareKeys, kKeyOffset + 2);
    EXPECT_FALSE(check.readable);
    ASSERT_EQ(check.findings.size(), 1u) << Describe(check);
    EXPECT_EQ(check.findings[0].kind, FindingKind::Geometry);
    EXPECT_EQ(check.treeRecords, 0);
  }
}

TEST(CheckTreeImageTest, AWreckedFileGivesABoundedReport) {
  fixture::TreeFile t = FiveKeys();
  // Every other record lost: one finding per run, more runs than are listed.
  for (int i = 0; i < 300; ++i) {
    t.AddRecord();
    t.ChainFree({t.AddRecord()});
  }
  FileCheck check = CheckTreeImage(t.Lay(), CompareKeys, kKeyOffset + 2);
  EXPECT_TRUE(check.findingsCut);
  EXPECT_FALSE(check.Clean());
  EXPECT_FALSE(check.AllocationOnly());
  EXPECT_EQ(check.orphanRecords, 300);
  EXPECT_LE(check.findings.size(), 200u);
}

class CheckFileTest : public EngineTest {};

std::vector<std::string> Lines(const FileCheck& check) {
  std::vector<std::string> lines;
  for (const Finding& f : check.findings) {
    std::string records;
    for (RecordNumber n : f.records) records += " " + std::to_string(n);
    lines.push_back(std::string(FindingKindName(f.kind)) + records + ": " + f.text);
  }
  return lines;
}

// The open file as it lies, the file by path and open files under their locks
// are judged by the same rules as the bytes themselves: the same findings, with
// the same records and texts, and the same counts.
TEST_F(CheckFileTest, EveryWayInJudgesAlike) {
  for (const DamageCase& c : DamageCases()) {
    SCOPED_TRACE(c.name);
    fixture::TreeFile t = FiveKeys();
    c.damage(t);
    const FileCheck expected = CheckTreeImage(t.Lay(), CompareKeys, kKeyOffset + 2);
    OpenTree(t);
    std::vector<FileCheck> locked;
    ASSERT_TRUE(CheckOpenTreeFiles({{&file_, CompareKeys, kKeyOffset + 2}}, locked));
    const std::vector<FileCheck> checks = {
        CheckTreeFile(file_, CompareKeys), locked.front(),
        CheckTreeFileAt(testbbs::Engine(), platform::Text(Path()), CompareKeys, kKeyOffset + 2)};
    CloseDataFile(file_);
    for (const FileCheck& check : checks) {
      EXPECT_EQ(Lines(check), Lines(expected));
      EXPECT_EQ(check.treeRecords, expected.treeRecords);
      EXPECT_EQ(check.freeRecords, expected.freeRecords);
      EXPECT_EQ(check.inOrder, expected.inOrder);
    }
  }
}

TEST_F(CheckFileTest, DamagedHeaderIsAFindingNotTheEnd) {
  struct Case {
    const char* name;
    std::function<void(fixture::Bytes&)> damage;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"record size 0", [](fixture::Bytes& b) { fixture::PutU16(b, 2, 0); }, "record size 0"},
      // Its header is never read: there is none to read.
      {"shorter than its header", [](fixture::Bytes& b) { b.resize(5); },
       "the file is 5 bytes, shorter than its 12-byte header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixture::Bytes image = FiveKeys().Lay();
    c.damage(image);
    fixture::WriteFileBytes(dir_.File(Path()), image);
    FileCheck check =
        CheckTreeFileAt(testbbs::Engine(), platform::Text(Path()), CompareKeys, kKeyOffset + 2);
    EXPECT_FALSE(check.readable);
    ASSERT_EQ(check.findings.size(), 1u);
    EXPECT_EQ(check.findings[0].kind, FindingKind::Geometry);
    EXPECT_EQ(check.findings[0].text, c.text);
  }
}

TEST_F(CheckFileTest, MissingFileIsUnreadable) {
  FileCheck check =
      CheckTreeFileAt(testbbs::Engine(), platform::Text("NONE.DAT"), CompareKeys, kKeyOffset + 2);
  EXPECT_FALSE(check.readable);
  ASSERT_EQ(check.findings.size(), 1u);
  EXPECT_EQ(check.findings[0].kind, FindingKind::Unreadable);
  EXPECT_NE(check.findings[0].text.find("DOS error 2"), std::string::npos);
}

TEST_F(CheckFileTest, FileIsCheckedWhileTheHeaderLockIsHeld) {
  fixture::TreeFile t = FiveKeys();
  t.AddRecord();
  t.Write(dir_.File(Path()));
  testbbs::Engine().MultinodeLocking = true;
  platform::ByteImage image;
  FileCheck check = CheckTreeFileAt(testbbs::Engine(), platform::Text(Path()), CompareKeys,
                                    kKeyOffset + 2, &image);
  EXPECT_EQ(KindsOf(check), (Kinds{{FindingKind::Orphan, {6}}}));
  EXPECT_EQ(fixture::Bytes(image.begin(), image.end()), FileBytes());
  // One lock and one unlock of the header range, and nothing written.
  EXPECT_EQ(env_.Of('L').size(), 1u);
  EXPECT_EQ(env_.Of('U').size(), 1u);
  EXPECT_EQ(env_.Of('W').size(), 0u);
}

// Two files are read as of one moment: both header locks are taken before the
// first byte of either image is read, and released after the last.
TEST_F(CheckFileTest, FilesAreReadWhileAllTheirLocksAreHeld) {
  FiveKeys().Write(dir_.File("A.DAT"));
  FiveKeys().Write(dir_.File("B.DAT"));
  testbbs::Engine().MultinodeLocking = true;
  env_.Clear();
  std::vector<FileCheck> checks = CheckTreeFilesAt(
      testbbs::Engine(),
      {{"A.DAT", CompareKeys, kKeyOffset + 2}, {"B.DAT", CompareKeys, kKeyOffset + 2}});
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_TRUE(checks[0].Clean() && checks[1].Clean());
  std::string order;
  for (const Call& c : env_.calls) {
    // Image reads start at offset 0 and ask for more than the header.
    if (c.kind == 'L' || c.kind == 'U' || (c.kind == 'R' && c.position == 0 && c.count > 12)) {
      order += c.kind;
    }
  }
  EXPECT_EQ(order, "LLRRUU");
}

// Open files (X-Ref's check before a run) are read only once every header lock
// is held: a lock refused on either file leaves nothing read, no check made and
// every lock already taken released again.
TEST_F(CheckFileTest, OpenFilesAreReadOnlyWhenEveryLockIsTaken) {
  struct Case {
    const char* name;
    int refused;  // the file whose header lock is refused: 0, 1, or -1 for none
    bool checked;
  };
  for (const Case& c : std::vector<Case>{{"all locks taken", -1, true},
                                         {"first lock refused", 0, false},
                                         {"second lock refused", 1, false}}) {
    SCOPED_TRACE(c.name);
    fixture::TreeFile second = FiveKeys();
    second.AddRecord();
    second.Write(dir_.File("B.DAT"));
    OpenTree(FiveKeys());
    DataFile other;
    MarkDataFileClosed(testbbs::Engine(), other);
    ASSERT_TRUE(OpenDataFile(testbbs::Engine(), other, platform::Text(Path("B.DAT"))).IsOk());
    const platform::Handle refused = c.refused == 0   ? file_.file.handle
                                     : c.refused == 1 ? other.file.handle
                                                      : -1;
    env_.failLock = [&](const Call& call) -> uint16_t {
      return call.kind == 'L' && call.handle == refused ? platform::DosLockViolation : 0;
    };
    std::vector<FileCheck> checks;
    bool taken = false;
    Returning([&] {
      taken = CheckOpenTreeFiles(
          {{&file_, CompareKeys, kKeyOffset + 2}, {&other, CompareKeys, kKeyOffset + 2}}, checks);
    });
    env_.failLock = nullptr;
    EXPECT_EQ(taken, c.checked);
    size_t imageReads = 0, locks = 0, unlocks = 0;
    for (const Call& call : env_.calls) {
      imageReads += call.kind == 'R' && call.position == 0 && call.count > 12;
      locks += call.kind == 'L' && call.handle != refused;
      unlocks += call.kind == 'U';
    }
    EXPECT_EQ(locks, unlocks) << "a header lock is left held";
    EXPECT_EQ(imageReads, c.checked ? 2u : 0u);
    if (c.checked) {
      ASSERT_EQ(checks.size(), 2u);
      EXPECT_TRUE(checks[0].Clean());
      EXPECT_EQ(KindsOf(checks[1]), (Kinds{{FindingKind::Orphan, {6}}}));
    } else {
      EXPECT_TRUE(checks.empty());
    }
    CloseDataFile(other);
    CloseDataFile(file_);
  }
}

// A header another node keeps locked past every retry is unreadable, not
// damaged (its zeros are never judged), and the other file is still checked;
// a header that cannot be read for another reason says so.
TEST_F(CheckFileTest, HeaderLockedPastItsRetriesIsUnreadableNotDamaged) {
  struct Case {
    uint16_t code;
    const char* text;
  };
  const std::vector<Case> cases = {
      {platform::DosLockViolation, "another process kept its header locked (DOS error 33)"},
      {platform::DosAccessDenied, "another process kept its header locked (DOS error 5)"},
      {platform::DosInvalidHandle, "its header cannot be read (DOS error 6)"},
  };
  FiveKeys().Write(dir_.File("A.DAT"));
  FiveKeys().Write(dir_.File("B.DAT"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    int headerReads = 0;
    // A.DAT's header is read twice (looked at, then opened); every later read of
    // a header, B.DAT's, fails with the case's code.
    env_.failRead = [&](const Call& call) -> uint16_t {
      return call.position == 0 && call.count == 12 && ++headerReads > 2 ? c.code : 0;
    };
    std::vector<FileCheck> checks;
    std::vector<Status> reports = Returning([&] {
      checks = CheckTreeFilesAt(testbbs::Engine(), {{"A.DAT", CompareKeys, kKeyOffset + 2},
                                                    {"B.DAT", CompareKeys, kKeyOffset + 2}});
    });
    ASSERT_EQ(checks.size(), 2u);
    EXPECT_TRUE(checks[0].Clean());
    EXPECT_FALSE(checks[1].readable);
    ASSERT_EQ(checks[1].findings.size(), 1u);
    EXPECT_EQ(checks[1].findings[0].kind, FindingKind::Unreadable);
    EXPECT_NE(checks[1].findings[0].text.find(c.text), std::string::npos)
        << checks[1].findings[0].text;
    ASSERT_EQ(reports.size(), 1u);  // the READ report, told once
    EXPECT_EQ(reports[0].Kind(), FaultKind::Read);
    EXPECT_FALSE(datafile::Failed(testbbs::Engine()));
  }
}

// A lock still refused after its retries: nothing is read, the locks taken are
// given back, and both files say why.
TEST_F(CheckFileTest, ARefusedLockLeavesBothFilesUnread) {
  FiveKeys().Write(dir_.File("A.DAT"));
  FiveKeys().Write(dir_.File("B.DAT"));
  testbbs::Engine().MultinodeLocking = true;
  int locks = 0;
  env_.failLock = [&](const Call& c) -> uint16_t {
    return c.kind == 'L' && locks++ > 0 ? platform::DosLockViolation : 0;
  };
  std::vector<FileCheck> checks = CheckTreeFilesAt(
      testbbs::Engine(),
      {{"A.DAT", CompareKeys, kKeyOffset + 2}, {"B.DAT", CompareKeys, kKeyOffset + 2}});
  for (const FileCheck& check : checks) {
    EXPECT_FALSE(check.readable);
    ASSERT_EQ(check.findings.size(), 1u);
    EXPECT_EQ(check.findings[0].kind, FindingKind::Unreadable);
  }
  EXPECT_EQ(env_.Of('U').size(), 1u);
  EXPECT_NE(Screen().find("LOCK Error 33 on file B.DAT"), std::string::npos) << Screen();
}

TEST_F(CheckFileTest, RepairPutsLostRecordsOnTheFreeListAndSetsTheCount) {
  fixture::TreeFile t = FiveKeys();
  t.ChainFree({t.AddRecord()});  // record 6, the head
  t.AddRecord(0x11);             // record 7, lost, marked free
  t.AddRecord(0x22);             // record 8, lost, a stale copy of a key the tree holds
  t.Record(7)[0] = kFreeStatus;
  t.Record(8)[0] = 0;
  fixture::PutText(t.Record(8), kKeyOffset, "H", 20);
  t.nodeCount = 9;
  OpenTree(t);
  const fixture::Bytes before = FileBytes();

  AllocationRepair repair = RepairAllocation(file_, CompareKeys, kKeyOffset + 2);
  EXPECT_TRUE(repair.written);
  EXPECT_TRUE(repair.refusal.empty());
  EXPECT_EQ(repair.freed, (std::vector<RecordNumber>{7, 8}));
  EXPECT_TRUE(repair.relinked.empty());
  EXPECT_TRUE(repair.nodeCountSet);
  EXPECT_EQ(repair.oldNodeCount, 9);
  EXPECT_EQ(repair.newNodeCount, 5);

  const fixture::Bytes after = FileBytes();
  auto at = [&](RecordNumber n) { return static_cast<size_t>(268 + (n - 1) * 100); };
  // As FreeRecord writes them: 255, byte 1 kept, the previous head as link.
  EXPECT_EQ(after[at(7)], kFreeStatus);
  EXPECT_EQ(after[at(7) + 1], before[at(7) + 1]);
  EXPECT_EQ(fixture::GetU32(after, at(7) + 2), 6u);
  EXPECT_EQ(after[at(8)], kFreeStatus);
  EXPECT_EQ(fixture::GetU32(after, at(8) + 2), 7u);
  EXPECT_EQ(fixture::GetU32(after, 8), 8u);   // free head
  EXPECT_EQ(fixture::GetU32(after, 20), 5u);  // node count
  // The bytes after the free marks are carried.
  for (RecordNumber n : {7, 8}) {
    EXPECT_TRUE(std::equal(after.begin() + at(n) + 6, after.begin() + at(n) + 100,
                           before.begin() + at(n) + 6));
  }
  EXPECT_TRUE(
      CheckTreeFileAt(testbbs::Engine(), platform::Text(Path()), CompareKeys, kKeyOffset + 2)
          .Clean());
  EXPECT_EQ(file_.updateDepth, 0);
}

// A record still in use that a stopped update cut off the tree (here with a link
// to another one cut off with it) is linked back where its key belongs, never
// freed: it may be a user's only copy.
TEST_F(CheckFileTest, RepairLinksLostLiveRecordsBackIntoTheTree) {
  fixture::TreeFile t = FiveKeys();
  const int32_t c = t.AddRecord(0x33);  // record 6: "C", links to record 7
  const int32_t z = t.AddRecord(0x44);  // record 7: "Z"
  for (int32_t n : {c, z}) t.Record(n)[0] = 0;
  fixture::PutText(t.Record(c), kKeyOffset, "C", 20);
  fixture::PutText(t.Record(z), kKeyOffset, "Z", 20);
  fixture::PutU32(t.Record(c), 5, static_cast<uint32_t>(z));
  OpenTree(t);

  AllocationRepair repair = RepairAllocation(file_, CompareKeys, kKeyOffset + 2);
  EXPECT_TRUE(repair.written);
  EXPECT_TRUE(repair.freed.empty());
  EXPECT_EQ(repair.relinked, (std::vector<RecordNumber>{6, 7}));
  FileCheck after =
      CheckTreeFileAt(testbbs::Engine(), platform::Text(Path()), CompareKeys, kKeyOffset + 2);
  EXPECT_TRUE(after.Clean());
  EXPECT_EQ(after.treeRecords, 7);
  std::vector<uint8_t> key = KeyRecord(file_, "C");
  RecordNumber node = 0, parent = 0;
  uint8_t result = 0;
  static_cast<void>(TreeSearch(file_, key.data(), CompareKeys, node, parent, result));
  EXPECT_EQ(result, 1);
  EXPECT_EQ(node, c);
  // Carried bytes stay as they were: only the links changed.
  EXPECT_EQ(key[50], 0x33);
}

TEST_F(CheckFileTest, RepairWritesNothingWhenOtherDamageIsPresent) {
  for (const DamageCase& c : DamageCases()) {
    if (c.allocationOnly || c.expected.empty()) continue;
    SCOPED_TRACE(c.name);
    fixture::TreeFile t = FiveKeys();
    c.damage(t);
    t.AddRecord();  // a lost record it would otherwise mend
    OpenTree(t);
    const fixture::Bytes before = FileBytes();
    AllocationRepair repair = RepairAllocation(file_, CompareKeys, kKeyOffset + 2);
    EXPECT_FALSE(repair.written);
    EXPECT_NE(repair.refusal.find("Restore the file from a backup"), std::string::npos);
    EXPECT_TRUE(repair.freed.empty());
    CloseDataFile(file_);
    EXPECT_EQ(FileBytes(), before);
  }
}

// A node killed while it grew the file after this handle was opened: the
// repair sees the records it appended (the handle re-syncs under the lock).
TEST_F(CheckFileTest, RepairSeesRecordsAppendedSinceTheFileWasOpened) {
  StaleSizeEnv stale;
  testbbs::SetHost(&stale);
  OpenTree(FiveKeys());
  fixture::TreeFile grown = FiveKeys();
  AppendUnpublished(grown, 32);
  grown.Write(dir_.File(Path()));
  AllocationRepair repair = RepairAllocation(file_, CompareKeys, kKeyOffset + 2);
  EXPECT_EQ(repair.freed, Range(6, 37));
  CloseDataFile(file_);
  testbbs::SetHost(&env_);
  EXPECT_TRUE(
      CheckTreeFileAt(testbbs::Engine(), platform::Text(Path()), CompareKeys, kKeyOffset + 2)
          .Clean());
}

// Another node keeps the header locked past every retry: nothing is judged and
// nothing written, and the refusal says why.
TEST_F(CheckFileTest, RepairRefusedItsLockWritesNothing) {
  fixture::TreeFile t = FiveKeys();
  t.AddRecord();  // a lost record it would otherwise mend
  OpenTree(t);
  const fixture::Bytes before = FileBytes();
  testbbs::Engine().MultinodeLocking = true;
  env_.failLock = [](const Call& c) -> uint16_t {
    return c.kind == 'L' ? platform::DosLockViolation : 0;
  };
  AllocationRepair repair = RepairAllocation(file_, CompareKeys, kKeyOffset + 2);
  EXPECT_FALSE(repair.written);
  EXPECT_NE(repair.refusal.find("lock could not be taken"), std::string::npos) << repair.refusal;
  EXPECT_EQ(KindsOf(repair.found), (Kinds{{FindingKind::Unreadable, {}}}));
  EXPECT_TRUE(repair.freed.empty());
  EXPECT_EQ(file_.updateDepth, 0);
  env_.failLock = nullptr;
  CloseDataFile(file_);
  EXPECT_EQ(FileBytes(), before);
}

// A mend whose write fails is not told as made: the repair's account holds only
// what reached the file, and the failure stays pending for the caller.
TEST_F(CheckFileTest, RepairWhoseWriteFailsClaimsNothing) {
  fixture::TreeFile t = FiveKeys();
  t.Record(t.AddRecord())[0] = kFreeStatus;  // record 6: lost, marked free
  OpenTree(t);
  const int32_t lost = 268 + 5 * 100;
  env_.failWrite = [&](const Call& c) -> uint16_t {
    return c.position == lost ? platform::DosAccessDenied : 0;
  };
  AllocationRepair repair;
  std::vector<Status> reports =
      Returning([&] { repair = RepairAllocation(file_, CompareKeys, kKeyOffset + 2); });
  env_.failWrite = nullptr;
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].Kind(), FaultKind::Write);
  EXPECT_FALSE(repair.written);
  EXPECT_TRUE(repair.freed.empty());
  EXPECT_FALSE(repair.nodeCountSet);
  EXPECT_EQ(file_.updateDepth, 0);
}

TEST_F(CheckFileTest, RepairOfASoundFileWritesNothing) {
  OpenTree(FiveKeys());
  const fixture::Bytes before = FileBytes();
  AllocationRepair repair = RepairAllocation(file_, CompareKeys, kKeyOffset + 2);
  EXPECT_FALSE(repair.written);
  EXPECT_TRUE(repair.refusal.empty());
  EXPECT_TRUE(repair.found.Clean());
  EXPECT_EQ(FileBytes(), before);
}

// A host whose positioned reads are counted and whose view of a file is its
// base's own; onView runs each time a view is handed out.
class ViewingEnv : public platform::EnvWrapper {
 public:
  using EnvWrapper::EnvWrapper;
  uint16_t PositionedRead(platform::Handle h, void* buffer, int32_t position, uint16_t count,
                          uint16_t* done, bool checkLocks) override {
    bytesRead += count;
    return Target()->PositionedRead(h, buffer, position, count, done, checkLocks);
  }
  platform::MappedView ViewMapping(platform::Handle h) override {
    platform::MappedView view = Target()->ViewMapping(h);
    if (onView) onView();
    return view;
  }
  int64_t bytesRead = 0;
  std::function<void()> onView;
};

// Under its header lock a file is judged where the host shows it, the read
// mapping of a real file or the bytes of a memory file, with no record copied,
// and the judgement is the one its bytes get.
TEST_F(CheckFileTest, InPlaceJudgementIsTheJudgementOfTheBytes) {
  for (const DamageCase& c : DamageCases()) {
    SCOPED_TRACE(c.name);
    fixture::TreeFile t = FiveKeys();
    c.damage(t);
    const fixture::Bytes bytes = t.Lay();
    const FileCheck expected = CheckTreeImage(bytes, CompareKeys, kKeyOffset + 2);
    fixture::WriteFileBytes(dir_.File(Path()), bytes);
    platform::MemEnv memory(platform::PosixEnv());
    ASSERT_TRUE(memory.PutFile(Path(), {bytes.begin(), bytes.end()}));
    for (platform::Env* base : {platform::PosixEnv(), static_cast<platform::Env*>(&memory)}) {
      ViewingEnv host(base);
      testbbs::SetHost(&host);
      ASSERT_TRUE(OpenDataFile(testbbs::Engine(), file_, platform::Text(Path())).IsOk());
      const int64_t opened = host.bytesRead;
      std::vector<FileCheck> checks;
      ASSERT_TRUE(CheckOpenTreeFiles({{&file_, CompareKeys, kKeyOffset + 2}}, checks));
      EXPECT_LT(host.bytesRead - opened, t.recordSize) << "no record is copied";
      CloseDataFile(file_);
      testbbs::SetHost(&env_);
      EXPECT_EQ(Lines(checks[0]), Lines(expected));
      EXPECT_EQ(checks[0].treeRecords, expected.treeRecords);
      EXPECT_EQ(checks[0].freeRecords, expected.freeRecords);
      EXPECT_EQ(checks[0].inOrder, expected.inOrder);
    }
  }
}

// Another process cuts the file to one page while it is judged in place: the
// pages past the new end are never read out of bounds (the mapping's guard
// gives zeros), and what was judged is thrown away as a read that failed.
TEST_F(CheckFileTest, FileCutUnderItsViewIsAFailedReadNotAJudgementOfZeros) {
  fixture::TreeFile t = FiveKeys();
  std::vector<int32_t> spare;
  for (int i = 0; i < 200; ++i) spare.push_back(t.AddRecord());
  t.ChainFree(spare);  // about 20 KB: several pages, every one judged
  const std::string path = dir_.File(Path());
  fixture::WriteFileBytes(path, t.Lay());
  ViewingEnv host(platform::PosixEnv());
  bool cut = false;
  host.onView = [&] {
    if (cut) return;
    cut = true;
    const pid_t child = ::fork();
    if (child == 0) _exit(::truncate(path.c_str(), 4096) == 0 ? 0 : 1);
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  };
  StreamReporter reporter;
  testbbs::SetReporter(&reporter);
  testbbs::SetHost(&host);
  ASSERT_TRUE(OpenDataFile(testbbs::Engine(), file_, platform::Text(Path())).IsOk());
  std::vector<FileCheck> checks;
  ASSERT_TRUE(CheckOpenTreeFiles({{&file_, CompareKeys, kKeyOffset + 2}}, checks));
  EXPECT_TRUE(cut);
  EXPECT_FALSE(checks[0].readable);
  ASSERT_EQ(checks[0].findings.size(), 1u);
  EXPECT_EQ(checks[0].findings[0].kind, FindingKind::Unreadable);
  EXPECT_EQ(checks[0].fault.Kind(), FaultKind::Read);
  const std::vector<Status> reports = reporter.Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].Kind(), FaultKind::Read);
  ClearFailure(testbbs::Engine());
  CloseDataFile(file_);
  testbbs::SetHost(&env_);
  testbbs::SetReporter(nullptr);
}

// The snapshot a look keeps is read in one bulk read of the host, on several
// threads. With the file whole, its image is the file's bytes. When another
// process cuts the file to one page just as the read starts, the short bulk
// read is thrown away, and the image, the judgement and the report are those
// of the same cut met by reads through the engine alone (a host without bulk
// reads).
TEST_F(CheckFileTest, SnapshotReadInBulkIsTheOneTransfersGive) {
  fixture::TreeFile t = FiveKeys();
  std::vector<int32_t> spare;
  for (int i = 0; i < 40000; ++i) spare.push_back(t.AddRecord());
  t.ChainFree(spare);  // several megabytes: the read goes in several pieces
  const fixture::Bytes whole = t.Lay();
  ASSERT_GT(whole.size(), size_t{3} << 20);
  const std::string path = dir_.File(Path());
  // Bulk reads sent to the real host, or refused; cut makes the first one
  // cut the file first.
  class BulkEnv : public ViewingEnv {
   public:
    BulkEnv(platform::Env* base, bool bulk, bool cut, const std::string& path)
        : ViewingEnv(base), bulk_(bulk), cut_(cut), path_(path) {}
    uint16_t BulkRead(platform::Handle h, void* b, int64_t p, int64_t c, int64_t* d) override {
      ++bulkReads;
      if (cut_ && bulkReads == 1) {
        EXPECT_EQ(::truncate(path_.c_str(), 4096), 0);
      }
      if (!bulk_) return ViewingEnv::BulkRead(h, b, p, c, d);
      const uint16_t code = Target()->BulkRead(h, b, p, c, d);
      shortRead = *d < c;
      return code;
    }
    int bulkReads = 0;
    bool shortRead = false;

   private:
    bool bulk_, cut_;
    std::string path_;
  };
  struct Outcome {
    platform::ByteImage image;
    std::string lines;
    std::vector<FaultKind> reports;
  };
  auto snapshot = [&](BulkEnv& host) {
    fixture::WriteFileBytes(path, whole);
    StreamReporter reporter;
    testbbs::SetReporter(&reporter);
    testbbs::SetHost(&host);
    Outcome outcome;
    EXPECT_TRUE(OpenDataFile(testbbs::Engine(), file_, platform::Text(Path())).IsOk());
    std::vector<FileCheck> checks;
    std::vector<platform::ByteImage> images;
    EXPECT_TRUE(CheckOpenTreeFiles({{&file_, CompareKeys, kKeyOffset + 2}}, checks, &images));
    if (!images.empty()) outcome.image = std::move(images[0]);
    if (!checks.empty()) outcome.lines = Describe(checks[0]);
    for (const Status& r : reporter.Reports()) outcome.reports.push_back(r.Kind());
    ClearFailure(testbbs::Engine());
    CloseDataFile(file_);
    testbbs::SetHost(&env_);
    testbbs::SetReporter(nullptr);
    return outcome;
  };
  for (bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "cut as the read starts" : "whole");
    BulkEnv bulk(platform::PosixEnv(), true, cut, path);
    BulkEnv transfers(platform::PosixEnv(), false, cut, path);
    const Outcome inBulk = snapshot(bulk);
    const Outcome inTransfers = snapshot(transfers);
    EXPECT_EQ(bulk.bulkReads, 1);
    EXPECT_EQ(bulk.shortRead, cut);
    ASSERT_EQ(inBulk.image.size(), inTransfers.image.size());
    EXPECT_TRUE(std::equal(inBulk.image.begin(), inBulk.image.end(), inTransfers.image.begin()));
    EXPECT_EQ(inBulk.lines, inTransfers.lines);
    EXPECT_EQ(inBulk.reports, inTransfers.reports);
    EXPECT_EQ(inTransfers.reports.empty(), !cut) << "a cut is a read that failed";
    if (!cut) {
      EXPECT_TRUE(std::equal(whole.begin(), whole.end(), inBulk.image.begin()));
    }
  }
}

}  // namespace
}  // namespace datafile::testing
