// The alias operations on fixture files: each outcome of Add, Change and Delete
// with the state both files are left in, and the X-Ref-facing release of a
// user's alias that keeps an alias the user took meanwhile.
#include "bbs/alias_ops.h"

#include <functional>
#include <map>
#include <vector>

#include "bbs_test_env.h"
#include "datafile/check.h"
#include "datafile/file_header.h"
#include "datafile/report.h"
#include "platform/timing.h"
#include "support/bbs/test_installation.h"
#include "support/lock_refusing_env.h"
#include "support/recording_env.h"

namespace {

using bbs::AliasOutcome;
using bbstest::BbsTest;
using platform::Text;

// MARY owns M, PETE owns P, JOHN has no alias.
fixture::BbsSpec Bbs() {
  fixture::BbsSpec layout;
  layout.users = {{"MARY", "M"}, {"JOHN", ""}, {"PETE", "P"}};
  layout.aliases = {{"MARY", "M"}, {"PETE", "P"}};
  return layout;
}

class AliasOpsTest : public BbsTest {
 public:
  void Open() {
    fixture::WriteBbs(Dir(), Bbs());
    ASSERT_TRUE(bbs::OpenUserFiles(testbbs::Installed()).IsOk());
  }
  // Renames user record n on disk, as another node reusing the record would.
  void RenameUser(bbs::RecordNumber n, const std::string& name) {
    fixture::Bytes file = fixture::ReadFileBytes(File("USER.SL2"));
    fixture::PutText(file, 268 + static_cast<size_t>(n - 1) * 240 + 17, name, 26);
    fixture::WriteFileBytes(File("USER.SL2"), file);
  }
  // Renames alias record n on disk (its place in the tree still fits), as
  // another node rewriting the record would.
  void RenameAlias(bbs::RecordNumber n, const std::string& alias) {
    fixture::Bytes file = fixture::ReadFileBytes(File("ALIAS.SL2"));
    fixture::PutText(file, 268 + static_cast<size_t>(n - 1) * 100 + 43, alias, 26);
    fixture::WriteFileBytes(File("ALIAS.SL2"), file);
  }
  // Sets the status byte of record n of a data file on disk, as the BBS would.
  void SetStatus(const std::string& name, bbs::RecordNumber n, uint8_t status) {
    fixture::Bytes file = fixture::ReadFileBytes(File(name));
    size_t size = fixture::GetU16(file, 2);
    file.at(268 + static_cast<size_t>(n - 1) * size) = status;
    fixture::WriteFileBytes(File(name), file);
  }
  // The status byte of the user or alias record found by name, -1 when none.
  int UserStatus(const std::string& name) {
    bbs::UserRecord user;
    bbs::RecordNumber n = 0;
    static_cast<void>(bbs::FindUser(testbbs::Installed(), Text(name), user, n));
    return n == 0 ? -1 : user.Status();
  }
  int AliasStatus(const std::string& alias) {
    bbs::AliasRecord record;
    bbs::RecordNumber n = 0;
    static_cast<void>(bbs::FindAlias(testbbs::Installed(), Text(alias), record, n));
    return n == 0 ? -1 : record.Status();
  }
  // The alias tree in key order as "ALIAS>OWNER"; the tree must be sound.
  std::vector<std::string> Aliases() {
    datafile::FileCheck report =
        datafile::CheckTreeFile(testbbs::Installed().Files.AliasFile, bbs::CompareAliasNames);
    EXPECT_TRUE(report.Clean()) << (report.Texts().empty() ? "" : report.Texts().front());
    std::vector<std::string> out;
    for (bbs::RecordNumber n : report.inOrder) {
      bbs::AliasRecord a;
      static_cast<void>(bbs::ReadAlias(testbbs::Installed(), n, a));
      out.push_back(a.AliasName().Str() + ">" + a.RealName().Str());
    }
    return out;
  }
  std::string UserAlias(const std::string& name) {
    bbs::UserRecord user;
    bbs::RecordNumber n = 0;
    static_cast<void>(bbs::FindUser(testbbs::Installed(), Text(name), user, n));
    return n == 0 ? "?" : user.AliasName().Str();
  }

  // The user's record and its alias record, found as the commands find them.
  struct Found {
    bbs::UserRecord user;
    bbs::RecordNumber userNumber = 0;
    bbs::AliasRecord alias;
    bbs::RecordNumber aliasNumber = 0;
  };
  Found Find(const std::string& name) {
    Found f;
    static_cast<void>(bbs::FindUser(testbbs::Installed(), Text(name), f.user, f.userNumber));
    static_cast<void>(
        bbs::FindAlias(testbbs::Installed(), f.user.AliasName(), f.alias, f.aliasNumber));
    return f;
  }
  AliasOutcome Add(const std::string& name, const std::string& alias) {
    Found f = Find(name);
    return bbs::AddUserAlias(testbbs::Installed(), f.userNumber, f.user, Text(name), Text(alias),
                             f.alias, f.aliasNumber);
  }
  // meanwhile: what another node does to the files after the records were found.
  AliasOutcome Change(const std::string& name, const std::string& alias,
                      const std::function<void(AliasOpsTest&, const Found&)>& meanwhile = {}) {
    Found f = Find(name);
    if (meanwhile) meanwhile(*this, f);
    return bbs::ChangeUserAlias(testbbs::Installed(), f.userNumber, f.user, Text(name),
                                f.aliasNumber, f.alias, Text(alias));
  }
  AliasOutcome Delete(const std::string& alias) {
    bbs::AliasRecord found;
    bbs::RecordNumber n = 0;
    static_cast<void>(bbs::FindAlias(testbbs::Installed(), Text(alias), found, n));
    bbs::UserRecord user;
    bbs::RecordNumber userNumber = 0;
    return bbs::DeleteUserAlias(testbbs::Installed(), Text(alias), found, user, userNumber);
  }
};

struct OpCase {
  const char* name;
  std::function<AliasOutcome(AliasOpsTest&)> run;
  AliasOutcome outcome;
  std::vector<std::string> aliases;  // the alias tree afterwards
  std::map<std::string, std::string> userAliases;
};

const std::vector<std::string> kUnchangedAliases = {"M>MARY", "P>PETE"};
const std::map<std::string, std::string> kUnchangedUsers = {
    {"MARY", "M"}, {"JOHN", ""}, {"PETE", "P"}};

void PrintTo(const OpCase& c, std::ostream* os) {
  *os << c.name;
}

class AliasOps : public AliasOpsTest, public ::testing::WithParamInterface<OpCase> {};

TEST_P(AliasOps, OutcomeAndFiles) {
  const OpCase& c = GetParam();
  Open();
  EXPECT_EQ(c.run(*this), c.outcome);
  EXPECT_EQ(Aliases(), c.aliases);
  for (const auto& [user, alias] : c.userAliases) EXPECT_EQ(UserAlias(user), alias) << user;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AliasOps,
    ::testing::Values(
        OpCase{"AddStoresBoth",
               [](AliasOpsTest& t) { return t.Add("JOHN", "JJ"); },
               AliasOutcome::Added,
               {"JJ>JOHN", "M>MARY", "P>PETE"},
               {{"JOHN", "JJ"}, {"MARY", "M"}}},
        OpCase{"AddRealName", [](AliasOpsTest& t) { return t.Add("JOHN", "MARY"); },
               AliasOutcome::IsRealName, kUnchangedAliases, kUnchangedUsers},
        OpCase{"AddTaken", [](AliasOpsTest& t) { return t.Add("JOHN", "P"); },
               AliasOutcome::AliasTaken, kUnchangedAliases, kUnchangedUsers},
        // The user's record holds someone else by the time it is written: the new
        // alias record is taken back.
        OpCase{"AddUserGone",
               [](AliasOpsTest& t) {
                 AliasOpsTest::Found f = t.Find("JOHN");
                 t.RenameUser(f.userNumber, "JOAN");
                 return bbs::AddUserAlias(testbbs::Installed(), f.userNumber, f.user, Text("JOHN"),
                                          Text("JJ"), f.alias, f.aliasNumber);
               },
               AliasOutcome::UserGone,
               kUnchangedAliases,
               {{"JOAN", ""}}},
        OpCase{"ChangeMoves",
               [](AliasOpsTest& t) { return t.Change("MARY", "ANGEL"); },
               AliasOutcome::Changed,
               {"ANGEL>MARY", "P>PETE"},
               {{"MARY", "ANGEL"}}},
        // Another node rewrote MARY's alias record after it was read: the
        // record found no longer holds the alias, so nothing is written.
        OpCase{"ChangeSameAliasGone",
               [](AliasOpsTest& t) {
                 return t.Change("MARY", "M", [](AliasOpsTest& u, const AliasOpsTest::Found& f) {
                   u.RenameAlias(f.aliasNumber, "MM");
                 });
               },
               AliasOutcome::AliasGone,
               {"MM>MARY", "P>PETE"},
               kUnchangedUsers},
        OpCase{"ChangeSameAliasUserGone",
               [](AliasOpsTest& t) {
                 return t.Change("MARY", "M", [](AliasOpsTest& u, const AliasOpsTest::Found& f) {
                   u.RenameUser(f.userNumber, "MARIE");
                 });
               },
               AliasOutcome::UserGone,
               kUnchangedAliases,
               {{"MARIE", "M"}}},
        // The record read before the operator typed no longer holds the alias
        // (rewritten, or freed without being unlinked): the copy read then
        // is the one moved, and the stale record is left to X-Ref.
        OpCase{"ChangeMovesTheCopyOfARewrittenRecord",
               [](AliasOpsTest& t) {
                 return t.Change("MARY", "ANGEL",
                                 [](AliasOpsTest& u, const AliasOpsTest::Found& f) {
                                   u.RenameAlias(f.aliasNumber, "MM");
                                 });
               },
               AliasOutcome::Changed,
               {"ANGEL>MARY", "MM>MARY", "P>PETE"},
               {{"MARY", "ANGEL"}}},
        OpCase{"ChangeMovesTheCopyOfAFreedRecord",
               [](AliasOpsTest& t) {
                 return t.Change("MARY", "ANGEL",
                                 [](AliasOpsTest& u, const AliasOpsTest::Found& f) {
                                   u.SetStatus("ALIAS.SL2", f.aliasNumber, datafile::kFreeStatus);
                                 });
               },
               AliasOutcome::Changed,
               {"ANGEL>MARY", "P>PETE"},
               {{"MARY", "ANGEL"}}},
        OpCase{"ChangeKeepsTheSameAlias", [](AliasOpsTest& t) { return t.Change("MARY", "M"); },
               AliasOutcome::Changed, kUnchangedAliases, kUnchangedUsers},
        OpCase{"ChangeRealName", [](AliasOpsTest& t) { return t.Change("MARY", "JOHN"); },
               AliasOutcome::IsRealName, kUnchangedAliases, kUnchangedUsers},
        OpCase{"ChangeTaken", [](AliasOpsTest& t) { return t.Change("MARY", "P"); },
               AliasOutcome::AliasTaken, kUnchangedAliases, kUnchangedUsers},
        OpCase{"DeleteEmptiesTheOwner",
               [](AliasOpsTest& t) { return t.Delete("M"); },
               AliasOutcome::Deleted,
               {"P>PETE"},
               {{"MARY", ""}, {"PETE", "P"}}},
        OpCase{"DeleteNothing", [](AliasOpsTest& t) { return t.Delete("Q"); },
               AliasOutcome::NoAlias, kUnchangedAliases, kUnchangedUsers}),
    [](const ::testing::TestParamInfo<OpCase>& info) { return std::string(info.param.name); });

TEST_F(AliasOpsTest, RefusedLockIsItsOwnOutcome) {
  Open();
  testbbs::Engine().MultinodeLocking = true;
  testbbs::Engine().WaitMethod = platform::WaitTickCounter;
  fixture::LockRefusingEnv env;
  testbbs::SetHost(&env);
  AliasOutcome added = Add("JOHN", "JJ");
  AliasOutcome changed = Change("MARY", "ANGEL");
  testbbs::SetHost(nullptr);
  testbbs::Engine().MultinodeLocking = false;
  EXPECT_EQ(added, AliasOutcome::LockRefused);
  EXPECT_EQ(changed, AliasOutcome::LockRefused);
  EXPECT_EQ(Aliases(), kUnchangedAliases);
  EXPECT_EQ(UserAlias("JOHN"), "");
  EXPECT_EQ(UserAlias("MARY"), "M");
}

// A deletion refused for want of the alias file's lock says so: the screen may
// show it as no alias deleted, but the outcome is not "there is no alias", and
// the alias record stays where it was.
TEST_F(AliasOpsTest, RefusedDeletionIsNotAMissingAlias) {
  Open();
  testbbs::Engine().MultinodeLocking = true;
  testbbs::Engine().WaitMethod = platform::WaitTickCounter;
  fixture::LockRefusingEnv env;
  testbbs::SetHost(&env);
  AliasOutcome deleted = Delete("M");
  AliasOutcome missing = Delete("Q");
  testbbs::SetHost(nullptr);
  testbbs::Engine().MultinodeLocking = false;
  EXPECT_EQ(deleted, AliasOutcome::LockRefused);
  EXPECT_EQ(missing, AliasOutcome::NoAlias);
  EXPECT_EQ(Aliases(), kUnchangedAliases);
  EXPECT_FALSE(datafile::Failed(testbbs::Engine()));
}

TEST_F(AliasOpsTest, ReleaseKeepsAnAliasTakenMeanwhile) {
  Open();
  Found mary = Find("MARY");
  // Meanwhile MARY took another alias on another node.
  bbs::UserRecord other = mary.user;
  other.SetAliasName(Text("ANGEL"));
  static_cast<void>(bbs::WriteUser(testbbs::Installed(), mary.userNumber, other));
  EXPECT_FALSE(bbs::ReleaseUserAlias(testbbs::Installed(), mary.userNumber, mary.user, Text("M")));
  EXPECT_EQ(UserAlias("MARY"), "ANGEL");
  EXPECT_TRUE(
      bbs::ReleaseUserAlias(testbbs::Installed(), mary.userNumber, mary.user, Text("ANGEL")));
  EXPECT_EQ(UserAlias("MARY"), "");
}

TEST_F(AliasOpsTest, ReleaseLeavesARecordThatNoLongerHoldsTheUser) {
  for (bool freed : {true, false}) {
    Open();
    Found mary = Find("MARY");
    if (freed) {
      SetStatus("USER.SL2", mary.userNumber, datafile::kFreeStatus);
    } else {
      RenameUser(mary.userNumber, "MARIE");
    }
    const fixture::Bytes before = fixture::ReadFileBytes(File("USER.SL2"));
    EXPECT_FALSE(bbs::ReleaseUserAlias(testbbs::Installed(), mary.userNumber, mary.user, Text("M")))
        << freed;
    EXPECT_EQ(fixture::ReadFileBytes(File("USER.SL2")), before) << freed;
    bbs::CloseUserFiles(testbbs::Installed());
  }
}

// Another node holds the header lock of the file through every attempt: the
// single-record write-backs still write (the operator's change is not lost),
// after the LOCK report, and leave no lock behind.
TEST_F(AliasOpsTest, WriteBacksWriteWhenTheLockIsRefused) {
  Open();
  Found mary = Find("MARY");
  Found john = Find("JOHN");
  testbbs::Engine().MultinodeLocking = true;
  testbbs::Engine().WaitMethod = platform::WaitTickCounter;
  datafile::StreamReporter reporter;
  testbbs::SetReporter(&reporter);
  fixture::LockRefusingEnv env;
  testbbs::SetHost(&env);
  EXPECT_TRUE(bbs::StoreUserAlias(testbbs::Installed(), john.userNumber, john.user, Text("JJ")));
  EXPECT_TRUE(bbs::ReleaseUserAlias(testbbs::Installed(), mary.userNumber, mary.user, Text("M")));
  EXPECT_TRUE(bbs::RewriteAliasNames(testbbs::Installed(), mary.aliasNumber, Text("M"),
                                     Text("MARIE"), mary.alias));
  testbbs::SetHost(nullptr);
  testbbs::Engine().MultinodeLocking = false;
  ASSERT_EQ(reporter.Reports().size(), 3u);
  for (const datafile::Status& r : reporter.Reports()) {
    EXPECT_EQ(r.Kind(), datafile::FaultKind::Lock);
  }
  EXPECT_EQ(testbbs::Installed().Files.UserFile.updateDepth, 0);
  EXPECT_EQ(testbbs::Installed().Files.AliasFile.updateDepth, 0);
  EXPECT_EQ(UserAlias("JOHN"), "JJ");
  EXPECT_EQ(UserAlias("MARY"), "");
  EXPECT_EQ(Aliases(), (std::vector<std::string>{"M>MARIE", "P>PETE"}));
}

// The alias file failing under an Add: the insertion is not claimed, and the
// user's record is not given the alias.
TEST_F(AliasOpsTest, AddOnAFailingAliasFileClaimsNothing) {
  Open();
  Found john = Find("JOHN");
  datafile::StreamReporter reporter;
  testbbs::SetReporter(&reporter);
  fixture::RecordingEnv env;
  const platform::Handle aliases = testbbs::Installed().Files.AliasFile.file.handle;
  env.failRead = [aliases](const fixture::Call& c) -> uint16_t {
    return c.handle == aliases ? platform::DosInvalidHandle : 0;
  };
  testbbs::SetHost(&env);
  EXPECT_EQ(bbs::AddUserAlias(testbbs::Installed(), john.userNumber, john.user, Text("JOHN"),
                              Text("JJ"), john.alias, john.aliasNumber),
            AliasOutcome::Failed);
  testbbs::SetHost(nullptr);
  EXPECT_EQ(john.aliasNumber, 0);
  ASSERT_EQ(reporter.Reports().size(), 1u);
  EXPECT_EQ(reporter.Reports()[0].Kind(), datafile::FaultKind::Read);
  EXPECT_TRUE(env.Of('W').empty());
  datafile::ClearFailure(testbbs::Engine());
  EXPECT_EQ(UserAlias("JOHN"), "");
  EXPECT_EQ(Aliases(), kUnchangedAliases);
}

// Without the user file (a tool that opened ALIAS.SL2 alone) an alias can only
// be checked against the other aliases.
TEST_F(AliasOpsTest, WithoutTheUserFileOnlyAliasesAreChecked) {
  Open();
  datafile::CloseDataFile(testbbs::Installed().Files.UserFile);
  bbs::AliasRecord record;
  record.SetRealName(Text("JOHN"));
  record.SetAliasName(Text("MARY"));
  bbs::RecordNumber n = 0;
  EXPECT_EQ(bbs::InsertAlias(testbbs::Installed(), record, n), AliasOutcome::Added);
  EXPECT_NE(n, 0);
  record.SetAliasName(Text("P"));
  EXPECT_EQ(bbs::InsertAlias(testbbs::Installed(), record, n), AliasOutcome::AliasTaken);
  EXPECT_EQ(Aliases(), (std::vector<std::string>{"M>MARY", "MARY>JOHN", "P>PETE"}));
}

// Records in a state of the BBS's own (status 1 here) are found by name like any
// other and are written back with their status byte unchanged; and a Change
// whose user record cannot be written takes the move back, so the user never
// names an alias record that is gone.
struct StatusCase {
  const char* name;
  std::function<void(AliasOpsTest&)> prepare;
  std::function<AliasOutcome(AliasOpsTest&)> run;
  AliasOutcome outcome;
  std::vector<std::string> aliases;
  std::map<std::string, std::string> userAliases;
  // The user and alias records found by these names afterwards and their status
  // bytes (-1: none found).
  std::string user, alias;
  int userStatus, aliasStatus;
};

void PrintTo(const StatusCase& c, std::ostream* os) {
  *os << c.name;
}

class HostStatus : public AliasOpsTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(HostStatus, OutcomeFilesAndStatus) {
  const StatusCase& c = GetParam();
  Open();
  c.prepare(*this);
  EXPECT_EQ(c.run(*this), c.outcome);
  EXPECT_EQ(Aliases(), c.aliases);
  for (const auto& [user, alias] : c.userAliases) EXPECT_EQ(UserAlias(user), alias) << user;
  EXPECT_EQ(UserStatus(c.user), c.userStatus) << c.user;
  EXPECT_EQ(AliasStatus(c.alias), c.aliasStatus) << c.alias;
}

// Records of Bbs(): users MARY 1, JOHN 2, PETE 3; aliases M 1, P 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostStatus,
    ::testing::Values(StatusCase{"AddToUser",
                                 [](AliasOpsTest& t) { t.SetStatus("USER.SL2", 2, 1); },
                                 [](AliasOpsTest& t) { return t.Add("JOHN", "JJ"); },
                                 AliasOutcome::Added,
                                 {"JJ>JOHN", "M>MARY", "P>PETE"},
                                 {{"JOHN", "JJ"}},
                                 "JOHN",
                                 "JJ",
                                 1,
                                 0},
                      StatusCase{"ChangeUser",
                                 [](AliasOpsTest& t) { t.SetStatus("USER.SL2", 1, 1); },
                                 [](AliasOpsTest& t) { return t.Change("MARY", "ANGEL"); },
                                 AliasOutcome::Changed,
                                 {"ANGEL>MARY", "P>PETE"},
                                 {{"MARY", "ANGEL"}},
                                 "MARY",
                                 "ANGEL",
                                 1,
                                 0},
                      StatusCase{"DeleteOwner",
                                 [](AliasOpsTest& t) { t.SetStatus("USER.SL2", 1, 1); },
                                 [](AliasOpsTest& t) { return t.Delete("M"); },
                                 AliasOutcome::Deleted,
                                 {"P>PETE"},
                                 {{"MARY", ""}},
                                 "MARY",
                                 "M",
                                 1,
                                 -1},
                      StatusCase{"ChangeKeepsTheAlias",
                                 [](AliasOpsTest& t) { t.SetStatus("ALIAS.SL2", 1, 1); },
                                 [](AliasOpsTest& t) { return t.Change("MARY", "M"); },
                                 AliasOutcome::Changed,
                                 {"M>MARY", "P>PETE"},
                                 {{"MARY", "M"}},
                                 "MARY",
                                 "M",
                                 0,
                                 1},
                      StatusCase{"ChangeMovesTheAlias",
                                 [](AliasOpsTest& t) { t.SetStatus("ALIAS.SL2", 1, 1); },
                                 [](AliasOpsTest& t) { return t.Change("MARY", "ANGEL"); },
                                 AliasOutcome::Changed,
                                 {"ANGEL>MARY", "P>PETE"},
                                 {{"MARY", "ANGEL"}},
                                 "MARY",
                                 "ANGEL",
                                 0,
                                 1},
                      // MARY's record holds someone else by the time it is written: the alias
                      // record goes back to its old name.
                      StatusCase{"ChangeUserGoneTakesTheMoveBack",
                                 [](AliasOpsTest&) {},
                                 [](AliasOpsTest& t) {
                                   AliasOpsTest::Found f = t.Find("MARY");
                                   t.RenameUser(f.userNumber, "MARIE");
                                   return bbs::ChangeUserAlias(testbbs::Installed(), f.userNumber,
                                                               f.user, Text("MARY"), f.aliasNumber,
                                                               f.alias, Text("ANGEL"));
                                 },
                                 AliasOutcome::UserGone,
                                 {"M>MARY", "P>PETE"},
                                 {{"MARIE", "M"}},
                                 "MARIE",
                                 "M",
                                 0,
                                 0}),
    [](const ::testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

}  // namespace
