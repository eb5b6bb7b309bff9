// The Change command: a new alias moves the record to where its key belongs in
// the alias tree (found by searches, the old alias gone), an unchanged alias is
// rewritten in place, and every refusal leaves both files as they were.
#include <functional>
#include <utility>

#include "commands/commands.h"
#include "commands_env.h"
#include "datafile/tree.h"
#include "support/bbs/test_installation.h"

namespace commandstest {
namespace {

// Alias tree: M at the root, B (JOHN's) on its left. Renaming B to Z in place
// would leave Z left of M, where a search for Z never looks.
fixture::BbsSpec ChangeBbs() {
  fixture::BbsSpec layout;
  layout.users = {User("MARY", "M"), User("JOHN", "B"), User("NOAL"), User("ANN", "A")};
  layout.aliases = {{"MARY", "M"}, {"JOHN", "B"}, {"SOMEONE", "A"}};
  return layout;
}

class ChangeTest : public CommandsTest {};

TEST_F(ChangeTest, NewAliasIsFoundWhereItsKeyBelongs) {
  OpenBbs(ChangeBbs());
  fixture::Bytes userBefore = UserRecordBytes(2);
  fixture::Bytes aliasBefore = AliasRecordBytes(2);
  platform::HeadlessPushKeys("john\r\bz\r ");
  commands::ChangeAliasCommand(testbbs::Installed());
  EXPECT_EQ(platform::HeadlessPendingKeys(), 0u);

  EXPECT_EQ(Cells(28, 3, 24), " Changing Alias To User ");
  EXPECT_TRUE(AttrRun(28, 3, 24, Attr(15, 4)));
  EXPECT_EQ(Row(7), "Enter Alias Name : Z");
  EXPECT_EQ(Row(9), "CONGRATULATIONS! - Alias name sucessfully changed!");
  EXPECT_TRUE(AttrRun(1, 9, 16, Attr(12, 0)));
  EXPECT_TRUE(AttrRun(17, 9, 34, Attr(15, 0)));
  EXPECT_EQ(Row(11), "Press Any Key To Continue");

  ExpectAliasTreeValid();
  EXPECT_EQ(AliasNumber("B"), 0);
  bbs::RecordNumber z = AliasNumber("Z");
  ASSERT_NE(z, 0);
  EXPECT_EQ(testbbs::Installed().Records.SharedAliasNumber, z);
  // The moved record: the old bytes but for its links and the two names.
  fixture::Bytes moved = AliasRecordBytes(z);
  fixture::Bytes expected = WithText(aliasBefore, 43, "Z");
  for (int i = 1; i <= 8; ++i) expected[i] = moved[i];
  EXPECT_EQ(moved, expected);
  // The old record went back to the free list, at its head.
  EXPECT_EQ(AliasFreeHead(), 2);
  EXPECT_EQ(AliasRecordBytes(2)[0], 255);
  EXPECT_EQ(UserRecordBytes(2), WithText(userBefore, 43, "Z"));
}

struct InPlaceCase {
  const char* name;
  std::string keys;
  std::string aliasRow;  // Esc leaves the field's mark where it was
};

class ChangeInPlace : public ChangeTest, public ::testing::WithParamInterface<InPlaceCase> {};

// Esc, or Enter on the unchanged alias: the record is rewritten where it is, its
// owner name set to the typed user name; nothing else moves.
TEST_P(ChangeInPlace, RewritesTheRecordWhereItIs) {
  OpenBbs(ChangeBbs());
  fixture::Bytes users = FileBytes("USER.SL2");
  fixture::Bytes aliasBefore = AliasRecordBytes(3);
  platform::HeadlessPushKeys(GetParam().keys);
  commands::ChangeAliasCommand(testbbs::Installed());
  EXPECT_EQ(Row(7), GetParam().aliasRow);
  EXPECT_EQ(Row(9), "CONGRATULATIONS! - Alias name sucessfully changed!");
  EXPECT_EQ(AliasRecordBytes(3), WithText(aliasBefore, 17, "ANN"));
  EXPECT_EQ(FileBytes("USER.SL2"), users);
  EXPECT_EQ(AliasNumber("A"), 3);
  ExpectAliasTreeValid();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChangeInPlace,
    ::testing::Values(InPlaceCase{"Esc", "ann\r\x1b ", "Enter Alias Name : A\xFE"},
                      InPlaceCase{"Enter", "ann\r\r ", "Enter Alias Name : A"},
                      InPlaceCase{"Retyped", "ann\r\ba\r ", "Enter Alias Name : A"}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusalCase {
  const char* name;
  std::string keys;
  int row;  // 0: returns without a message
  std::string text;
};

class ChangeRefusals : public ChangeTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ChangeRefusals, ChangeNothing) {
  const RefusalCase& c = GetParam();
  OpenBbs(ChangeBbs());
  fixture::Bytes users = FileBytes("USER.SL2"), aliases = FileBytes("ALIAS.SL2");
  platform::HeadlessPushKeys(c.keys);
  commands::ChangeAliasCommand(testbbs::Installed());
  EXPECT_EQ(platform::HeadlessPendingKeys(), 0u);
  if (c.row != 0) {
    EXPECT_EQ(Row(c.row), c.text);
    EXPECT_TRUE(AttrRun(1, c.row, 6, Attr(12, 0)));
    EXPECT_EQ(Row(c.row + 2), "Press Any Key To Continue");
  }
  EXPECT_EQ(FileBytes("USER.SL2"), users);
  EXPECT_EQ(FileBytes("ALIAS.SL2"), aliases);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChangeRefusals,
    ::testing::Values(
        RefusalCase{"EmptyName", "\r", 0, ""}, RefusalCase{"EmptiedAlias", "john\r\b\r", 0, ""},
        RefusalCase{"NoSuchUser", "jon\r ", 7, "SORRY! - This user does NOT exist!"},
        RefusalCase{"NoAlias", "noal\r ", 7,
                    "SORRY! - This user has NO alias, please create one using the ADD command."},
        RefusalCase{"TakenAlias", "john\r\bm\r ", 9,
                    "SORRY! - That alias name belongs to some one else, try again!"},
        // The insertion refuses an alias equal to a user's real name.
        RefusalCase{"RealNameOfAUser", "john\r\bmary\r ", 9,
                    "SORRY! - That alias name belongs to some one else, try again!"}),
    [](const auto& info) { return std::string(info.param.name); });

// The user's record is no longer in use when the new alias is to be stored in it:
// no success is claimed.
TEST_F(ChangeTest, UserRecordGoneWhenTheAliasIsStored) {
  OpenBbs(ChangeBbs());
  Poke("USER.SL2", 4, 0, {255});
  fixture::Bytes users = FileBytes("USER.SL2");
  platform::HeadlessPushKeys("ann\r\bq\r ");
  commands::ChangeAliasCommand(testbbs::Installed());
  EXPECT_EQ(platform::HeadlessPendingKeys(), 0u);
  ExpectUserGone(9);
  EXPECT_EQ(FileBytes("USER.SL2"), users);
  ExpectAliasTreeValid();
}

// Another node rewrites bytes of JOHN's alias record that this system does not
// use while the operator types the new alias: the moved record carries them as
// they are on disk when it is moved, not as they were read before the typing.
// The change lands when the availability test searches the alias tree (the
// second search of the run).
class RewriteDuringTypingEnv : public platform::EnvWrapper {
 public:
  RewriteDuringTypingEnv(platform::Handle alias, std::function<void()> rewrite)
      : EnvWrapper(platform::PosixEnv()), alias_(alias), rewrite_(std::move(rewrite)) {}
  uint16_t Seek(platform::Handle h, int32_t position) override {
    if (h == alias_) position_ = position;
    return EnvWrapper::Seek(h, position);
  }
  uint16_t Read(platform::Handle h, void* b, uint16_t c, uint16_t* d) override {
    if (h == alias_ && position_ == datafile::kTreeHeaderPosition && ++searches_ == 2) rewrite_();
    return EnvWrapper::Read(h, b, c, d);
  }

 private:
  platform::Handle alias_;
  std::function<void()> rewrite_;
  int32_t position_ = -1;
  int searches_ = 0;
};

TEST_F(ChangeTest, MovedRecordCarriesWhatIsOnDiskWhenItMoves) {
  OpenBbs(ChangeBbs());
  RewriteDuringTypingEnv env(testbbs::Installed().Files.AliasFile.file.handle, [this] {
    Poke("ALIAS.SL2", 2, 70, {0x42, 0x43});
  });
  testbbs::SetHost(&env);
  platform::HeadlessPushKeys("john\r\bz\r ");
  commands::ChangeAliasCommand(testbbs::Installed());
  testbbs::SetHost(nullptr);
  EXPECT_EQ(Row(9), "CONGRATULATIONS! - Alias name sucessfully changed!");
  bbs::RecordNumber z = AliasNumber("Z");
  ASSERT_NE(z, 0);
  fixture::Bytes moved = AliasRecordBytes(z);
  EXPECT_EQ(moved[70], 0x42);
  EXPECT_EQ(moved[71], 0x43);
  ExpectAliasTreeValid();
}

TEST_F(ChangeTest, SearchesFollowEveryRename) {
  OpenBbs(ChangeBbs());
  const char* steps[] = {"john\r\bz\r ", "john\r\bc\r ", "mary\r\baa\r ", "john\r\bmm\r "};
  for (const char* keys : steps) {
    platform::HeadlessReset();
    platform::HeadlessPushKeys(keys);
    commands::ChangeAliasCommand(testbbs::Installed());
    ASSERT_EQ(Row(9), "CONGRATULATIONS! - Alias name sucessfully changed!") << keys;
  }
  ExpectAliasTreeValid();
  for (const char* gone : {"B", "Z", "C", "M"}) EXPECT_EQ(AliasNumber(gone), 0) << gone;
  for (const char* alias : {"AA", "MM", "A"}) EXPECT_NE(AliasNumber(alias), 0) << alias;
}

}  // namespace
}  // namespace commandstest
