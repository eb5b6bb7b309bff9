// The terminal backend on a pseudo-terminal: the screen size taken from the
// terminal, the LINES and COLUMNS variables or the terminal database, and the
// cells as a terminal without colours shows them, read from the frame's bytes.
#include "platform/terminal.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <string>

#include "platform/console.h"
#include "platform/exit.h"
#include "support/fixture.h"
#include "test_pty.h"

namespace platform {
namespace {

// A terminfo source: an 80 x 25 terminal with cursor addressing.
constexpr char kSizedEntry[] =
    "tw25|terminal of 80 columns and 25 lines,\n"
    "\tcols#80, lines#25, am, xenl,\n"
    "\tclear=\\E[H\\E[2J, cup=\\E[%i%p1%d;%p2%dH, sgr0=\\E[0m,\n";

class TerminalBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HeadlessReset();
    ResetExitChain();
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // the pseudo-terminal has a reader thread
    unsetenv("LINES");
    unsetenv("COLUMNS");
    // Glyphs are sent in UTF-8, whatever locale the tests were started in.
    unsetenv("LC_ALL");
    unsetenv("LC_CTYPE");
    setenv("LANG", "C.UTF-8", 1);
    // The test's own terminfo entry; TERMINFO is searched before the system's folders.
    fixture::WriteFileBytes(terminfo_.File("tw25.src"),
                            fixture::Bytes(std::begin(kSizedEntry), std::end(kSizedEntry) - 1));
    std::string compile =
        "tic -o '" + terminfo_.Path() + "' '" + terminfo_.File("tw25.src") + "' 2>/dev/null";
    haveTic_ = std::system(compile.c_str()) == 0;
    setenv("TERMINFO", terminfo_.Path().c_str(), 1);
  }
  void TearDown() override {
    HeadlessReset();
    unsetenv("LINES");
    unsetenv("COLUMNS");
    unsetenv("TERMINFO");
  }
  // Sets the variable, or removes it for nullptr.
  static void SetVariable(const char* name, const char* value) {
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }

  fixture::TempDir terminfo_;
  bool haveTic_ = false;
};

struct SizeCase {
  const char* name;
  int columns, rows;  // as the terminal reports them
  const char* term;
  const char* linesVariable;  // nullptr: not set
  const char* columnsVariable;
};

TEST_F(TerminalBackendTest, UnreportedSizeComesFromTheVariablesThenTheDatabase) {
  const SizeCase cases[] = {
      {"the variables", 0, 0, "xterm-256color", "25", "80"},
      {"larger variables", 0, 0, "xterm-256color", "50", "132"},
      {"the database", 0, 0, "tw25", nullptr, nullptr},
      {"variables that are no sizes leave it to the database", 0, 0, "tw25", "2x", "-80"},
      {"a variable for the side the database lacks", 0, 0, "dumb", "25", nullptr},
      {"a reported size over stale variables", 100, 30, "xterm-256color", "10", "10"},
  };
  for (const SizeCase& c : cases) {
    if (std::string(c.term) == "tw25" && !haveTic_) continue;
    setenv("TERM", c.term, 1);
    SetVariable("LINES", c.linesVariable);
    SetVariable("COLUMNS", c.columnsVariable);
    Pty pty(c.columns, c.rows);
    InitConsoleOn(pty.Slave(), pty.Slave());
    EXPECT_FALSE(ConsoleIsHeadless()) << c.name;
    HeadlessReset();
  }
}

// A pattern for a message that may be broken at any blank.
std::string BrokenAtBlanks(const std::string& text) {
  std::string pattern;
  for (char c : text) pattern += c == ' ' ? "[ \n]" : std::string(1, c);
  return pattern;
}

// The refusal names the size found and, when the terminal did not report it,
// where it came from and that LINES and COLUMNS decide; it is broken at blanks
// to 80 columns.
TEST_F(TerminalBackendTest, UnknownOrSmallSizeIsRefusedWithTheSizeFoundAndWhere) {
  const struct {
    const char* term;
    int columns, rows;  // as the terminal reports them
    const char* linesVariable;
    const char* columnsVariable;
    std::string message;  // after "this one is "
  } cases[] = {
      {"xterm-256color", 0, 0, nullptr, nullptr,
       "80 x 24\\. The terminal does not report its size: the terminal database "
       "\\(TERM=xterm-256color\\) gives 80 x 24\\. Set LINES and COLUMNS to the size of the "
       "terminal\\."},
      {"xterm-256color", 0, 0, "24", "80",
       "80 x 24\\. The terminal does not report its size: COLUMNS and LINES give 80 x 24\\. Set"},
      {"xterm-256color", 0, 0, "24", nullptr,
       "80 x 24\\. The terminal does not report its size: the terminal database "
       "\\(TERM=xterm-256color\\) gives 80 columns and LINES gives 24 lines\\. Set"},
      {"dumb", 0, 0, nullptr, nullptr,
       "80 x 0\\. The terminal does not report its size: the terminal database \\(TERM=dumb\\) "
       "gives 80 columns and nothing gives the lines\\. Set"},
      // The terminal's own size: nothing to add.
      {"xterm-256color", 80, 24, "30", nullptr, "80 x 24\\.\n$"},
  };
  for (const auto& c : cases) {
    setenv("TERM", c.term, 1);
    SetVariable("LINES", c.linesVariable);
    SetVariable("COLUMNS", c.columnsVariable);
    Pty pty(c.columns, c.rows);
    EXPECT_EXIT(
        InitConsoleOn(pty.Slave(), pty.Slave()), ::testing::ExitedWithCode(kExitTerminalTooSmall),
        "Tarnwick needs a terminal of at least 80 x 25; this one is " + BrokenAtBlanks(c.message))
        << c.message;
  }
}

// The bytes between the glyphs drawn before and after a cell: the attribute
// changes and the cell's own glyph.
std::string FrameAround(const char* term, uint8_t ch, uint8_t attr, const char* noColor) {
  setenv("TERM", term, 1);
  if (noColor != nullptr) {
    setenv("NO_COLOR", noColor, 1);
  } else {
    unsetenv("NO_COLOR");
  }
  Pty pty(80, 25);
  InitConsoleOn(pty.Slave(), pty.Slave());
  SetTextAttr(0x07);
  GotoXY(9, 5);
  WriteText("<");
  GotoXY(11, 5);
  WriteText(">");
  GotoXY(10, 5);
  BiosWriteCharAttr(ch, attr, 1);
  RefreshConsole();
  HeadlessReset();
  unsetenv("NO_COLOR");
  std::string out = pty.Finish();
  size_t from = out.find('<');
  size_t to = out.find('>', from);
  if (from == std::string::npos || to == std::string::npos) return "(markers not found)";
  return out.substr(from + 1, to - from - 1);
}

// What is left of the bytes without control sequences and control bytes.
std::string ShownText(const std::string& bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(bytes[i]);
    if (b == 0x1b && i + 1 < bytes.size() && bytes[i + 1] == '[') {
      i += 2;
      while (i < bytes.size() && (bytes[i] < 0x40 || bytes[i] > 0x7e)) ++i;
    } else if (b == 0x1b) {
      if (i + 1 < bytes.size() && bytes[i + 1] == '(') ++i;  // character set: one more byte
      ++i;
    } else if (b >= 0x20) {
      out.push_back(static_cast<char>(b));
    }
  }
  return out;
}

struct CellCase {
  const char* name;
  const char* term;
  const char* noColor;  // NO_COLOR, nullptr: not set
  uint8_t ch, attr;
  const char* shown;  // the glyph, UTF-8
  bool reverse, bold, underline;
};

// Without colours every cell keeps what shows it: blanking fills stay dark,
// backgrounds are reversed, blocks and shades are painted light whatever their
// background (X-Ref's frame, a gauge's fill and track), and the colours a line
// mixes keep apart (white bold, yellow underlined, light red both). NO_COLOR
// gives the same on a terminal with colours.
TEST_F(TerminalBackendTest, WithoutColoursEveryCellKeepsWhatShowsIt) {
  const CellCase cases[] = {
      {"blanking fill, black on black", "vt100", nullptr, 219, 0x00, " ", false, false, false},
      {"fill in blue on blue", "vt100", nullptr, 219, 0x11, " ", true, false, false},
      {"title bar fill, blue on black", "vt100", nullptr, 219, 0x01, "\xe2\x96\x88", false, true,
       false},
      {"X-Ref frame, light cyan block on blue", "vt100", nullptr, 219, 0x1B, "\xe2\x96\x88", false,
       true, false},
      {"X-Ref frame top, upper half block on blue", "vt100", nullptr, 223, 0x1B, "\xe2\x96\x80",
       false, true, false},
      {"gauge fill, yellow block on blue", "vt100", nullptr, 219, 0x1E, "\xe2\x96\x88", false, true,
       false},
      {"gauge track, grey shade on blue", "vt100", nullptr, 176, 0x17, "\xe2\x96\x91", false, true,
       false},
      {"a black block shows its background", "vt100", nullptr, 219, 0x70, "\xe2\x96\x88", true,
       false, false},
      {"input field, white on blue", "vt100", nullptr, 'A', 0x1F, "A", true, true, false},
      {"field mark, blinking yellow on blue", "vt100", nullptr, 254, 0x9E, "\xe2\x96\xa0", true,
       false, true},
      {"black on grey", "vt100", nullptr, 'A', 0x70, "A", true, false, false},
      {"plain text", "vt100", nullptr, 'A', 0x07, "A", false, false, false},
      {"white text", "vt100", nullptr, 'A', 0x0F, "A", false, true, false},
      {"yellow text", "vt100", nullptr, 'A', 0x0E, "A", false, false, true},
      {"light red text", "vt100", nullptr, 'S', 0x0C, "S", false, true, true},
      {"cyan text", "vt100", nullptr, 'A', 0x03, "A", false, false, false},
      {"NO_COLOR: the frame as without colours", "xterm-256color", "1", 219, 0x1B, "\xe2\x96\x88",
       false, true, false},
      {"NO_COLOR: a field reversed", "xterm-256color", "yes", 'A', 0x1F, "A", true, true, false},
      {"NO_COLOR: light red", "xterm-256color", "1", 'S', 0x0C, "S", false, true, true},
      {"NO_COLOR empty: colours", "xterm-256color", "", 'A', 0x1F, "A", false, false, false},
      {"colours: the fill keeps its block", "xterm-256color", nullptr, 219, 0x00, "\xe2\x96\x88",
       false, false, false},
      {"colours: a field is coloured, not reversed", "xterm-256color", nullptr, 'A', 0x1F, "A",
       false, false, false},
  };
  for (const CellCase& c : cases) {
    std::string frame = FrameAround(c.term, c.ch, c.attr, c.noColor);
    EXPECT_EQ(ShownText(frame), c.shown) << c.name;
    size_t reverseAt = frame.find("\x1b[7m");
    EXPECT_EQ(reverseAt != std::string::npos, c.reverse) << c.name;
    if (reverseAt != std::string::npos) {
      // Reverse video ends before the plain glyph after the cell.
      EXPECT_NE(frame.find("\x1b[m", reverseAt), std::string::npos) << c.name;
    }
    EXPECT_EQ(frame.find("\x1b[1m") != std::string::npos, c.bold) << c.name;
    EXPECT_EQ(frame.find("\x1b[4m") != std::string::npos, c.underline) << c.name;
  }
}

// The cursor's shape as terminfo sets it (Ss): the blinking underline of the PC,
// or a block for a cursor of all scan lines; the terminal's own (Se) back when
// the console stops. A terminal whose entry cannot set it is sent neither.
TEST_F(TerminalBackendTest, CursorShapeSetWhereTheTerminalCanAndItsOwnRestored) {
  const struct {
    const char* term;
    uint8_t startLine;
    const char* shape;  // nullptr: no shape sequence at all
    const char* own;
  } cases[] = {
      {"xterm-256color", 6, "\x1b[3 q", "\x1b[2 q"},
      {"xterm-256color", 0, "\x1b[1 q", "\x1b[2 q"},
      {"vt100", 6, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    setenv("TERM", c.term, 1);
    Pty pty(80, 25);
    InitConsoleOn(pty.Slave(), pty.Slave());
    BiosSetCursorShape(c.startLine, 7);
    WriteText("x");
    RefreshConsole();
    ShutdownConsole();
    HeadlessReset();
    std::string out = pty.Finish();
    if (c.shape == nullptr) {
      EXPECT_EQ(out.find(" q"), std::string::npos) << c.term;
      continue;
    }
    size_t set = out.find(c.shape);
    ASSERT_NE(set, std::string::npos) << c.term << " " << int(c.startLine);
    EXPECT_NE(out.find(c.own, set), std::string::npos) << c.term << " " << int(c.startLine);
  }
}

// A crash restores the terminal's own cursor shape before the process dies. The
// child process writes to a pseudo-terminal that this process reads, with no
// thread, until the child has closed it.
TEST_F(TerminalBackendTest, CrashRestoresTheCursorShape) {
  setenv("TERM", "xterm-256color", 1);
  int master = -1, slave = -1;
  winsize w{};
  w.ws_col = 80;
  w.ws_row = 25;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &w), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(master);
    InitConsoleOn(slave, slave);
    WriteText("x");
    RefreshConsole();
    raise(SIGSEGV);
    _exit(0);
  }
  close(slave);
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(master, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;  // EIO: the child's side is closed
    }
  }
  close(master);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
  size_t set = out.find("\x1b[3 q");
  ASSERT_NE(set, std::string::npos);
  EXPECT_NE(out.find("\x1b[2 q", set), std::string::npos);
}

}  // namespace
}  // namespace platform
