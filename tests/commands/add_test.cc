// The Add command on the headless console: its screens, the records it writes
// (every byte it does not own carried), its refusals, and AliasBelongsToOther.
#include "commands/commands.h"
#include "commands_env.h"
#include "support/bbs/test_installation.h"

namespace commandstest {
namespace {

// JOHN DOE has no alias; MARY owns MARE; PETE's alias field names a missing record;
// SAM's field names MARY's alias.
fixture::BbsSpec AddBbs() {
  fixture::BbsSpec layout;
  layout.users = {User("MARY", "MARE"), User("JOHN DOE"), User("PETE", "GONE"),
                  User("SAM", "MARE")};
  layout.aliases = {{"MARY", "MARE"}};
  return layout;
}

class AddTest : public CommandsTest {
 protected:
  // Types the user's name and the alias at the Add prompts, and expects the alias
  // added: its record in the tree, and the user's record as it was but for the
  // alias field.
  void ExpectAdded(bbs::RecordNumber user, const std::string& typed, const std::string& alias) {
    fixture::Bytes userBefore = UserRecordBytes(user);
    platform::HeadlessPushKeys(typed);
    commands::AddAliasCommand(testbbs::Installed());
    EXPECT_EQ(Row(9), "Alias Name Successfully Added!");
    EXPECT_EQ(UserRecordBytes(user), WithText(userBefore, 43, alias));
    EXPECT_NE(AliasNumber(alias), 0);
  }
};

TEST_F(AddTest, AddsTheAliasRecordThenTheUserAlias) {
  OpenBbs(AddBbs());
  fixture::Bytes userBefore = UserRecordBytes(2);
  testbbs::Installed().Records.SharedAlias.bytes.fill(
      0xEE);  // the new record must not inherit this
  platform::HeadlessPushKeys("  john doe \rj d\r ");
  commands::AddAliasCommand(testbbs::Installed());
  EXPECT_EQ(platform::HeadlessPendingKeys(), 0u);

  EXPECT_EQ(Cells(29, 3, 22), " Adding Alias To User ");
  EXPECT_TRUE(AttrRun(29, 3, 22, Attr(15, 4)));
  EXPECT_EQ(Row(5), "Enter User Name :   JOHN DOE");
  EXPECT_TRUE(AttrRun(1, 5, 17, Attr(3, 0)));
  EXPECT_TRUE(AttrRun(19, 5, 26, Attr(15, 0)));
  EXPECT_EQ(Row(7), "Enter Alias Name : J D");
  EXPECT_EQ(Row(9), "Alias Name Successfully Added!");
  EXPECT_TRUE(AttrRun(1, 9, 30, Attr(15, 0)));
  EXPECT_EQ(Row(11), "Press Any Key To Continue");
  EXPECT_TRUE(AttrRun(1, 11, 25, Attr(3, 0)));

  bbs::RecordNumber n = AliasNumber("J D");
  ASSERT_NE(n, 0);
  EXPECT_EQ(testbbs::Installed().Records.SharedAliasNumber, n);
  fixture::Bytes alias = AliasRecordBytes(n);
  fixture::Bytes expected(alias.size(), 0);
  fixture::PutText(expected, 17, "JOHN DOE", 26);
  fixture::PutText(expected, 43, "J D", 26);
  for (int i = 1; i <= 8; ++i) expected[i] = alias[i];  // links belong to the tree
  EXPECT_EQ(alias, expected);
  EXPECT_EQ(UserRecordBytes(2), WithText(userBefore, 43, "J D"));
  ExpectAliasTreeValid();
}

// A user record whose status byte has the BBS's own meaning (1) is found by name
// and gets its alias; its status byte is written back as it was.
TEST_F(AddTest, UserOfAnotherStatusGetsTheAlias) {
  OpenBbs(AddBbs());
  Poke("USER.SL2", 2, 0, {1});
  ExpectAdded(2, "john doe\rj d\r ", "J D");
}

TEST_F(AddTest, AliasFieldNamingNoRecordCountsAsNoAlias) {
  OpenBbs(AddBbs());
  ExpectAdded(3, "pete\rpk\r ", "PK");
}

// An empty alias field says the user has none: a record another program left
// with an empty alias name is nobody's alias, and the Add goes ahead.
TEST_F(AddTest, EmptyAliasFieldIsNoAliasWhateverTheTreeHolds) {
  fixture::BbsSpec layout = AddBbs();
  layout.aliases.push_back({"NOBODY", ""});
  OpenBbs(layout);
  ASSERT_NE(AliasNumber(""), 0);
  ExpectAdded(2, "john doe\rj d\r ", "J D");
  EXPECT_NE(AliasNumber(""), 0);
  ExpectAliasTreeValid();
}

struct EndCase {
  const char* name;
  std::string keys;
  int row;           // 0: no message
  std::string text;  // row's text
  int keyRow;        // row of "Press Any Key To Continue", 0 for none
};

class AddEnds : public AddTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(AddEnds, ChangesNothing) {
  const EndCase& c = GetParam();
  OpenBbs(AddBbs());
  fixture::Bytes users = FileBytes("USER.SL2"), aliases = FileBytes("ALIAS.SL2");
  platform::HeadlessPushKeys(c.keys);
  commands::AddAliasCommand(testbbs::Installed());
  EXPECT_EQ(platform::HeadlessPendingKeys(), 0u);
  if (c.row != 0) {
    EXPECT_EQ(Row(c.row), c.text);
    EXPECT_TRUE(AttrRun(1, c.row, 6, Attr(12, 0)));
    EXPECT_TRUE(AttrRun(7, c.row, static_cast<int>(c.text.size()) - 6, Attr(15, 0)));
  }
  if (c.keyRow != 0) {
    EXPECT_EQ(Row(c.keyRow), "Press Any Key To Continue");
  }
  EXPECT_EQ(FileBytes("USER.SL2"), users);
  EXPECT_EQ(FileBytes("ALIAS.SL2"), aliases);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AddEnds,
    ::testing::Values(
        EndCase{"EmptyName", "\r", 0, "", 0}, EndCase{"EscAtName", "jo\x1b", 0, "", 0},
        EndCase{"BlankName", "   \r", 0, "", 0}, EndCase{"EscAtAlias", "john doe\r\x1b", 0, "", 0},
        EndCase{"NoSuchUser", "nobody\r ", 7, "SORRY! - This user does NOT exist!", 9},
        EndCase{"UserHasAlias", "mary\r ", 7,
                "SORRY! - This user has an alias name, use the Change command to update it.", 9},
        EndCase{"FieldNamesAnotherUsersAlias", "sam\r ", 7,
                "SORRY! - This user has an alias name, use the Change command to update it.", 9},
        // The alias equals a user's real name: the insertion refuses it.
        EndCase{"AliasIsARealName", "john doe\rmary\r ", 9,
                "SORRY! - The Alias Name Selected Belongs To Somebody Else, Try Again!", 11}),
    [](const auto& info) { return std::string(info.param.name); });

// The user's record is no longer in use when the alias is to be stored in it: no
// success is claimed and the new alias record is taken back.
TEST_F(AddTest, UserRecordGoneWhenTheAliasIsStored) {
  OpenBbs(AddBbs());
  Poke("USER.SL2", 2, 0, {255});
  fixture::Bytes users = FileBytes("USER.SL2");
  platform::HeadlessPushKeys("john doe\rjd\r ");
  commands::AddAliasCommand(testbbs::Installed());
  EXPECT_EQ(platform::HeadlessPendingKeys(), 0u);
  ExpectUserGone(9);
  EXPECT_EQ(FileBytes("USER.SL2"), users);
  EXPECT_EQ(AliasNumber("JD"), 0);
  EXPECT_EQ(testbbs::Installed().Records.SharedAliasNumber, 0);
  ExpectAliasTreeValid();
}

TEST_F(AddTest, TakenAliasAsksAgainForTheSameUser) {
  OpenBbs(AddBbs());
  platform::HeadlessPushKeys("john doe\rmare\r ");
  platform::HeadlessPushKeys("\x1b");
  commands::AddAliasCommand(testbbs::Installed());
  // The refusal was shown, then rows 7 to 13 blanked and the alias asked anew.
  EXPECT_EQ(Row(5), "Enter User Name : JOHN DOE");
  EXPECT_EQ(Row(7).substr(0, 18), "Enter Alias Name :");
  EXPECT_EQ(Row(9), "");
  EXPECT_EQ(Row(11), "");
  EXPECT_EQ(testbbs::Installed().Records.SharedUserNumber, 2);

  platform::HeadlessReset();
  platform::HeadlessPushKeys("john doe\rmare\r jd\r ");
  commands::AddAliasCommand(testbbs::Installed());
  EXPECT_EQ(Row(9), "Alias Name Successfully Added!");
  EXPECT_NE(AliasNumber("JD"), 0);
  ExpectAliasTreeValid();
}

TEST_F(AddTest, AliasBelongsToOther) {
  OpenBbs(AddBbs());
  bbs::RecordNumber mare = AliasNumber("MARE");
  ASSERT_NE(mare, 0);
  testbbs::Installed().Records.SharedAlias.bytes.fill(0x11);
  EXPECT_FALSE(commands::AliasBelongsToOther(testbbs::Installed(), platform::Text("NONE"), 0));
  EXPECT_FALSE(commands::AliasBelongsToOther(testbbs::Installed(), platform::Text("MARE"), mare));
  EXPECT_TRUE(commands::AliasBelongsToOther(testbbs::Installed(), platform::Text("MARE"), 0));
  EXPECT_TRUE(
      commands::AliasBelongsToOther(testbbs::Installed(), platform::Text("MARE"), mare + 1));
  EXPECT_EQ(testbbs::Installed().Records.SharedAlias.bytes[50], 0x11);  // its own buffer
}

}  // namespace
}  // namespace commandstest
