// The sample-BBS writer: valid trees and free lists by the engine's tree
// checker, files byte for byte what the engine's own insertions make, every
// planted inconsistency found again by scanning the files, none with --clean,
// and the same bytes for the same seed.
#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <utility>

#include "bbs_test_env.h"
#include "datafile/check.h"
#include "datafile/file_header.h"
#include "datafile/tree.h"
#include "sample_bbs.h"
#include "support/bbs/test_installation.h"
#include "support/file_check.h"

namespace {

using bbstest::BbsTest;
using platform::Text;

struct Scan {
  sample::PlantedFaults faults;
  int usersInTree = 0;
  int aliasesInTree = 0;
};

class SampleTest : public BbsTest {
 protected:
  // Opens the written installation the way the program does and checks both trees.
  void OpenAndCheck(int expectedUsers, int expectedAliases) {
    ASSERT_TRUE(
        bbs::LoadConfiguration(testbbs::Installed(), bbs::LoadConfigFile | bbs::LoadNodeFile));
    EXPECT_EQ(testbbs::Installed().Config.Config.Version(), 200);
    EXPECT_EQ(testbbs::Installed().Config.Config.NodeCount(), 1);
    EXPECT_TRUE(testbbs::Installed().Config.Config.DataPath().Empty());
    ASSERT_TRUE(bbs::OpenUserFiles(testbbs::Installed()).IsOk());
    EXPECT_EQ(testbbs::Installed().Files.UserFile.recordSize, 240);
    EXPECT_EQ(testbbs::Installed().Files.AliasFile.recordSize, 100);
    EXPECT_EQ(testbbs::Installed().Files.UserFile.firstRecordOffset, 268);
    EXPECT_EQ(testbbs::Installed().Files.AliasFile.firstRecordOffset, 268);
    users_ = datafile::CheckTreeFile(testbbs::Installed().Files.UserFile, bbs::CompareUserNames);
    aliases_ =
        datafile::CheckTreeFile(testbbs::Installed().Files.AliasFile, bbs::CompareAliasNames);
    EXPECT_TRUE(users_.Clean()) << (users_.Texts().empty() ? "" : users_.Texts()[0]);
    EXPECT_TRUE(aliases_.Clean()) << (aliases_.Texts().empty() ? "" : aliases_.Texts()[0]);
    EXPECT_EQ(users_.treeRecords, expectedUsers);
    EXPECT_EQ(aliases_.treeRecords, expectedAliases);
  }

  // Classifies every record by the relations the cross-reference keeps.
  Scan ScanFaults() {
    Scan scan;
    std::map<std::string, std::string> userAlias;        // real name -> alias, users in the tree
    std::multimap<std::string, std::string> aliasOwner;  // owner -> alias, records in the tree
    std::set<std::string> aliasNames;
    for (bbs::RecordNumber n : users_.inOrder) {
      bbs::UserRecord u;
      static_cast<void>(bbs::ReadUser(testbbs::Installed(), n, u));
      userAlias[u.RealName().Str()] = u.AliasName().Str();
      if (u.Status() != 0) ++scan.faults.userStatusNotZero;
    }
    for (bbs::RecordNumber n : aliases_.inOrder) {
      bbs::AliasRecord a;
      static_cast<void>(bbs::ReadAlias(testbbs::Installed(), n, a));
      aliasOwner.insert({a.RealName().Str(), a.AliasName().Str()});
      aliasNames.insert(a.AliasName().Str());
      if (userAlias.count(a.AliasName().Str())) ++scan.faults.aliasRecordIsRealName;
      if (!userAlias.count(a.RealName().Str())) ++scan.faults.aliasOwnerMissing;
    }
    for (const auto& [real, alias] : userAlias) {
      if (alias.empty()) continue;
      if (!aliasNames.count(alias)) {
        if (userAlias.count(alias)) {
          ++scan.faults.aliasIsOtherRealName;
        } else {
          ++scan.faults.aliasWithoutRecord;
        }
      }
      auto [from, to] = aliasOwner.equal_range(real);
      for (auto it = from; it != to; ++it) {
        if (it->second != alias && !userAlias.count(it->second)) {
          ++scan.faults.userWithTwoAliasRecords;
        }
      }
    }
    scan.faults.freedUsers = CountReadableFreed(testbbs::Installed().Files.UserFile, users_);
    scan.faults.freedAliases = CountReadableFreed(testbbs::Installed().Files.AliasFile, aliases_);
    scan.usersInTree = users_.treeRecords;
    scan.aliasesInTree = aliases_.treeRecords;
    return scan;
  }

  // Free records whose names are still there (appended spares carry none).
  int CountReadableFreed(datafile::DataFile& file, const datafile::FileCheck& report) {
    int count = 0;
    for (bbs::RecordNumber n = 1; n <= report.recordCount; ++n) {
      bbs::UserRecord r;  // 256 bytes, enough for either file
      static_cast<void>(datafile::ReadRecord(file, n, r.Data()));
      if (r.Status() == datafile::kFreeStatus && !r.RealName().Empty()) ++count;
    }
    return count;
  }

  datafile::FileCheck users_, aliases_;
};

void ExpectFaults(const sample::PlantedFaults& got, const sample::PlantedFaults& want) {
  EXPECT_EQ(got.aliasWithoutRecord, want.aliasWithoutRecord);
  EXPECT_EQ(got.aliasIsOtherRealName, want.aliasIsOtherRealName);
  EXPECT_EQ(got.aliasRecordIsRealName, want.aliasRecordIsRealName);
  EXPECT_EQ(got.userWithTwoAliasRecords, want.userWithTwoAliasRecords);
  EXPECT_EQ(got.aliasOwnerMissing, want.aliasOwnerMissing);
  EXPECT_EQ(got.freedUsers, want.freedUsers);
  EXPECT_EQ(got.freedAliases, want.freedAliases);
  EXPECT_EQ(got.userStatusNotZero, want.userStatusNotZero);
}

TEST_F(SampleTest, PlantedFaultsAreThereAndTheTreesAreValid) {
  sample::SampleResult result;
  ASSERT_TRUE(sample::WriteSampleBbs(Dir(), 120, 80, 7, true, &result));
  EXPECT_EQ(result.users, 120);
  // 80 consistent; 2 that are real names; 2 users with 2 records each; 2 of users
  // whose status is not 0; 2 whose owner is missing.
  EXPECT_EQ(result.aliases, 80 + 2 + 2 * 2 + 2 + 2);
  sample::PlantedFaults two;
  two.aliasWithoutRecord = two.aliasIsOtherRealName = two.aliasRecordIsRealName = 2;
  two.userWithTwoAliasRecords = two.aliasOwnerMissing = two.freedUsers = 2;
  two.freedAliases = two.userStatusNotZero = 2;
  ExpectFaults(result.faults, two);

  OpenAndCheck(result.users, result.aliases);
  Scan scan = ScanFaults();
  ExpectFaults(scan.faults, two);
}

TEST_F(SampleTest, CleanSampleIsConsistent) {
  sample::SampleResult result;
  ASSERT_TRUE(sample::WriteSampleBbs(Dir(), 60, 45, 3, false, &result));
  EXPECT_EQ(result.users, 60);
  EXPECT_EQ(result.aliases, 45);
  OpenAndCheck(60, 45);
  ExpectFaults(ScanFaults().faults, sample::PlantedFaults{});
  // Plausible users: upper-case names and filled-in details.
  bbs::UserRecord u;
  static_cast<void>(bbs::ReadUser(testbbs::Installed(), users_.inOrder.front(), u));
  std::string name = u.RealName().Str();
  for (char c : name) EXPECT_FALSE(c >= 'a' && c <= 'z') << name;
  EXPECT_FALSE(u.Location().Empty());
  EXPECT_FALSE(u.PhoneNumber().Empty());
  EXPECT_GT(u.TotalCalls(), 0);
  EXPECT_GE(u.LastCallDate().Year, u.FirstCallDate().Year);
}

TEST_F(SampleTest, TreesAreNotDegenerate) {
  ASSERT_TRUE(sample::WriteSampleBbs(Dir(), 200, 150, 11, false));
  ASSERT_TRUE(bbs::OpenUserFiles(testbbs::Installed()).IsOk());
  // Inserted in random order, the root is not the first or last name.
  datafile::FileCheck report =
      datafile::CheckTreeFile(testbbs::Installed().Files.UserFile, bbs::CompareUserNames);
  ASSERT_EQ(report.inOrder.size(), 200u);
  EXPECT_NE(report.inOrder.front(), fixture::RootOf(testbbs::Installed().Files.UserFile));
  EXPECT_NE(report.inOrder.back(), fixture::RootOf(testbbs::Installed().Files.UserFile));
}

// The writer lays the trees out in memory. Record n went in n-th, so inserting
// the records through the engine in the order of their numbers, into an empty
// file of the same geometry, must give the very same bytes: links, headers and
// the free records after them (the counts cross the 32-record extensions).
TEST_F(SampleTest, FilesAreWhatTheEngineInsertionsMake) {
  struct Case {
    int users, aliases;
  } cases[] = {{1, 1}, {31, 31}, {32, 20}, {33, 33}, {200, 150}};
  const std::pair<const char*, datafile::CompareFunc> files[] = {
      {"USER.SL2", bbs::CompareUserNames}, {"ALIAS.SL2", bbs::CompareAliasNames}};
  for (const Case& c : cases) {
    fixture::TempDir d;
    ASSERT_TRUE(sample::WriteSampleBbs(d.Path(), c.users, c.aliases, 21, false));
    for (const auto& [name, compare] : files) {
      const fixture::Bytes written = fixture::ReadFileBytes(d.File(name));
      const uint16_t size = fixture::GetU16(written, 2);
      const uint32_t first = fixture::GetU32(written, 4);
      fixture::Bytes empty(written.begin(), written.begin() + first);
      fixture::PutU32(empty, 8, 0);   // no free record
      fixture::PutU32(empty, 12, 0);  // no root
      fixture::PutU32(empty, 20, 0);  // no record in the tree
      fixture::WriteFileBytes(d.File("REBUILT.SL2"), empty);
      datafile::EngineState& engine = testbbs::Installed().Engine;
      datafile::DataFile rebuilt;
      datafile::MarkDataFileClosed(engine, rebuilt);
      ASSERT_TRUE(datafile::OpenDataFile(engine, rebuilt, Text(d.File("REBUILT.SL2"))).IsOk());
      const int32_t inTree = static_cast<int32_t>(fixture::GetU32(written, 20));
      for (int32_t n = 1; n <= inTree; ++n) {
        std::array<uint8_t, 256> record{};
        std::copy_n(written.begin() + first + static_cast<size_t>(n - 1) * size, size,
                    record.begin());
        datafile::RecordNumber inserted = 0;
        ASSERT_EQ(datafile::TreeInsert(rebuilt, record.data(), compare, 0, inserted),
                  datafile::InsertOutcome::Inserted);
        ASSERT_EQ(inserted, n) << name << ", " << c.users << " users";
      }
      datafile::CloseDataFile(rebuilt);
      EXPECT_EQ(fixture::ReadFileBytes(d.File("REBUILT.SL2")), written)
          << name << ", " << c.users << " users";
    }
  }
}

TEST_F(SampleTest, SameSeedSameBytes) {
  fixture::TempDir a, b, c;
  ASSERT_TRUE(sample::WriteSampleBbs(a.Path(), 50, 30, 42, true));
  ASSERT_TRUE(sample::WriteSampleBbs(b.Path(), 50, 30, 42, true));
  ASSERT_TRUE(sample::WriteSampleBbs(c.Path(), 50, 30, 43, true));
  for (const char* name : {"CONFIG.SL2", "NODES.SL2", "USER.SL2", "ALIAS.SL2"}) {
    EXPECT_EQ(fixture::ReadFileBytes(a.File(name)), fixture::ReadFileBytes(b.File(name))) << name;
  }
  EXPECT_EQ(fixture::ReadFileBytes(a.File("CONFIG.SL2")).size(), 6858u);
  EXPECT_NE(fixture::ReadFileBytes(a.File("USER.SL2")), fixture::ReadFileBytes(c.File("USER.SL2")));
}

TEST_F(SampleTest, SmallCountsWork) {
  for (int users : {0, 1, 7}) {
    fixture::TempDir d;
    sample::SampleResult result;
    ASSERT_TRUE(sample::WriteSampleBbs(d.Path(), users, users, 5, true, &result)) << users;
    EXPECT_EQ(result.users, users);
    EXPECT_EQ(result.aliases, users);
  }
}

}  // namespace
