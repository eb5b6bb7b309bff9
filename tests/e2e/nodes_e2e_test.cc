// Tarnwick beside another node of the BBS: a second process holds the header lock
// of ALIAS.SL2 (a plain fcntl lock, as a node under an emulator or on a file
// server holds it) while the operator adds an alias. The update gives up with the
// LOCK report, nothing is written, and once the node lets go the same Add works.
#include <gtest/gtest.h>

#include <string>

#include "support/fixture.h"
#include "support/lock_holder.h"
#include "tmux_harness.h"

namespace {

// The two answers of the Add command, as the operator types them.
void TypeNames(e2e::Terminal& t) {
  ASSERT_TRUE(t.WaitFor("Enter User Name :")) << t.Screen();
  t.Type("mary roe");
  t.Key("Enter");
  ASSERT_TRUE(t.WaitFor("Enter Alias Name :")) << t.Screen();
  t.Type("quiet one");
  t.Key("Enter");
}

TEST(NodesE2e, AddWaitsOutAnotherNodesLockThenWorksOnceItIsReleased) {
  TW_REQUIRE_TMUX();
  fixture::TempDir dir;
  fixture::BbsSpec layout;
  layout.config.nodeCount = 2;   // a multi-node BBS: the header is locked for updates
  layout.config.waitMethod = 3;  // retries without waiting, so the test is quick
  fixture::UserSpec mary;
  mary.realName = "MARY ROE";
  layout.users = {mary};
  fixture::WriteBbs(dir.Path(), layout);
  const fixture::Bytes aliasesBefore = fixture::ReadFileBytes(dir.File("ALIAS.SL2"));
  const fixture::Bytes usersBefore = fixture::ReadFileBytes(dir.File("USER.SL2"));

  e2e::Launch launch;
  launch.workDir = dir.Path();
  e2e::Terminal t(launch);
  ASSERT_TRUE(t.Started()) << t.Error();
  ASSERT_TRUE(t.WaitFor("Command :")) << t.Screen();
  // The other node starts its update once Tarnwick is up (the header itself is
  // locked, so opening the file meanwhile would wait for it like any read).
  fixture::LockHolder node(dir.File("ALIAS.SL2"), 0, 12, fixture::HolderKind::Classic);
  ASSERT_FALSE(::testing::Test::HasFailure()) << "the node could not take its lock";
  t.Type("a");
  t.Key("Enter");
  ASSERT_NO_FATAL_FAILURE(TypeNames(t));
  ASSERT_TRUE(t.WaitFor("LOCK Error 33 on file ALIAS.SL2")) << t.Screen();
  ASSERT_TRUE(t.WaitFor("Belongs To Somebody Else")) << t.Screen();
  EXPECT_EQ(fixture::ReadFileBytes(dir.File("ALIAS.SL2")), aliasesBefore);
  EXPECT_EQ(fixture::ReadFileBytes(dir.File("USER.SL2")), usersBefore);

  node.Release();
  t.Key("Enter");  // the key wait of the refusal
  ASSERT_TRUE(t.WaitFor("Command :")) << t.Screen();
  t.Key("Enter");  // Add is still selected
  ASSERT_NO_FATAL_FAILURE(TypeNames(t));
  ASSERT_TRUE(t.WaitFor("Alias Name Successfully Added!")) << t.Screen();
  t.Key("Enter");
  ASSERT_TRUE(t.WaitFor("Command :")) << t.Screen();
  t.Key("Escape");
  ASSERT_TRUE(t.WaitForExit()) << t.Screen();
  EXPECT_EQ(t.ExitStatus(), 0);

  fixture::Bytes users = fixture::ReadFileBytes(dir.File("USER.SL2"));
  EXPECT_EQ(fixture::GetText(users, fixture::GetU32(users, 4) + 43), "QUIET ONE");
}

}  // namespace
