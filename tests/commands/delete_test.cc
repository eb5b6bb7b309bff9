// The Delete command: the match screen, the confirmation key, the owner's alias
// field emptied and the alias record returned to the head of the free list.
#include "commands/commands.h"
#include "commands_env.h"
#include "support/bbs/test_installation.h"

namespace commandstest {
namespace {

// JOHN's field names OTHER although the JD record names him as its owner; GHOST
// owns no user record.
fixture::BbsSpec DeleteBbs() {
  fixture::BbsSpec layout;
  layout.users = {User("MARY", "M"), User("JOHN", "OTHER")};
  layout.aliases = {{"MARY", "M"}, {"JOHN", "JD"}, {"GHOST", "BOO"}};
  return layout;
}

class DeleteTest : public CommandsTest {};

TEST_F(DeleteTest, YesEmptiesTheOwnerAndFreesTheRecord) {
  OpenBbs(DeleteBbs());
  fixture::Bytes userBefore = UserRecordBytes(2);
  fixture::Bytes aliasBefore = AliasRecordBytes(2);
  int32_t oldHead = AliasFreeHead();
  platform::HeadlessPushKeys("jd\ry");
  commands::DeleteAliasCommand(testbbs::Installed());
  EXPECT_EQ(platform::HeadlessPendingKeys(), 0u);

  EXPECT_EQ(Cells(30, 3, 21), " Delete User's Alias ");
  EXPECT_TRUE(AttrRun(30, 3, 21, Attr(15, 4)));
  EXPECT_EQ(Row(5), "Enter Alias Name : JD");
  EXPECT_EQ(Row(7), "CONGRATULATIONS! - I found a match!");
  EXPECT_TRUE(AttrRun(1, 7, 16, Attr(12, 0)));
  EXPECT_EQ(Row(9), "Match : JD <-> JOHN");
  EXPECT_TRUE(AttrRun(1, 9, 7, Attr(3, 0)));
  EXPECT_TRUE(AttrRun(9, 9, 2, Attr(15, 0)));
  EXPECT_TRUE(AttrRun(11, 9, 2, Attr(2, 0)));
  EXPECT_TRUE(AttrRun(13, 9, 1, Attr(15, 0)));
  EXPECT_TRUE(AttrRun(14, 9, 2, Attr(10, 0)));
  EXPECT_TRUE(AttrRun(16, 9, 4, Attr(15, 0)));
  EXPECT_EQ(Row(11), "Are you sure (yes/No) :Yes");
  EXPECT_TRUE(AttrRun(15, 11, 3, Attr(11, 0)));
  EXPECT_TRUE(AttrRun(19, 11, 2, Attr(11, 0)));
  EXPECT_TRUE(AttrRun(24, 11, 3, Attr(15, 0)));
  EXPECT_EQ(Row(13), "");  // no message of its own

  // The owner's field is emptied whatever alias it held; nothing else changes.
  fixture::Bytes user = userBefore;
  user[43] = 0;
  EXPECT_EQ(UserRecordBytes(2), user);
  // Freed: a FreeMarker over bytes 0 to 5 (byte 1 kept), the names still there.
  fixture::Bytes freed = aliasBefore;
  freed[0] = 255;
  fixture::PutU32(freed, 2, static_cast<uint32_t>(oldHead));
  EXPECT_EQ(AliasRecordBytes(2), freed);
  EXPECT_EQ(AliasFreeHead(), 2);
  EXPECT_EQ(AliasNumber("JD"), 0);
  ExpectAliasTreeValid();
}

TEST_F(DeleteTest, OwnerWithoutUserRecordStillLosesTheAlias) {
  OpenBbs(DeleteBbs());
  fixture::Bytes users = FileBytes("USER.SL2");
  platform::HeadlessPushKeys("boo\rY");
  commands::DeleteAliasCommand(testbbs::Installed());
  EXPECT_EQ(Row(11), "Are you sure (yes/No) :Yes");
  EXPECT_EQ(FileBytes("USER.SL2"), users);
  EXPECT_EQ(AliasNumber("BOO"), 0);
  EXPECT_EQ(AliasFreeHead(), 3);
}

struct KeepCase {
  const char* name;
  std::string keys;
  int row;
  std::string text;
};

class DeleteKeeps : public DeleteTest, public ::testing::WithParamInterface<KeepCase> {};

TEST_P(DeleteKeeps, ChangeNothing) {
  const KeepCase& c = GetParam();
  OpenBbs(DeleteBbs());
  fixture::Bytes users = FileBytes("USER.SL2"), aliases = FileBytes("ALIAS.SL2");
  platform::HeadlessPushKeys(c.keys);
  commands::DeleteAliasCommand(testbbs::Installed());
  EXPECT_EQ(platform::HeadlessPendingKeys(), 0u);
  if (c.row != 0) {
    EXPECT_EQ(Row(c.row), c.text);
  }
  EXPECT_EQ(FileBytes("USER.SL2"), users);
  EXPECT_EQ(FileBytes("ALIAS.SL2"), aliases);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeleteKeeps,
    ::testing::Values(
        KeepCase{"EmptyAlias", "\r", 0, ""}, KeepCase{"Esc", "jd\x1b", 0, ""},
        KeepCase{"N", "jd\rn", 11, "Are you sure (yes/No) :No"},
        KeepCase{"Enter", "jd\r\r", 11, "Are you sure (yes/No) :No"},
        KeepCase{"EscAtQuestion", "jd\r\x1b", 11, "Are you sure (yes/No) :No"},
        // An extended key is read whole and answers No.
        KeepCase{"ExtendedKey", std::string("jd\r\0\x15", 5), 11, "Are you sure (yes/No) :No"},
        KeepCase{"LeadingSpace", " jd\r ", 7, "SORRY! - the alias specified does not exist."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeleteTest, NotFoundWaitsForAKeyBelowTheMessage) {
  OpenBbs(DeleteBbs());
  platform::HeadlessPushKeys("xx\r ");
  commands::DeleteAliasCommand(testbbs::Installed());
  EXPECT_EQ(Row(7), "SORRY! - the alias specified does not exist.");
  EXPECT_TRUE(AttrRun(1, 7, 6, Attr(12, 0)));
  EXPECT_TRUE(AttrRun(7, 7, 38, Attr(15, 0)));
  EXPECT_EQ(Row(9), "Press Any Key To Continue");
  EXPECT_TRUE(AttrRun(1, 9, 25, Attr(3, 0)));
}

}  // namespace
}  // namespace commandstest
