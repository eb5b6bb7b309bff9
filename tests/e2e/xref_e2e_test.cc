// X-Ref on a real terminal: a run over the sample BBS and a second run that
// finds only what cannot be repaired; and the terminal output of a run over
// 20,000 records staying small because the console coalesces its updates.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/fixture.h"
#include "tmux_harness.h"

namespace {

// The counter shown after the label "Problems Found :" or "Problems Fixed :" on
// row; -1 when the row shows none.
int CounterOn(e2e::Terminal& t, int row) {
  std::string text = t.Row(row);
  size_t at = text.find(" : ");
  if (at == std::string::npos) return -1;
  size_t digits = text.find_first_of("0123456789", at);
  if (digits == std::string::npos || digits != at + 3) return -1;
  return std::stoi(text.substr(digits));
}

uintmax_t SizeOf(const std::string& path) {
  std::error_code ec;
  uintmax_t size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

// From the menu: select X-Ref, run it, wait for the closing screen.
bool RunXref(e2e::Terminal& t, int timeoutMs) {
  t.Type("x");
  t.Key("Enter");
  return t.WaitFor("Press Any Key To Continue", timeoutMs);
}

TEST(XrefE2e, SampleBbsRepairedThenOnlyTheUnfixableRemain) {
  TW_REQUIRE_TMUX();
  if (e2e::SamplePath().empty()) GTEST_SKIP() << "the sample generator is not built";
  fixture::TempDir dir;
  ASSERT_EQ(e2e::RunTool({e2e::SamplePath(), dir.Path(), "--users", "300", "--seed", "7"}), 0);
  e2e::Launch launch;
  launch.workDir = dir.Path();
  e2e::Terminal t(launch);
  ASSERT_TRUE(t.WaitFor("Command :")) << t.Screen();

  ASSERT_TRUE(RunXref(t, 60000)) << t.Screen();
  std::string screen = t.Screen();
  EXPECT_NE(t.Row(4).find("Cross Referencing USER.SL2 & ALIAS.SL2 Files"), std::string::npos)
      << screen;
  EXPECT_NE(t.Row(8).find("Processing USER.SL2 File:"), std::string::npos) << screen;
  EXPECT_NE(t.Row(13).find("Verifying if ALIAS records exist in USER.SL2."), std::string::npos)
      << screen;
  EXPECT_NE(t.Row(15).find("] 100%"), std::string::npos) << screen;
  EXPECT_NE(t.Row(17).find("] 100%"), std::string::npos) << screen;
  int found = CounterOn(t, 10), fixed = CounterOn(t, 11);
  EXPECT_GT(found, 0) << screen;
  EXPECT_GT(fixed, 0) << screen;
  EXPECT_LE(fixed, found) << screen;

  t.Key("Space");
  ASSERT_TRUE(t.WaitForGone("Press Any Key To Continue")) << t.Screen();
  ASSERT_TRUE(t.WaitFor("Cross Reference User & Alias Files To Fix Problems")) << t.Screen();

  // What was repaired stays repaired; what could not be is found again.
  ASSERT_TRUE(RunXref(t, 60000)) << t.Screen();
  EXPECT_EQ(CounterOn(t, 10), found - fixed) << t.Screen();
  EXPECT_EQ(CounterOn(t, 11), 0) << t.Screen();
  t.Key("Enter");
  ASSERT_TRUE(t.WaitForGone("Press Any Key To Continue")) << t.Screen();
  ASSERT_TRUE(t.WaitFor("Cross Reference User & Alias Files To Fix Problems")) << t.Screen();
  t.Key("Escape");
  ASSERT_TRUE(t.WaitForExit()) << t.Screen();
  EXPECT_EQ(t.ExitStatus(), 0);
}

// 10,000 users and 10,000 aliases: 40,000 record steps, each redrawing both
// gauges and both counters, reach the terminal as a few hundred kilobytes at most.
TEST(XrefE2e, LargeRunWritesLittleToTheTerminal) {
  TW_REQUIRE_TMUX();
  fixture::TempDir dir;
  fixture::BbsSpec layout;
  for (int i = 0; i < 10000; ++i) {
    // Spread the keys so the trees are not one long chain.
    int k = (i * 7919) % 10000;
    fixture::UserSpec u;
    u.realName = "USER " + std::to_string(k);
    u.aliasName = "ALIAS " + std::to_string(k);
    layout.users.push_back(u);
    layout.aliases.push_back({u.realName, u.aliasName, 0});
  }
  fixture::WriteBbs(dir.Path(), layout);
  std::string log = dir.File("terminal.out");
  // The pane's output is copied to the log from before the program starts.
  std::string script = "tmux pipe-pane -o 'cat >> " + log + "' && exec " + e2e::TarnwickPath();
  e2e::Launch launch;
  launch.program = "/bin/sh";
  launch.args = {"-c", script};
  launch.workDir = dir.Path();
  e2e::Terminal t(launch);
  ASSERT_TRUE(t.WaitFor("Command :")) << t.Screen();
  uintmax_t before = SizeOf(log);
  ASSERT_TRUE(RunXref(t, 120000)) << t.Screen();
  EXPECT_EQ(CounterOn(t, 10), 0) << t.Screen();
  t.Key("Enter");
  ASSERT_TRUE(t.WaitForGone("Press Any Key To Continue")) << t.Screen();
  ASSERT_TRUE(t.WaitFor("Cross Reference User & Alias Files To Fix Problems")) << t.Screen();
  t.Key("Escape");
  ASSERT_TRUE(t.WaitForExit()) << t.Screen();
  uintmax_t written = SizeOf(log) - before;
  RecordProperty("terminal_bytes", std::to_string(written));
  EXPECT_GT(written, 1000u);
  EXPECT_LT(written, 400u * 1024);
}

}  // namespace
