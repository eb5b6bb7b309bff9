// tarnwickctl repair --rebuild run as a real process on BBSes whose trees are
// damaged in shape: plain repair refuses and points to it, the dry run writes
// nothing and says what would happen, the rebuild copies the damaged files into
// a new folder first and leaves files that check clean with every alias kept
// (a second copy of one named and freed), and a header without geometry is
// refused with nothing written.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bbs/records.h"
#include "bbs/user_files.h"
#include "ctl_child.h"
#include "datafile/file_header.h"
#include "datafile/tree.h"
#include "support/child_process.h"
#include "support/file_check.h"
#include "support/fixture.h"

namespace {

using ctltest::Result;

class RebuildCliTest : public ::testing::Test {
 protected:
  Result Ctl(std::vector<std::string> args) {
    args.insert(args.begin(), {TARNWICKCTL_BINARY, "--bbs", bbs_.Path()});
    const std::string out = out_.File("ctl.out"), err = out_.File("ctl.err");
    return ctltest::Finish(
        fixture::Spawn([&] {
          if (!std::freopen(out.c_str(), "w", stdout) || !std::freopen(err.c_str(), "w", stderr)) {
            return 121;
          }
          std::vector<char*> argv;
          for (std::string& a : args) argv.push_back(a.data());
          argv.push_back(nullptr);
          ::execv(argv[0], argv.data());
          return 123;
        }),
        out_.Path());
  }

  // WONDER (1) is the root, BUILDER (2) its left child, DIGGER (3) BUILDER's
  // right child; damage then bends the links.
  void Write(const std::function<void(fixture::TreeFile&, fixture::TreeFile&)>& damage) {
    fixture::BbsSpec layout;
    layout.users = {{"ALICE", "WONDER"}, {"BOB", "BUILDER"}, {"CAROL", ""}, {"DAVE", "DIGGER"}};
    layout.aliases = {{"ALICE", "WONDER"}, {"BOB", "BUILDER"}, {"DAVE", "DIGGER"}};
    fixture::WriteBbs(bbs_.Path(), layout);
    fixture::TreeFile users = fixture::UserTree(layout), aliases = fixture::AliasTree(layout);
    damage(users, aliases);
    users.Write(bbs_.File("USER.SL2"));
    aliases.Write(bbs_.File("ALIAS.SL2"));
  }

  fixture::Bytes Bytes(const char* name) { return fixture::ReadFileBytes(bbs_.File(name)); }

  // The folders the rebuild made for its copies.
  std::vector<std::string> BackupFolders() {
    std::vector<std::string> folders;
    for (const auto& entry : std::filesystem::directory_iterator(bbs_.Path())) {
      if (entry.is_directory() && entry.path().filename().string().rfind("tarnwick-", 0) == 0) {
        folders.push_back(entry.path().string());
      }
    }
    return folders;
  }

  fixture::TempDir bbs_, out_;
};

// A circle in the alias tree, and a lost second copy of BUILDER's record.
void CircleAndCopy(fixture::TreeFile&, fixture::TreeFile& aliases) {
  datafile::SetLeftLink(aliases.Record(3).data(), 1);
  int32_t copy = aliases.AddRecord();
  aliases.Record(copy) = aliases.Record(2);
  datafile::SetLeftLink(aliases.Record(copy).data(), 0);
  datafile::SetRightLink(aliases.Record(copy).data(), 0);
}

TEST_F(RebuildCliTest, RepairRefusesAndPointsToTheRebuild) {
  Write(CircleAndCopy);
  const fixture::Bytes aliases = Bytes("ALIAS.SL2");
  Result r = Ctl({"repair"});
  EXPECT_EQ(r.status, 4);  // damaged
  EXPECT_NE(r.err.find("tarnwickctl repair --rebuild"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("backup"), std::string::npos) << r.err;
  EXPECT_EQ(Bytes("ALIAS.SL2"), aliases);
}

TEST_F(RebuildCliTest, TheDryRunSaysWhatWouldHappenAndWritesNothing) {
  Write(CircleAndCopy);
  const fixture::Bytes users = Bytes("USER.SL2"), aliases = Bytes("ALIAS.SL2");
  Result r = Ctl({"repair", "--rebuild", "--dry-run"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("ALIAS.SL2: would rebuild the tree (3 records) and the free list (1 "
                       "record)"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("record 4 holds the same key as record 2"), std::string::npos) << r.out;
  // The relations are judged on the files as the rebuild would leave them.
  EXPECT_NE(r.out.find("0 problems"), std::string::npos) << r.out;
  EXPECT_EQ(Bytes("USER.SL2"), users);
  EXPECT_EQ(Bytes("ALIAS.SL2"), aliases);
  EXPECT_TRUE(BackupFolders().empty());
}

struct Rebuilt {
  const char* name;
  std::function<void(fixture::TreeFile&, fixture::TreeFile&)> damage;
  std::vector<std::string> copied;  // files in the backup folder
};

class RebuildRunTest : public RebuildCliTest, public ::testing::WithParamInterface<Rebuilt> {};

TEST_P(RebuildRunTest, CopiesFirstThenLeavesSoundFilesWithEveryAlias) {
  Write(GetParam().damage);
  const fixture::Bytes users = Bytes("USER.SL2"), aliases = Bytes("ALIAS.SL2");
  Result r = Ctl({"repair", "--rebuild"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("The files as they were are in"), std::string::npos) << r.out;
  // Each damaged file is copied into a backup folder of its own, whole or absent.
  std::vector<std::string> folders = BackupFolders();
  ASSERT_EQ(folders.size(), GetParam().copied.size());
  for (const std::string name : {"USER.SL2", "ALIAS.SL2"}) {
    const bool copied = std::find(GetParam().copied.begin(), GetParam().copied.end(), name) !=
                        GetParam().copied.end();
    int found = 0;
    for (const std::string& folder : folders) {
      if (!std::filesystem::exists(folder + "/" + name)) continue;
      ++found;
      EXPECT_EQ(fixture::ReadFileBytes(folder + "/" + name),
                name == std::string("USER.SL2") ? users : aliases);
    }
    EXPECT_EQ(found, copied ? 1 : 0) << name;
  }
  EXPECT_EQ(Ctl({"check"}).status, 0);
  const fixture::FileCheck check =
      fixture::CheckFileAt(bbs_.File("ALIAS.SL2"), bbs::CompareAliasNames, bbs::AliasNameOffset);
  EXPECT_EQ(check.keys, std::vector<std::string>({"BUILDER", "DIGGER", "WONDER"}));
}

INSTANTIATE_TEST_SUITE_P(
    Damage, RebuildRunTest,
    ::testing::Values(Rebuilt{"AliasCircleAndCopy", CircleAndCopy, {"ALIAS.SL2"}},
                      Rebuilt{"BothFiles",
                              [](fixture::TreeFile& users, fixture::TreeFile& aliases) {
                                CircleAndCopy(users, aliases);
                                // CAROL (3) also under ALICE (1): reached twice.
                                datafile::SetLeftLink(users.Record(1).data(), 3);
                              },
                              {"USER.SL2", "ALIAS.SL2"}}),
    [](const ::testing::TestParamInfo<Rebuilt>& info) { return info.param.name; });

TEST_F(RebuildCliTest, AHeaderWithoutGeometryIsRefusedWithNothingWritten) {
  Write(CircleAndCopy);
  fixture::Bytes aliases = Bytes("ALIAS.SL2");
  aliases[2] = aliases[3] = 0;  // record size 0
  fixture::WriteFileBytes(bbs_.File("ALIAS.SL2"), aliases);
  Result r = Ctl({"repair", "--rebuild"});
  EXPECT_EQ(r.status, 4);  // damaged
  EXPECT_NE(r.out.find("not rebuilt: ALIAS.SL2"), std::string::npos) << r.out;
  EXPECT_EQ(Bytes("ALIAS.SL2"), aliases);
  EXPECT_TRUE(BackupFolders().empty());
}

}  // namespace
