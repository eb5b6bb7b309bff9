// The program on terminals of other kinds and habits: Alt chords as a terminal
// sends them (Esc and the key), which must neither quit the menu nor drop a typed
// field; Esc typed twice at any pace and the wait after Esc that ESCDELAY sets; a
// control character typed into a field; a terminal without colours (TERM=vt100,
// or NO_COLOR); the cursor's shape on every way out; a damaged alias tree met by
// List and by Search with its damage line broken at a blank; the refusal of a
// terminal that does not report its size; and a locale that is not UTF-8.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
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

// A row as the operator reads it: the blanking fill (black blocks on black) at
// its end dropped.
std::string Visible(const std::string& row) {
  const std::string block = "\xe2\x96\x88";
  std::string text = row;
  for (;;) {
    if (!text.empty() && text.back() == ' ') {
      text.pop_back();
    } else if (text.size() >= 3 && text.compare(text.size() - 3, 3, block) == 0) {
      text.resize(text.size() - 3);
    } else {
      return text;
    }
  }
}

// Characters, not bytes, of UTF-8 text.
size_t Width(const std::string& text) {
  size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

void Pause(int milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// Esc twice is two Escs however quickly it is typed: in the menu the first
// quits; in a field the first leaves the field and the second quits the menu.
TEST(TerminalE2e, EscTypedTwiceIsTwoEscsAtAnyGap) {
  TW_REQUIRE_TMUX();
  for (bool inField : {false, true}) {
    for (int gapMs : {0, 20, 40}) {
      SCOPED_TRACE((inField ? "field, gap " : "menu, gap ") + std::to_string(gapMs));
      fixture::TempDir dir;
      fixture::WriteBbs(dir.Path(), SmallBbs());
      e2e::Terminal t({.workDir = dir.Path()});
      ASSERT_TRUE(t.WaitFor("Command :")) << t.Screen();
      if (inField) {
        t.Type("a");
        t.Key("Enter");
        ASSERT_TRUE(t.WaitFor("Enter User Name :")) << t.Screen();
        t.Type("jo");
        ASSERT_TRUE(t.WaitFor("JO")) << t.Screen();
      }
      if (gapMs == 0) {
        t.KeysAtOnce({"Escape", "Escape"});
      } else {
        t.Key("Escape");
        Pause(gapMs);  // the gap between the two keys is what is tested
        t.Key("Escape");
      }
      ASSERT_TRUE(t.WaitForExit()) << t.Screen();
      EXPECT_EQ(t.ExitStatus(), 0);
    }
  }
}

// ESCDELAY sets how long a key after Esc still makes Alt with it: with 10 s a key
// typed a second after Esc is Alt+X (nothing in the menu), with the default 60 ms
// the Esc has quit by then.
TEST(TerminalE2e, EscDelaySetsTheWaitAfterEsc) {
  TW_REQUIRE_TMUX();
  const struct {
    const char* escDelay;  // nullptr: not set
    bool quits;
  } cases[] = {{"10000", false}, {nullptr, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.escDelay != nullptr ? c.escDelay : "default");
    fixture::TempDir dir;
    fixture::WriteBbs(dir.Path(), SmallBbs());
    e2e::Launch launch{.workDir = dir.Path()};
    if (c.escDelay != nullptr) launch.env.emplace_back("ESCDELAY", c.escDelay);
    e2e::Terminal t(launch);
    ASSERT_TRUE(t.WaitFor("Command :")) << t.Screen();
    t.Key("Escape");
    // Well past the default wait (so the Esc is read alone even on a busy
    // machine), well inside 10 s.
    Pause(1000);
    t.Type("x");
    if (c.quits) {
      ASSERT_TRUE(t.WaitForExit()) << t.Screen();
      EXPECT_EQ(t.ExitStatus(), 0);
      continue;
    }
    t.Key("Right");
    ASSERT_TRUE(t.WaitFor("Change User's Alias")) << t.Screen();
    EXPECT_FALSE(t.Exited());
    t.KeysAtOnce({"Escape", "Escape"});
    ASSERT_TRUE(t.WaitForExit()) << t.Screen();
    EXPECT_EQ(t.ExitStatus(), 0);
  }
}

// Ctrl-G (and any control character) typed into a field shows its glyph in a
// cell of its own; the text after it and the mark follow, nothing stays behind.
TEST(TerminalE2e, ControlCharacterInAFieldTakesACell) {
  TW_REQUIRE_TMUX();
  fixture::TempDir dir;
  fixture::WriteBbs(dir.Path(), SmallBbs());
  e2e::Terminal t({.workDir = dir.Path()});
  ASSERT_TRUE(t.WaitFor("Command :")) << t.Screen();
  t.Type("a");
  t.Key("Enter");
  ASSERT_TRUE(t.WaitFor("Enter User Name :")) << t.Screen();
  t.Type("a");
  t.Keys({"C-g", "C-a"});
  t.Type("b");
  ASSERT_TRUE(
      t.WaitFor("A\xe2\x80\xa2\xe2\x98\xba"
                "B\xe2\x96\xa0"))
      << t.Screen();
  EXPECT_NE(t.Row(5).find(":\xe2\x96\x88"
                          "A\xe2\x80\xa2\xe2\x98\xba"
                          "B\xe2\x96\xa0 "),
            std::string::npos)
      << t.Row(5);
  t.KeysAtOnce({"Escape", "Escape"});
  ASSERT_TRUE(t.WaitForExit()) << t.Screen();
}

// The cursor is the PC's underline wherever terminfo can set its shape (tmux
// can), and the terminal's own shape comes back however the program ends:
// normally, by a signal, or on a fatal condition.
TEST(TerminalE2e, UnderlineCursorAndTheTerminalsOwnShapeBackOnEveryWayOut) {
  TW_REQUIRE_TMUX();
  const char* const kUnderline = "\x1b[3 q";
  const char* const kOwnShape = "\x1b[2 q";  // tmux's Se
  const struct {
    const char* name;
    bool damaged;
    const char* key;
    int status;
  } cases[] = {
      {"normal end", false, "Escape", 0},
      {"Ctrl-C", false, "C-c", 255},
      {"damaged file at start", true, nullptr, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture::TempDir dir;
    fixture::WriteBbs(dir.Path(), SmallBbs());
    if (c.damaged) {
      fixture::Bytes alias = fixture::ReadFileBytes(dir.File("ALIAS.SL2"));
      fixture::PutU16(alias, 2, 0);  // a record size of 0
      fixture::WriteFileBytes(dir.File("ALIAS.SL2"), alias);
    }
    e2e::Terminal t({.workDir = dir.Path(), .recordOutput = true});
    ASSERT_TRUE(t.Started()) << t.Error();
    if (c.key != nullptr) {
      ASSERT_TRUE(t.WaitFor("Command :")) << t.Screen();
      ASSERT_TRUE(t.WaitForOutput(kUnderline));
      t.Key(c.key);
    }
    ASSERT_TRUE(t.WaitForExit()) << t.Screen();
    EXPECT_EQ(t.ExitStatus(), c.status) << t.Screen();
    EXPECT_TRUE(t.WaitForOutput(kUnderline));
    EXPECT_TRUE(t.WaitForOutput(kOwnShape, kUnderline)) << "shape not restored";
  }
}

// Record 1 of ALIAS.SL2 (the root of a one-alias tree) links right to a record
// far beyond the file.
void DamageTheAliasTree(const fixture::TempDir& dir) {
  fixture::Bytes file = fixture::ReadFileBytes(dir.File("ALIAS.SL2"));
  uint32_t first = fixture::GetU32(file, 4);
  fixture::PutU32(file, first + 5, 999);
  fixture::WriteFileBytes(dir.File("ALIAS.SL2"), file);
}

// List meets a damaged alias tree as Search does: the damage line, broken at a
// blank where it is longer than a row, the exit report, exit code 2; nothing is
// written and no ALIAS.LST is left.
TEST(TerminalE2e, DamagedAliasTreeEndsListAndSearchAlike) {
  TW_REQUIRE_TMUX();
  const struct {
    const char* command;
    const char* typed;  // into the command's field, nullptr for none
    const char* fault;
  } cases[] = {
      {"l", nullptr, "tree walk: record 1 links to record 999, outside the 1 records of the file"},
      {"s", "zz", "tree search: record 1 links to record 999, outside the 1 records of the file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    fixture::TempDir dir;
    fixture::WriteBbs(dir.Path(), SmallBbs());
    DamageTheAliasTree(dir);
    const fixture::Bytes before = fixture::ReadFileBytes(dir.File("ALIAS.SL2"));
    e2e::Terminal t({.workDir = dir.Path()});
    ASSERT_TRUE(t.WaitFor("Command :")) << t.Screen();
    t.Type(c.command);
    t.Key("Enter");
    if (c.typed != nullptr) {
      ASSERT_TRUE(t.WaitFor("Enter Alias Name :")) << t.Screen();
      t.Type(c.typed);
      t.Key("Enter");
    }
    ASSERT_TRUE(t.WaitForExit()) << t.Screen();
    EXPECT_EQ(t.ExitStatus(), 2) << t.Screen();
    const std::string screen = t.Screen();
    EXPECT_NE(screen.find("I/O Error Code = 100"), std::string::npos) << screen;
    // The damage line: each row ends with a whole word and the rows joined by one
    // blank give the line.
    int first = 0;
    for (int row = 1; row <= 25 && first == 0; ++row) {
      if (t.Row(row).rfind("Damaged data file ", 0) == 0) first = row;
    }
    ASSERT_NE(first, 0) << screen;
    std::string joined = Visible(t.Row(first));
    EXPECT_LE(Width(joined), 80u);
    std::string next = Visible(t.Row(first + 1));
    EXPECT_LE(Width(next), 80u);
    joined += " " + next;
    const std::string line = "ALIAS.SL2: " + std::string(c.fault);
    EXPECT_NE(joined.find(line), std::string::npos) << screen;
    EXPECT_FALSE(fixture::FileExists(dir.File("ALIAS.LST")));
    EXPECT_EQ(fixture::ReadFileBytes(dir.File("ALIAS.SL2")), before);
  }
}

// A terminal that does not report its size (set to 0 x 0 before the program
// starts): the size comes from LINES and COLUMNS, else from terminfo, and the
// refusal says so.
TEST(TerminalE2e, UnreportedSizeRefusalNamesLinesAndColumns) {
  TW_REQUIRE_TMUX();
  const struct {
    std::vector<std::pair<std::string, std::string>> env;
    int status;
    const char* shown;
  } cases[] = {
      {{{"LANG", "C.UTF-8"}},
       121,
       "this one is 80 x 24. The terminal does not report its size: the terminal database "
       "(TERM=tmux-256color) gives 80 x 24. Set LINES and COLUMNS to the size of the terminal."},
      {{{"LANG", "C.UTF-8"}, {"LINES", "25"}, {"COLUMNS", "80"}}, 0, nullptr},
  };
  for (const auto& c : cases) {
    fixture::TempDir dir;
    fixture::WriteBbs(dir.Path(), SmallBbs());
    e2e::Terminal t({.program = "/bin/sh",
                     .args = {"-c", "stty rows 0 cols 0 && exec \"$0\"", e2e::TarnwickPath()},
                     .workDir = dir.Path(),
                     .env = c.env});
    if (c.shown == nullptr) {
      ASSERT_TRUE(t.WaitFor("Command :")) << t.Screen();
      t.Key("Escape");
    }
    ASSERT_TRUE(t.WaitForExit()) << t.Screen();
    EXPECT_EQ(t.ExitStatus(), c.status) << t.Screen();
    if (c.shown == nullptr) continue;
    // Rows broken at blanks: joined again by one blank each.
    std::string joined;
    for (int row = 1; row <= 25; ++row) {
      std::string text = t.Row(row);
      EXPECT_LE(text.size(), 80u);
      if (!text.empty()) joined += (joined.empty() ? "" : " ") + text;
    }
    EXPECT_NE(joined.find(c.shown), std::string::npos) << t.Screen();
  }
}

// In the C locale (ASCII) the glyphs go out as plain stand-ins: the title bar's
// blocks as '#', the environment line's square too.
TEST(TerminalE2e, AsciiLocaleGetsPlainStandIns) {
  TW_REQUIRE_TMUX();
  fixture::TempDir dir;
  fixture::WriteBbs(dir.Path(), SmallBbs());
  e2e::Terminal t({.workDir = dir.Path(), .env = {{"LANG", "C"}}});
  ASSERT_TRUE(t.WaitFor("Command :")) << t.Screen();
  EXPECT_EQ(t.Row(1), std::string(32, '#') + "Tarnwick v1.10" + std::string(34, '#'));
  t.Key("Escape");
  ASSERT_TRUE(t.WaitForExit()) << t.Screen();
  EXPECT_EQ(t.ExitStatus(), 0);
}

}  // namespace
