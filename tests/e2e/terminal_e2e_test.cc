// The program on terminals of other kinds: Alt chords as a terminal sends them
// (Esc and the key), which must neither quit the menu nor drop a typed field, and
// a terminal without colours (TERM=vt100).
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/fixture.h"
#include "tmux_harness.h"

namespace {

fixture::BbsSpec SmallBbs() {
  fixture::BbsSpec layout;
  layout.users = {fixture::UserSpec{.realName = "JOHN DOE", .aliasName = "JOHNNY"},
                  fixture::UserSpec{.realName = "MARY ROE", .aliasName = ""}};
  layout.aliases = {fixture::AliasSpec{.realName = "JOHN DOE", .aliasName = "JOHNNY"}};
  return layout;
}

// A parameter of a "parameters m" rendition sequence, as in "1;7m".
bool HasParameter(const std::string& sgr, const std::string& parameter) {
  if (sgr.empty() || sgr.back() != 'm') return false;
  std::string list = ";" + sgr.substr(0, sgr.size() - 1) + ";";
  return list.find(";" + parameter + ";") != std::string::npos;
}

TEST(TerminalE2e, AltChordsNeitherQuitTheMenuNorDropAField) {
  TW_REQUIRE_TMUX();
  fixture::TempDir dir;
  fixture::WriteBbs(dir.Path(), SmallBbs());
  e2e::Terminal t({.workDir = dir.Path()});
  ASSERT_TRUE(t.WaitFor("Command :")) << t.Screen();
  // Each chord reaches the program as Esc and the key. (Alt+Esc is Esc twice,
  // which is two Escs: see the Esc tests.)
  t.Keys({"M--", "M-=", "M-.", "M-/", "M-;", "M-'", "M-`", "M-\\", "M-,", "M-]", "M-[", "M-BSpace",
          "M-Enter", "M-Tab", "M-Space"});
  t.Type("x");
  ASSERT_TRUE(t.WaitFor("Cross Reference User & Alias Files To Fix Problems")) << t.Screen();
  EXPECT_FALSE(t.Exited());

  t.Type("a");
  ASSERT_TRUE(t.WaitFor("Add Alias To User")) << t.Screen();
  t.Key("Enter");
  ASSERT_TRUE(t.WaitFor("Enter User Name :")) << t.Screen();
  t.Type("mary");
  t.Keys({"M-[", "M-Enter", "M--", "M-BSpace", "M-Space"});
  t.Type(" roe");
  t.Key("Enter");
  // The name was kept whole: the user is found and the alias asked for.
  ASSERT_TRUE(t.WaitFor("Enter Alias Name :")) << t.Screen();
  EXPECT_NE(t.Screen().find("MARY ROE"), std::string::npos) << t.Screen();
  t.Key("Escape");
  ASSERT_TRUE(t.WaitFor("Command :")) << t.Screen();
  t.Key("Escape");
  ASSERT_TRUE(t.WaitForExit()) << t.Screen();
  EXPECT_EQ(t.ExitStatus(), 0);
}

TEST(TerminalE2e, WithoutColoursTheSelectionIsReversedAndBlankedRowsAreBlank) {
  TW_REQUIRE_TMUX();
  fixture::TempDir dir;
  fixture::WriteBbs(dir.Path(), SmallBbs());
  e2e::Terminal t({.workDir = dir.Path(), .env = {{"LANG", "C.UTF-8"}, {"TERM", "vt100"}}});
  ASSERT_TRUE(t.WaitFor("Command :")) << t.Screen();
  // The list, then back: the menu blanks rows 3 to 23 with black-on-black blocks.
  t.Type("l");
  t.Key("Enter");
  ASSERT_TRUE(t.WaitFor("Press Any Key To Continue")) << t.Screen();
  t.Key("Space");
  ASSERT_TRUE(t.WaitFor("Command :")) << t.Screen();
  ASSERT_TRUE(t.WaitForGone("Press Any Key To Continue")) << t.Screen();
  for (int row = 2; row <= 24; ++row) {
    EXPECT_EQ(t.Row(row).find("\xe2\x96\x88"), std::string::npos) << row << "\n" << t.Screen();
  }
  std::string coloured = t.ScreenWithColours();
  size_t label = coloured.find(" List ");
  ASSERT_NE(label, std::string::npos) << coloured;
  size_t lastSgr = coloured.rfind("\x1b[", label);
  ASSERT_NE(lastSgr, std::string::npos) << coloured;
  std::string sgr = coloured.substr(lastSgr + 2, label - lastSgr - 2);
  EXPECT_TRUE(HasParameter(sgr, "7")) << "selected item not reversed: " << sgr;
  t.Key("Escape");
  ASSERT_TRUE(t.WaitForExit()) << t.Screen();
  EXPECT_EQ(t.ExitStatus(), 0);
}

// Without colours (a terminal that has none, or NO_COLOR on one that has), what
// the colours showed stays visible: X-Ref's solid frame and a gauge's fill are
// light blocks, not reverse video, beside the reversed panel; "SORRY!" in light
// red keeps apart from the white text after it.
TEST(TerminalE2e, WithoutColoursFramesGaugesAndTwoColourMessagesStayVisible) {
  TW_REQUIRE_TMUX();
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
  } cases[] = {
      {"a terminal without colours", {{"LANG", "C.UTF-8"}, {"TERM", "vt100"}}},
      {"NO_COLOR on a colour terminal", {{"LANG", "C.UTF-8"}, {"NO_COLOR", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture::TempDir dir;
    fixture::WriteBbs(dir.Path(), SmallBbs());
    e2e::Terminal t({.workDir = dir.Path(), .env = c.env});
    ASSERT_TRUE(t.WaitFor("Command :")) << t.Screen();

    t.Type("a");
    t.Key("Enter");
    ASSERT_TRUE(t.WaitFor("Enter User Name :")) << t.Screen();
    t.Type("nobody");
    t.Key("Enter");
    ASSERT_TRUE(t.WaitFor("SORRY! - This user does NOT exist!")) << t.Screen();
    e2e::Terminal::CellLook sorry = t.LookAt(7, 1);
    e2e::Terminal::CellLook detail = t.LookAt(7, 10);
    EXPECT_EQ(sorry.glyph, "S");
    EXPECT_EQ(detail.glyph, "T");
    EXPECT_TRUE(sorry.bold != detail.bold || sorry.underline != detail.underline)
        << "SORRY! and the text after it look the same";
    t.Key("Space");
    ASSERT_TRUE(t.WaitForGone("SORRY!")) << t.Screen();

    t.Type("x");
    t.Key("Enter");
    ASSERT_TRUE(t.WaitFor("Press Any Key To Continue")) << t.Screen();
    // The frame's left edge on row 8 and the overall gauge full at 100%.
    for (auto [row, column] : {std::pair{8, 10}, std::pair{8, 70}, std::pair{17, 61}}) {
      e2e::Terminal::CellLook block = t.LookAt(row, column);
      EXPECT_EQ(block.glyph, "\xe2\x96\x88") << row << "," << column << "\n" << t.Screen();
      EXPECT_FALSE(block.reverse) << row << "," << column;
      EXPECT_TRUE(block.bold) << row << "," << column;
    }
    // The panel itself stays reversed.
    e2e::Terminal::CellLook panel = t.LookAt(8, 12);
    EXPECT_EQ(panel.glyph, "P");
    EXPECT_TRUE(panel.reverse);
    t.Key("Space");
    ASSERT_TRUE(t.WaitFor("Command :")) << t.Screen();
    t.Key("Escape");
    ASSERT_TRUE(t.WaitForExit()) << t.Screen();
    EXPECT_EQ(t.ExitStatus(), 0);
  }
}

}  // namespace
