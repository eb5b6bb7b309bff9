// The console's screen model, its deferred Ctrl-Break and termination, and the
// terminal backend driven through a pseudo-terminal: coalesced output, the last
// screen left in place, start-up refusals, resize and hang-up.
#include "platform/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/env.h"
#include "platform/exit.h"
#include "platform/timing.h"
#include "support/fixture.h"
#include "support/test_host.h"
#include "test_pty.h"

namespace platform {
namespace {

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HeadlessReset();
    ResetExitChain();
  }
  void TearDown() override { HeadlessReset(); }
};

TEST_F(ConsoleTest, WritesWrapAtColumn80AndScrollPastRow25) {
  GotoXY(1, 1);
  WriteText("top");
  GotoXY(79, 25);
  TextColor(14);
  WriteText("abc");
  EXPECT_EQ(RowUtf8(1), "");  // "top" scrolled away
  EXPECT_EQ(CellAt(79, 24).ch, 'a');
  EXPECT_EQ(CellAt(80, 24).ch, 'b');
  EXPECT_EQ(RowUtf8(25), "c");
  EXPECT_EQ(CellAt(1, 25).attr, 14);
  EXPECT_EQ(CellAt(2, 25).attr, 14);  // the new row is blank in the current attribute
  EXPECT_EQ(WhereX(), 2);
  EXPECT_EQ(WhereY(), 25);
}

TEST_F(ConsoleTest, ControlBytes) {
  GotoXY(5, 3);
  WriteText("ab\rX\ny\a\bZ");
  EXPECT_EQ(RowUtf8(3), "X   ab");
  EXPECT_EQ(RowUtf8(4), " Z");  // LF keeps the column; BS goes back one
  WriteText(std::string_view("\x01\xdb", 2));
  EXPECT_EQ(RowUtf8(4), " Z☺█");
  WriteLine();
  EXPECT_EQ(WhereX(), 1);
  EXPECT_EQ(WhereY(), 5);
}

TEST_F(ConsoleTest, MessagesBreakAtBlanks) {
  const struct {
    const char* name;
    std::string text;
    int width, firstWidth;
    std::vector<std::string> lines;
  } cases[] = {
      {"fits", "ab cd", 10, 10, {"ab cd"}},
      {"breaks before the word that would run past", "aaa bbb ccc", 7, 7, {"aaa bbb", "ccc"}},
      {"the blanks at the break are dropped", "aaa   bbb", 5, 5, {"aaa", "bbb"}},
      {"a word exactly as long as the room", "aaaaa bb", 5, 5, {"aaaaa", "bb"}},
      {"a shorter first line", "aa bb cc", 10, 4, {"aa", "bb cc"}},
      {"no room left for the first word", " - detail", 10, 2, {" -", "detail"}},
      {"first word wider than the first line", "abcdef", 10, 3, {"", "abcdef"}},
      {"a word longer than a row is cut", "abcdefghij kl", 4, 4, {"abcd", "efgh", "ij", "kl"}},
      {"leading blanks kept", "  ab", 10, 10, {"  ab"}},
      {"empty", "", 10, 10, {""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BreakAtBlanks(c.text, c.width, c.firstWidth), c.lines) << c.name;
  }
}

// "Damaged data file ...: ... the end of the file" at column 1: the last word
// that would cross column 80 starts row 2, whole.
TEST_F(ConsoleTest, WrappedWriteStartsTheWordThatWouldCrossTheEdgeOnTheNextRow) {
  const std::string words = std::string(70, 'x') + " beyond the end of the file";
  GotoXY(1, 3);
  WriteWrapped(words);
  EXPECT_EQ(RowUtf8(3), std::string(70, 'x') + " beyond");
  EXPECT_EQ(RowUtf8(4), "the end of the file");
  EXPECT_EQ(WhereX(), 20);
  // From the middle of a row; a line that fills its row exactly adds no empty row.
  GotoXY(75, 10);
  WriteWrapped("abcdefg " + std::string(80, 'y') + " z");
  EXPECT_EQ(RowUtf8(10), "");
  EXPECT_EQ(RowUtf8(11), "abcdefg");
  EXPECT_EQ(RowUtf8(12), std::string(80, 'y'));
  EXPECT_EQ(RowUtf8(13), "z");
}

TEST_F(ConsoleTest, GotoOutsideTheScreenIsIgnored) {
  GotoXY(10, 12);
  const int outside[][2] = {{0, 1}, {81, 1}, {1, 0}, {1, 26}, {-3, 5}};
  for (const auto& p : outside) {
    GotoXY(p[0], p[1]);
    EXPECT_EQ(WhereX(), 10) << p[0] << "," << p[1];
    EXPECT_EQ(WhereY(), 12) << p[0] << "," << p[1];
  }
  GotoXY(80, 25);
  EXPECT_EQ(WhereX(), 80);
}

TEST_F(ConsoleTest, ColoursAndClearScreen) {
  TextColor(30);  // 16 or more: mod 16 with blink
  TextBackground(9);
  EXPECT_EQ(TextAttr(), 0x80 | 0x10 | 14);
  TextColor(15);  // blink off again
  EXPECT_EQ(TextAttr(), 0x1F);
  GotoXY(40, 10);
  ClrScr();
  EXPECT_EQ(WhereX(), 1);
  EXPECT_EQ(WhereY(), 1);
  EXPECT_EQ(CellAt(80, 25).attr, 0x1F);
  EXPECT_EQ(CellAt(80, 25).ch, ' ');
}

TEST_F(ConsoleTest, BiosFillGoesPastTheRowWithoutMovingOrScrolling) {
  GotoXY(78, 3);
  BiosWriteCharAttr(219, 1, 5);
  EXPECT_EQ(CellAt(78, 3).ch, 219);
  EXPECT_EQ(CellAt(80, 3).attr, 1);
  EXPECT_EQ(CellAt(2, 4).ch, 219);
  EXPECT_EQ(CellAt(3, 4).ch, ' ');
  EXPECT_EQ(WhereX(), 78);
  EXPECT_EQ(WhereY(), 3);
  EXPECT_EQ(BiosReadChar(), 219);

  GotoXY(1, 24);
  WriteText("keep");
  GotoXY(75, 25);
  BiosWriteCharAttr('#', 7, 20);  // only six cells are left on the screen
  EXPECT_EQ(RowUtf8(25), std::string(74, ' ') + "######");
  EXPECT_EQ(RowUtf8(24), "keep");
  EXPECT_EQ(WhereX(), 75);
}

TEST_F(ConsoleTest, CursorShapeAndBorderAreRecorded) {
  BiosSetCursorShape(0x20, 0);
  BiosSetBorder(4);
  EXPECT_EQ(CursorShape(), 0x2000);
  EXPECT_EQ(BorderColor(), 4);
  HeadlessReset();
  EXPECT_EQ(CursorShape(), 0x0607);
}

TEST_F(ConsoleTest, HeadlessKeysAndDelay) {
  HeadlessPushKeys(std::string("a\0H", 3));
  EXPECT_TRUE(KeyPressed());
  EXPECT_EQ(ReadKey(), 'a');
  EXPECT_EQ(ReadKey(), 0);
  EXPECT_EQ(ReadKey(), 72);
  EXPECT_FALSE(KeyPressed());
  Delay(1000);
  EXPECT_EQ(HeadlessDelayedMilliseconds(), 1000u);
}

TEST_F(ConsoleTest, ReadKeyWithoutScriptedKeysIsATestFault) {
  EXPECT_DEATH(ReadKey(), "TEST FAULT");
}

TEST_F(ConsoleTest, ShutdownShowsTheScreenOnStandardError) {
  EXPECT_EXIT(
      {
        GotoXY(3, 7);
        WriteText("Could Not Open CONFIG.SL2!");
        Halt(9);
      },
      ::testing::ExitedWithCode(9), "Could Not Open CONFIG.SL2!");
}

void ExitStepSays() {
  fprintf(stderr, "exit step ran\n");
}

TEST_F(ConsoleTest, CtrlBreakActsAtTheNextWrite) {
  EXPECT_EXIT(
      {
        InitConsole(ConsoleBackend::Headless);
        AddExitStep(ExitStepSays);
        NoteBreak();
        TextColor(3);  // not a write: nothing happens yet
        WriteText("x");
        fprintf(stderr, "not reached\n");
      },
      ::testing::ExitedWithCode(kExitBreak), "exit step ran(.|\n)*\\^C");
}

TEST_F(ConsoleTest, CtrlBreakDiscardsPendingKeysAtTheNextRead) {
  EXPECT_EXIT(
      {
        InitConsole(ConsoleBackend::Headless);
        HeadlessPushKeys("abc");
        NoteBreak();
        uint8_t key = ReadKey();
        fprintf(stderr, "key %d returned\n", key);
      },
      ::testing::ExitedWithCode(kExitBreak), "^\\^C\n$");
}

// A program without a screen would never reach a console operation that acts on
// a noted signal: the signals keep their default effect and end it at once.
TEST_F(ConsoleTest, WithoutATerminalSignalsEndTheProgramAtOnce) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    EXPECT_EXIT(
        {
          InitConsole(ConsoleBackend::Headless);
          raise(sig);
          fprintf(stderr, "not reached\n");
          _exit(0);
        },
        ::testing::KilledBySignal(sig), "")
        << sig;
  }
}

// ---- The terminal backend on a pseudo-terminal.

// The clock the console paces its refreshes by, moved by the test.
class ManualClock : public EnvWrapper {
 public:
  ManualClock() : EnvWrapper(PosixEnv()) {}
  uint64_t MonotonicMilliseconds() override { return now += step; }
  void SleepMilliseconds(uint32_t ms) override { now += ms; }
  uint64_t now = 1000;
  uint64_t step = 0;
};

// A terminfo source: sixteen colours, cursor addressing, no setaf or setab.
constexpr char kSixteenColourEntry[] =
    "tw16|terminal with sixteen colours and no colour strings,\n"
    "\tcolors#16, cols#80, lines#25, am, xenl,\n"
    "\tclear=\\E[H\\E[2J, cup=\\E[%i%p1%d;%p2%dH, sgr0=\\E[0m,\n";

class TerminalTest : public ConsoleTest {
 protected:
  void SetUp() override {
    ConsoleTest::SetUp();
    setenv("TERM", "xterm-256color", 1);
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // the pseudo-terminal has a reader thread
    fixture::SetTestHost(&clock_);
  }
  void TearDown() override {
    HeadlessReset();
    fixture::SetTestHost(nullptr);
  }
  ManualClock clock_;
};

// 2000 cells changed five times over, ten thousand writes in all.
void WriteTenThousandCells() {
  for (int i = 0; i < 10000; ++i) {
    GotoXY(i % 80 + 1, (i / 80) % 25 + 1);
    WriteChar(static_cast<uint8_t>('A' + i / 2000));
  }
}

TEST_F(TerminalTest, ThousandsOfWritesCostOneFrame) {
  Pty pty(80, 25);
  InitConsoleOn(pty.Slave(), pty.Slave());
  EXPECT_FALSE(ConsoleIsHeadless());
  uint64_t atStart = TerminalBytesWritten();
  WriteTenThousandCells();
  RefreshConsole();
  uint64_t frame = TerminalBytesWritten() - atStart;
  // One frame: every cell once plus a few sequences; per-write output would be
  // at least one byte for each of the 10,000 writes.
  EXPECT_GE(frame, 2000u);
  EXPECT_LT(frame, 4000u);
  RefreshConsole();
  EXPECT_EQ(TerminalBytesWritten() - atStart, frame);  // nothing new: nothing sent
}

TEST_F(TerminalTest, RefreshesDuringLongWorkAndAtOnceWithBiosOutput) {
  Pty pty(80, 25);
  InitConsoleOn(pty.Slave(), pty.Slave());
  clock_.step = 31;  // every write finds the last refresh older than 30 ms
  uint64_t atStart = TerminalBytesWritten();
  for (int i = 0; i < 100; ++i) WriteChar('x');
  EXPECT_GE(TerminalBytesWritten() - atStart, 100u);

  clock_.step = 0;
  SetBiosOutput(true);
  atStart = TerminalBytesWritten();
  for (int i = 0; i < 100; ++i) WriteChar('y');
  EXPECT_GE(TerminalBytesWritten() - atStart, 100u);
}

TEST_F(TerminalTest, TickWaitShowsWhatWasWrittenJustBefore) {
  Pty pty(80, 25);
  InitConsoleOn(pty.Slave(), pty.Slave());
  RefreshConsole();
  uint64_t before = TerminalBytesWritten();
  WriteText("Waiting for the lock");  // inside the refresh interval: held back
  EXPECT_EQ(TerminalBytesWritten(), before);
  WaitTicks(fixture::TestHost(), WaitInstant, 9);  // a wait that returns at once still shows it
  EXPECT_GT(TerminalBytesWritten(), before + 19);
  DetectEnvironment();
}

TEST_F(TerminalTest, LastScreenStaysWithTheCursorOnTheNextRow) {
  Pty pty(100, 30);
  InitConsoleOn(pty.Slave(), pty.Slave());
  GotoXY(1, 10);
  TextColor(14);
  TextBackground(1);
  WriteText("final words");
  ShutdownConsole();
  ShutdownConsole();  // harmless the second time
  std::string out = pty.Finish();
  EXPECT_NE(out.find("final words"), std::string::npos);
  EXPECT_EQ(out.find("\x1b[?1049h"), std::string::npos);  // no alternate screen
  // Ends with the cursor put on row 10 and moved to the row after it.
  std::string tail = "\x1b[10;1H\r\n";  // the terminal adds the CR
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
  EXPECT_TRUE(ConsoleIsHeadless());
}

TEST_F(TerminalTest, KeysAreDecodedFromTheTerminal) {
  Pty pty(80, 25);
  InitConsoleOn(pty.Slave(), pty.Slave());
  pty.Type("q\xc3\xa9\x1b[A\x7f");
  EXPECT_EQ(ReadKey(), 'q');
  EXPECT_EQ(ReadKey(), 130);
  EXPECT_EQ(ReadKey(), 0);
  EXPECT_EQ(ReadKey(), 72);
  EXPECT_TRUE(KeyPressed());
  EXPECT_EQ(ReadKey(), 8);
}

TEST_F(TerminalTest, ResizeRedrawsAndASmallTerminalShowsThePartThatFits) {
  Pty pty(80, 25);
  InitConsoleOn(pty.Slave(), pty.Slave());
  GotoXY(75, 25);
  WriteText("corner");
  RefreshConsole();
  pty.Resize(40, 10);
  raise(SIGWINCH);
  uint64_t before = TerminalBytesWritten();
  RefreshConsole();
  uint64_t small = TerminalBytesWritten() - before;
  EXPECT_GT(small, 400u);  // the 40 x 10 part, redrawn
  EXPECT_LT(small, 1500u);
  pty.Resize(120, 40);
  raise(SIGWINCH);
  before = TerminalBytesWritten();
  RefreshConsole();
  EXPECT_GT(TerminalBytesWritten() - before, 2000u);  // the whole screen again
}

TEST_F(TerminalTest, KeyWaitWakesForTermination) {
  EXPECT_EXIT(
      {
        Pty pty(80, 25);
        InitConsoleOn(pty.Slave(), pty.Slave());
        std::thread killer([] {
          usleep(100 * 1000);
          kill(getpid(), SIGTERM);
        });
        killer.detach();
        ReadKey();
      },
      ::testing::ExitedWithCode(kExitBreak), "");
}

TEST_F(TerminalTest, TerminationActsAtTheNextOperationWithoutOutput) {
  for (int sig : {SIGTERM, SIGHUP}) {
    EXPECT_EXIT(
        {
          Pty pty(80, 25);
          InitConsoleOn(pty.Slave(), pty.Slave());
          AddExitStep(ExitStepSays);
          raise(sig);
          GotoXY(1, 1);
          fprintf(stderr, "not reached\n");
          _exit(0);
        },
        ::testing::ExitedWithCode(kExitBreak), "^exit step ran\n$")
        << sig;
  }
}

TEST_F(TerminalTest, CtrlBreakFromTheTerminalActsAtTheNextWrite) {
  EXPECT_EXIT(
      {
        Pty pty(80, 25);
        InitConsoleOn(pty.Slave(), pty.Slave());
        AddExitStep(ExitStepSays);
        raise(SIGINT);
        WriteText("x");
        fprintf(stderr, "not reached\n");
        _exit(0);
      },
      ::testing::ExitedWithCode(kExitBreak), "^exit step ran\n$");
}

// Leaving the terminal gives the signals back the handling they had before.
TEST_F(TerminalTest, BackToHeadlessTheSignalsAreNoLongerDeferred) {
  EXPECT_EXIT(
      {
        signal(SIGHUP, SIG_IGN);
        {
          Pty pty(80, 25);
          InitConsoleOn(pty.Slave(), pty.Slave());
          HeadlessReset();
        }
        raise(SIGHUP);  // still ignored, as before the terminal
        raise(SIGTERM);
        fprintf(stderr, "not reached\n");
        _exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

void ReadKeyAfterHangUp() {
  int master = -1, slave = -1;
  winsize w{};
  w.ws_col = 80;
  w.ws_row = 25;
  openpty(&master, &slave, nullptr, nullptr, &w);
  InitConsoleOn(slave, slave);
  close(master);  // the remote session drops
  ReadKey();
  fprintf(stderr, "not reached\n");
}

TEST_F(TerminalTest, HangUpEndsTheProgram) {
  EXPECT_EXIT(ReadKeyAfterHangUp(), ::testing::ExitedWithCode(kExitBreak), "");
}

// A terminal whose entry claims sixteen colours but gives no colour strings: the
// ANSI fallback must still select colours (91 is bright red), not attributes.
TEST_F(TerminalTest, SixteenColoursWithoutColourStringsFallBackToAnsiColours) {
  fixture::TempDir dir;
  fixture::WriteFileBytes(dir.File("tw16.src"), fixture::Bytes(std::begin(kSixteenColourEntry),
                                                               std::end(kSixteenColourEntry) - 1));
  std::string compile = "tic -o '" + dir.Path() + "' '" + dir.File("tw16.src") + "' 2>/dev/null";
  if (std::system(compile.c_str()) != 0) GTEST_SKIP() << "tic is not available";
  setenv("TERMINFO", dir.Path().c_str(), 1);
  setenv("TERM", "tw16", 1);
  std::string out;
  {
    Pty pty(80, 25);
    InitConsoleOn(pty.Slave(), pty.Slave());
    SetTextAttr(0x0C);  // light red on black
    WriteChar('R');
    RefreshConsole();
    HeadlessReset();
    out = pty.Finish();
  }
  unsetenv("TERMINFO");
  EXPECT_NE(out.find("\x1b[91m"), std::string::npos);
  EXPECT_NE(out.find("\x1b[40m"), std::string::npos);
  EXPECT_EQ(out.find("\x1b[12m"), std::string::npos);
}

TEST_F(TerminalTest, RefusesWhatIsNotATerminalOrTooSmall) {
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  EXPECT_EXIT(InitConsoleOn(pipeFds[0], pipeFds[1]), ::testing::ExitedWithCode(kExitNotATerminal),
              "needs a terminal");
  close(pipeFds[0]);
  close(pipeFds[1]);
  Pty pty(79, 25);
  EXPECT_EXIT(InitConsoleOn(pty.Slave(), pty.Slave()),
              ::testing::ExitedWithCode(kExitTerminalTooSmall),
              "at least 80 x 25; this one is 79 x 25");
}

}  // namespace
}  // namespace platform
