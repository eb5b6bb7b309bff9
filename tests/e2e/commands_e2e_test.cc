// The five alias commands on a real terminal, each along one full path typed as
// an operator would, with the data files checked after the program ended.
#include <gtest/gtest.h>

#include <string>

#include "support/fixture.h"
#include "tmux_harness.h"

namespace {

// Runs the alias commands of the menu through a real terminal and then judges them by the bytes
// left in the data files. SetUp lays a fresh BBS for each test: JOHN DOE as user record 1 with the
// alias JOHNNY, MARY ROE as record 2 without one, and one alias record for JOHNNY. A test launches
// the program in that folder, picks its command with Start, answers the prompts as they appear and
// leaves through Quit. Only then does it read the files, because until the program has exited they
// may still change.
fixture::BbsSpec SmallBbs() {
  fixture::BbsSpec layout;
  fixture::UserSpec john, mary;
  john.realName = "JOHN DOE";
  john.aliasName = "JOHNNY";
  mary.realName = "MARY ROE";
  layout.users = {john, mary};
  fixture::AliasSpec johnny;
  johnny.realName = "JOHN DOE";
  johnny.aliasName = "JOHNNY";
  layout.aliases = {johnny};
  return layout;
}

// The AliasName of user record n as the file holds it.
std::string UserAlias(const fixture::TempDir& dir, int n) {
  fixture::Bytes file = fixture::ReadFileBytes(dir.File("USER.SL2"));
  // The header holds the record size at offset 2 and the offset of the first record at 4. Records
  // count from 1, so user 2 begins one record size after the first, and its alias lies 43 bytes
  // further in.
  uint16_t size = fixture::GetU16(file, 2);
  uint32_t first = fixture::GetU32(file, 4);
  return fixture::GetText(file, first + static_cast<size_t>(n - 1) * size + 43);
}

// Aliases in use in ALIAS.SL2, in record order.
std::string AliasesInUse(const fixture::TempDir& dir) {
  fixture::Bytes file = fixture::ReadFileBytes(dir.File("ALIAS.SL2"));
  uint16_t size = fixture::GetU16(file, 2);
  uint32_t first = fixture::GetU32(file, 4);
  std::string names;
  // The bound leaves out an incomplete record at the end of the file. A first byte of 0 marks a
  // record in use, and each name gets its own semicolon, so an empty result means that no alias is
  // in use.
  for (size_t at = first; at + size <= file.size(); at += size) {
    if (file[at] == 0) names += fixture::GetText(file, at + 43) + ";";
  }
  return names;
}

class CommandsE2e : public ::testing::Test {
 protected:
  void SetUp() override { fixture::WriteBbs(dir_.Path(), SmallBbs()); }

  e2e::Launch Here() const {
    e2e::Launch launch;
    launch.workDir = dir_.Path();
    return launch;
  }
  // Runs the command of hot key in the menu, once the menu is up.
  void Start(e2e::Terminal& t, const std::string& hotKey) {
    ASSERT_TRUE(t.Started()) << t.Error();
    ASSERT_TRUE(t.WaitFor("Command :")) << t.Screen();
    // The hot key only moves the selection; Enter runs the command.
    t.Type(hotKey);
    t.Key("Enter");
  }
  // Esc in the menu; the program ends with 0.
  void Quit(e2e::Terminal& t) {
    // The menu must be back before Esc can mean quit. Waiting for the exit lets the caller read
    // the files without racing the program.
    ASSERT_TRUE(t.WaitFor("Command :")) << t.Screen();
    t.Key("Escape");
    ASSERT_TRUE(t.WaitForExit()) << t.Screen();
    EXPECT_EQ(t.ExitStatus(), 0);
  }

  fixture::TempDir dir_;
};

TEST_F(CommandsE2e, AddGivesMaryAnAlias) {
  TW_REQUIRE_TMUX();
  e2e::Terminal t(Here());
  Start(t, "a");
  ASSERT_TRUE(t.WaitFor("Adding Alias To User")) << t.Screen();
  ASSERT_TRUE(t.WaitFor("Enter User Name :")) << t.Screen();
  t.Type("mary roe");
  t.Key("Enter");
  ASSERT_TRUE(t.WaitFor("Enter Alias Name :")) << t.Screen();
  t.Type("mr");
  t.Key("Enter");
  ASSERT_TRUE(t.WaitFor("Alias Name Successfully Added!")) << t.Screen();
  ASSERT_TRUE(t.WaitFor("Press Any Key To Continue")) << t.Screen();
  t.Key("Space");
  Quit(t);
  // The names were typed in lower case but are stored in upper case, in the user record as well as
  // in the alias file.
  EXPECT_EQ(UserAlias(dir_, 2), "MR");
  EXPECT_EQ(AliasesInUse(dir_), "JOHNNY;MR;");
}

TEST_F(CommandsE2e, ChangeEditsTheCurrentAlias) {
  TW_REQUIRE_TMUX();
  e2e::Terminal t(Here());
  Start(t, "c");
  ASSERT_TRUE(t.WaitFor("Enter User Name :")) << t.Screen();
  t.Type("john doe");
  t.Key("Enter");
  // Blanked cells show as black blocks: the texts are matched cell run by run.
  ASSERT_TRUE(t.WaitFor("Enter Alias Name :")) << t.Screen();
  ASSERT_NE(t.Row(7).find("JOHNNY"), std::string::npos) << t.Screen();
  // The field opens with the present alias: four backspaces cut JOHNNY to JO, and the typed
  // letters make it JOANN.
  t.Keys({"BSpace", "BSpace", "BSpace", "BSpace"});
  t.Type("ann");
  t.Key("Enter");
  ASSERT_TRUE(t.WaitFor("CONGRATULATIONS! - Alias name sucessfully changed!")) << t.Screen();
  t.Key("Space");
  Quit(t);
  EXPECT_EQ(UserAlias(dir_, 1), "JOANN");
  // A single name here shows that the old alias did not stay in use beside the new one.
  EXPECT_EQ(AliasesInUse(dir_), "JOANN;");
}

TEST_F(CommandsE2e, DeleteAfterConfirmation) {
  TW_REQUIRE_TMUX();
  e2e::Terminal t(Here());
  Start(t, "d");
  ASSERT_TRUE(t.WaitFor("Enter Alias Name :")) << t.Screen();
  t.Type("johnny");
  t.Key("Enter");
  ASSERT_TRUE(t.WaitFor("JOHNNY <-> JOHN DOE")) << t.Screen();
  ASSERT_TRUE(t.WaitFor("Are you sure (yes/No) :")) << t.Screen();
  // The letter alone answers, without Enter, and no key wait follows: the menu comes straight
  // back.
  t.Type("y");
  Quit(t);
  // Both sides of the link must be gone, the alias in the user record and the record in the alias
  // file.
  EXPECT_EQ(UserAlias(dir_, 1), "");
  EXPECT_EQ(AliasesInUse(dir_), "");
}

TEST_F(CommandsE2e, ListShowsTheAliasesAndCleansUp) {
  TW_REQUIRE_TMUX();
  e2e::Terminal t(Here());
  Start(t, "l");
  ASSERT_TRUE(t.WaitFor("Alias Name                    Real Name")) << t.Screen();
  ASSERT_TRUE(t.WaitFor("JOHNNY                    < > JOHN DOE")) << t.Screen();
  ASSERT_TRUE(t.WaitFor("Press Any Key To Continue")) << t.Screen();
  t.Key("Space");
  Quit(t);
  // The listing file may not stay behind in the BBS folder.
  EXPECT_FALSE(fixture::FileExists(dir_.File("ALIAS.LST")));
}

TEST_F(CommandsE2e, SearchExportsTheReportToAFile) {
  TW_REQUIRE_TMUX();
  e2e::Terminal t(Here());
  Start(t, "s");
  ASSERT_TRUE(t.WaitFor("Enter Alias Name :")) << t.Screen();
  t.Type("johnny");
  t.Key("Enter");
  ASSERT_TRUE(t.WaitFor("Match : JOHNNY <-> JOHN DOE")) << t.Screen();
  t.Type("y");
  ASSERT_TRUE(t.WaitFor("Downloaded Kb :")) << t.Screen();
  EXPECT_NE(t.Row(5).find("JOHN DOE"), std::string::npos) << t.Screen();
  ASSERT_TRUE(t.WaitFor("Export to [F]ile, [P]rinter or [N]one :")) << t.Screen();
  t.Type("f");
  ASSERT_TRUE(t.WaitFor("Enter FileName :")) << t.Screen();
  t.Type("report.txt");
  t.Key("Enter");
  ASSERT_TRUE(t.WaitFor("Press Any Key To Continue")) << t.Screen();
  t.Key("Space");
  Quit(t);
  // The file name was typed in lower case, yet the file is looked up in upper case.
  fixture::Bytes report = fixture::ReadFileBytes(dir_.File("REPORT.TXT"));
  std::string text(report.begin(), report.end());
  EXPECT_NE(text.find("\r\nReal Name     : JOHN DOE\r\nAlias Name    : JOHNNY\r\n"),
            std::string::npos)
      << text;
  // Lines end in CR LF, so these four bytes mean that the report closes with an empty line.
  EXPECT_EQ(text.substr(text.size() - 4), "\r\n\r\n");
}

}  // namespace
