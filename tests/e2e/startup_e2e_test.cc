// Start-up and main menu on a real terminal: the environment line, the title bar,
// the menu keys, Esc and Ctrl-C, and the ways the start-up ends early.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/fixture.h"
#include "tmux_harness.h"

namespace {

// Drives the program from launch to exit in a real terminal, covering the normal way into the menu
// and the ways start-up ends before it. Each test fills its own temporary folder, starts the
// program and waits for a text or for the exit before it reads a row or sends the next key, since
// the screen changes on its own time. Each ends by checking the exit status. Several early ends
// also return 0, so those tests look at the screen text as well.
fixture::BbsSpec SmallBbs() {
  fixture::BbsSpec layout;
  layout.users = {fixture::UserSpec{.realName = "JOHN DOE", .aliasName = "JOHNNY"},
                  fixture::UserSpec{.realName = "MARY ROE", .aliasName = ""}};
  layout.aliases = {fixture::AliasSpec{.realName = "JOHN DOE", .aliasName = "JOHNNY"}};
  return layout;
}

TEST(StartupE2e, EnvironmentLineThenTitleBarAndMenu) {
  TW_REQUIRE_TMUX();
  fixture::TempDir dir;
  fixture::WriteBbs(dir.Path(), SmallBbs());
  e2e::Terminal t({.workDir = dir.Path()});
  ASSERT_TRUE(t.Started()) << t.Error();
  ASSERT_TRUE(t.WaitFor("DOS v6.22 Detected!")) << t.Screen();
  // The detection line stands on row 1 only until the menu is drawn, so it has to be checked
  // before the wait for the prompt.
  EXPECT_EQ(t.Row(1), " ■ DOS v6.22 Detected!");
  ASSERT_TRUE(t.WaitFor("Command :")) << t.Screen();
  // The menu clears the earlier output; row 1 now belongs to the title bar.
  EXPECT_EQ(t.Screen().find("DOS v6.22"), std::string::npos) << t.Screen();
  std::string title = t.Row(1);
  EXPECT_NE(title.find("Tarnwick v1.10"), std::string::npos) << title;
  EXPECT_EQ(t.Row(3), "  Welcome to the Tarnwick. This program was developed to");
  EXPECT_EQ(t.Row(4), "simplify the maintenance of aliases on any Searchlight BBS system.");
  EXPECT_EQ(t.Row(10), "Command :  Add");
  EXPECT_EQ(t.Row(11), "Add Alias To User");
  t.Key("Escape");
  ASSERT_TRUE(t.WaitForExit()) << t.Screen();
  EXPECT_EQ(t.ExitStatus(), 0);
  // The menu screen stays visible after the end.
  EXPECT_EQ(t.Row(10), "Command :  Add");
}

TEST(StartupE2e, MenuKeysMoveTheSelectionAndQuitNeedsEnter) {
  TW_REQUIRE_TMUX();
  fixture::TempDir dir;
  fixture::WriteBbs(dir.Path(), SmallBbs());
  e2e::Terminal t({.workDir = dir.Path()});
  ASSERT_TRUE(t.WaitFor("Add Alias To User")) << t.Screen();
  // Add is the first selection, so Left wraps round to Quit at the other end and Right wraps back
  // to Add.
  t.Key("Left");
  // The wait is for the description, which differs for each entry; the prompt itself is on the
  // screen all the time and would not show that the selection had moved.
  ASSERT_TRUE(t.WaitFor("Quit The Program")) << t.Screen();
  EXPECT_EQ(t.Row(10), "Command :  Quit");
  t.Key("Right");
  ASSERT_TRUE(t.WaitFor("Add Alias To User")) << t.Screen();
  t.Type("x");
  ASSERT_TRUE(t.WaitFor("Cross Reference User & Alias Files To Fix Problems")) << t.Screen();
  EXPECT_EQ(t.Row(10), "Command :  X-Ref");
  // An upper-case letter selects just as the lower-case ones do.
  t.Type("S");
  ASSERT_TRUE(t.WaitFor("Search User Information Based On Alias")) << t.Screen();
  t.Type("q");
  ASSERT_TRUE(t.WaitFor("Quit The Program")) << t.Screen();
  // The hot key only selects; the program is still running.
  EXPECT_FALSE(t.Exited());
  t.Key("Enter");
  ASSERT_TRUE(t.WaitForExit()) << t.Screen();
  EXPECT_EQ(t.ExitStatus(), 0);
}

TEST(StartupE2e, CtrlCEndsWith255) {
  TW_REQUIRE_TMUX();
  fixture::TempDir dir;
  fixture::WriteBbs(dir.Path(), SmallBbs());
  e2e::Terminal t({.workDir = dir.Path()});
  ASSERT_TRUE(t.WaitFor("Command :")) << t.Screen();
  t.Key("C-c");
  ASSERT_TRUE(t.WaitForExit()) << t.Screen();
  EXPECT_EQ(t.ExitStatus(), 255);
  // The status alone would not show that the key was echoed, so the screen is searched for it too.
  EXPECT_NE(t.Screen().find("^C"), std::string::npos) << t.Screen();
}

TEST(StartupE2e, BiosSwitchStillReachesTheMenu) {
  TW_REQUIRE_TMUX();
  fixture::TempDir dir;
  fixture::WriteBbs(dir.Path(), SmallBbs());
  // The switch comes second, after an argument of no meaning to the test, and neither keeps the
  // program from its menu.
  e2e::Terminal t({.args = {"other", "/bios"}, .workDir = dir.Path()});
  ASSERT_TRUE(t.WaitFor("Add Alias To User")) << t.Screen();
  t.Key("Escape");
  ASSERT_TRUE(t.WaitForExit()) << t.Screen();
  EXPECT_EQ(t.ExitStatus(), 0);
}

TEST(StartupE2e, VevirAndDataPathOnAMappedDrive) {
  TW_REQUIRE_TMUX();
  // Drive C: is a folder; the BBS lies in its "bbs" folder, named in upper case
  // by VEVIR and the configuration, as DOS would.
  fixture::TempDir drive, elsewhere;
  // The folder is made in lower case while both paths below say BBS, so the lookup must ignore
  // case even where the file system does not.
  std::string folder = drive.File("bbs");
  ASSERT_EQ(e2e::RunTool({"mkdir", folder}), 0);
  fixture::BbsSpec layout = SmallBbs();
  layout.config.dataPath = "C:\\BBS\\";
  fixture::WriteBbs(folder, layout);
  // The working folder is empty, so the configuration can be found only through VEVIR.
  // TARNWICK_DRIVE_C says which folder stands for C:, which turns C:\BBS into the bbs folder under
  // it.
  e2e::Terminal t(
      {.workDir = elsewhere.Path(),
       .env = {{"LANG", "C.UTF-8"}, {"VEVIR", "C:\\BBS"}, {"TARNWICK_DRIVE_C", drive.Path()}}});
  ASSERT_TRUE(t.WaitFor("Add Alias To User")) << t.Screen();
  t.Key("Escape");
  ASSERT_TRUE(t.WaitForExit()) << t.Screen();
  EXPECT_EQ(t.ExitStatus(), 0);
}

TEST(StartupE2e, NoConfigurationShowsTheAbortLines) {
  TW_REQUIRE_TMUX();
  fixture::TempDir dir;
  e2e::Terminal t({.workDir = dir.Path()});
  ASSERT_TRUE(t.WaitForExit()) << t.Screen();
  // Giving up for want of a configuration still ends with 0, so the two lines on the screen are
  // what tells this from a normal end.
  EXPECT_EQ(t.ExitStatus(), 0);
  EXPECT_NE(t.Row(1).find("Tarnwick v1.10"), std::string::npos) << t.Screen();
  EXPECT_EQ(t.Row(3), " ■ Could Not Open CONFIG.SL2!") << t.Screen();
  EXPECT_EQ(t.Row(4), " ■ Program, Aborting!") << t.Screen();
}

TEST(StartupE2e, ConfigurationOfWrongSizeEndsWith1) {
  TW_REQUIRE_TMUX();
  fixture::TempDir dir;
  fixture::BbsSpec layout = SmallBbs();
  // The configuration is there but has the wrong length. Unlike a missing one, this ends with
  // status 1.
  layout.config.size = 6859;
  fixture::WriteBbs(dir.Path(), layout);
  e2e::Terminal t({.workDir = dir.Path()});
  ASSERT_TRUE(t.WaitForExit()) << t.Screen();
  EXPECT_EQ(t.ExitStatus(), 1);
  EXPECT_NE(t.Screen().find("Version mismatch -- Please run"), std::string::npos) << t.Screen();
}

TEST(StartupE2e, MissingUserFileReportsTheIoError) {
  TW_REQUIRE_TMUX();
  fixture::TempDir dir;
  fixture::WriteBbs(dir.Path(), SmallBbs());
  // The whole BBS is written first and then loses this one file, so the configuration is still
  // found and start-up gets as far as opening the users.
  std::remove(dir.File("USER.SL2").c_str());
  e2e::Terminal t({.workDir = dir.Path()});
  ASSERT_TRUE(t.WaitForExit()) << t.Screen();
  EXPECT_EQ(t.ExitStatus(), 0);
  std::string screen = t.Screen();
  EXPECT_NE(screen.find("I/O Error Code = 2"), std::string::npos) << screen;
  // With a status of 0 the missing prompt is the proof that the menu was never reached.
  EXPECT_EQ(screen.find("Command :"), std::string::npos) << screen;
}

TEST(StartupE2e, SampleBbsReachesTheMenu) {
  TW_REQUIRE_TMUX();
  // The generator is a separate program; without it the test is skipped, not failed.
  if (e2e::SamplePath().empty()) GTEST_SKIP() << "the sample generator is not built";
  fixture::TempDir dir;
  // The BBS here comes from the generator, with 20 users, in place of the small fixture that the
  // other tests write.
  ASSERT_EQ(e2e::RunTool({e2e::SamplePath(), dir.Path(), "--users", "20"}), 0);
  e2e::Terminal t({.workDir = dir.Path()});
  ASSERT_TRUE(t.WaitFor("Add Alias To User")) << t.Screen();
  t.Key("Escape");
  ASSERT_TRUE(t.WaitForExit()) << t.Screen();
  EXPECT_EQ(t.ExitStatus(), 0);
}

}  // namespace
