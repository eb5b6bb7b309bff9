// The write-back of names into user and alias records: what another node wrote
// into the record while the operator typed (links, counters) is kept, and a
// record that meanwhile holds someone else is left alone.
#include "bbs/alias_ops.h"
#include "commands_env.h"
#include "support/bbs/test_installation.h"

namespace commandstest {
namespace {

class WriteBackTest : public CommandsTest {};

fixture::BbsSpec Bbs() {
  fixture::BbsSpec layout;
  layout.users = {User("MARY"), User("JOHN")};
  layout.aliases = {{"MARY", "M"}};
  return layout;
}

TEST_F(WriteBackTest, UserRecordKeepsWhatAnotherNodeWrote) {
  OpenBbs(Bbs());
  bbs::UserRecord john;
  bbs::RecordNumber n = 0;
  static_cast<void>(bbs::FindUser(testbbs::Installed(), platform::Text("JOHN"), john, n));
  ASSERT_EQ(n, 2);
  // Meanwhile another node links a new user under JOHN and counts a call.
  Poke("USER.SL2", n, 1, {7, 0, 0, 0});
  Poke("USER.SL2", n, 82, {43, 0, 0, 0});
  fixture::Bytes onDisk = UserRecordBytes(n);
  EXPECT_TRUE(bbs::StoreUserAlias(testbbs::Installed(), n, john, platform::Text("JJ")));
  EXPECT_EQ(UserRecordBytes(n), WithText(onDisk, 43, "JJ"));
  EXPECT_EQ(fixture::Bytes(john.bytes.begin(), john.bytes.begin() + onDisk.size()),
            UserRecordBytes(n));
}

TEST_F(WriteBackTest, UserRecordNowHoldingSomeoneElseIsNotWritten) {
  OpenBbs(Bbs());
  bbs::UserRecord john;
  bbs::RecordNumber n = 0;
  static_cast<void>(bbs::FindUser(testbbs::Installed(), platform::Text("JOHN"), john, n));
  Poke("USER.SL2", n, 17, {4, 'J', 'O', 'H', 'M'});
  fixture::Bytes onDisk = UserRecordBytes(n);
  EXPECT_FALSE(bbs::StoreUserAlias(testbbs::Installed(), n, john, platform::Text("JJ")));
  EXPECT_EQ(UserRecordBytes(n), onDisk);
}

TEST_F(WriteBackTest, AliasRecordKeepsItsCurrentLinks) {
  OpenBbs(Bbs());
  bbs::AliasRecord alias;
  bbs::RecordNumber n = 0;
  static_cast<void>(bbs::FindAlias(testbbs::Installed(), platform::Text("M"), alias, n));
  ASSERT_EQ(n, 1);
  Poke("ALIAS.SL2", n, 5, {9, 0, 0, 0});
  fixture::Bytes onDisk = AliasRecordBytes(n);
  EXPECT_TRUE(bbs::RewriteAliasNames(testbbs::Installed(), n, platform::Text("M"),
                                     platform::Text("MARY ANN"), alias));
  EXPECT_EQ(AliasRecordBytes(n), WithText(onDisk, 17, "MARY ANN"));
  // Freed meanwhile: nothing is written.
  Poke("ALIAS.SL2", n, 0, {255});
  onDisk = AliasRecordBytes(n);
  EXPECT_FALSE(bbs::RewriteAliasNames(testbbs::Installed(), n, platform::Text("M"),
                                      platform::Text("X"), alias));
  EXPECT_EQ(AliasRecordBytes(n), onDisk);
}

}  // namespace
}  // namespace commandstest
