// The files the List and Search commands write on a shared host: another
// user's symbolic link planted in a sticky shared current folder (real links of
// another uid) is never written through, and the report gets no more readers
// than USER.SL2 has.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "commands/commands.h"
#include "commands/list.h"
#include "commands/search.h"
#include "commands_env.h"

namespace commandstest {
namespace {

constexpr uid_t kOther = 65534;  // nobody

class HostFilesTest : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "planting another user's link needs root";
    victim_ = elsewhere_.File("victim");
    fixture::WriteFileBytes(victim_, {'k', 'e', 'e', 'p'});
  }
  fixture::BbsSpec Layout() {
    fixture::BbsSpec layout;
    layout.users = {User("JOHN DOE", "JOHNNY")};
    layout.aliases = {{"JOHN DOE", "JOHNNY"}};
    return layout;
  }
  // The current folder made sticky and writable by all, as /tmp is, with
  // another user's link to the victim under name.
  void PlantInSharedFolder(const std::string& name) {
    ASSERT_EQ(::chmod(dir_->Path().c_str(), 01777), 0);
    ASSERT_EQ(::symlink(victim_.c_str(), File(name).c_str()), 0);
    ASSERT_EQ(::lchown(File(name).c_str(), kOther, kOther), 0);
  }
  bool VictimKept() {
    return fixture::ReadFileBytes(victim_) == fixture::Bytes({'k', 'e', 'e', 'p'});
  }

  fixture::TempDir elsewhere_;
  std::string victim_;
};

TEST_F(HostFilesTest, TheListNeverWritesThroughAPlantedLink) {
  OpenBbs(Layout());
  for (const char* name : {"alias.lst", "ALIAS.LST"}) {
    SCOPED_TRACE(name);
    PlantInSharedFolder(name);
    platform::HeadlessReset();
    platform::HeadlessPushKeys("  ");
    commands::AliasListCommand(testbbs::Installed());
    EXPECT_TRUE(VictimKept());
    ::unlink(File(name).c_str());
  }
}

TEST_F(HostFilesTest, TheReportNeverWritesThroughAnotherUsersLink) {
  OpenBbs(Layout());
  PlantInSharedFolder("rep.txt");
  platform::HeadlessPushKeys("johnny\ryfrep.txt\r ");
  commands::SearchCommand(testbbs::Installed());
  EXPECT_TRUE(VictimKept());
  EXPECT_NE(FileBytes("REP.TXT").size(), 0u) << "the report was not written under its own name";
}

TEST_F(HostFilesTest, TheReportHasNoMoreReadersThanTheUserBase) {
  for (mode_t mode : {0600, 0640, 0644}) {
    SCOPED_TRACE(mode);
    fixture::WriteBbs(dir_->Path(), Layout());
    ASSERT_EQ(::chmod(File("USER.SL2").c_str(), mode), 0);
    Reopen();
    ::unlink(File("REP.TXT").c_str());
    platform::HeadlessReset();
    platform::HeadlessPushKeys("johnny\ryfrep.txt\r ");
    commands::SearchCommand(testbbs::Installed());
    CloseBbs();
    struct stat st;
    ASSERT_EQ(::stat(File("REP.TXT").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077 & ~mode, 0u) << std::oct << (st.st_mode & 0777);
  }
}

}  // namespace
}  // namespace commandstest
