// Terminal backend: the console's cells drawn on a real terminal through the
// terminal's own control sequences (terminfo of ncursesw, ANSI where terminfo
// has none). Draws on the normal screen, not the alternate one, so the last
// screen stays in the terminal after exit, as under DOS. Each frame is one
// buffer written with one write; only changed cells are sent.
#include "platform/terminal.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "platform/env.h"

// clang-format off
#include <curses.h>
#include <term.h>
// clang-format on
// term.h names every capability as a macro; these two clash with plain words.
#undef columns
#undef lines

namespace platform::terminal {
namespace {

constexpr int kCells = kScreenColumns * kScreenRows;

struct Sequences {
  std::string clear;  // home and erase the whole screen
  std::string hideCursor, showCursor;
  // The cursor's shape, where terminfo can set it (Ss, the DECSCUSR form): the
  // blinking underline and block, and the terminal's own shape back (Se).
  std::string underlineCursor, blockCursor, ownCursor;
  std::string reset;                       // all attributes off
  std::array<std::string, 256> attr;       // attribute byte -> complete SGR change
  std::array<std::string, 16> foreground;  // colour changes alone, between attributes
  std::array<std::string, 8> background;   // that agree in blink (and bold, if used)
  bool boldForBright = false;
  // No colours (or NO_COLOR): Displayed() gives each cell a style of the bits
  // below instead of its attribute, and mono holds their SGR changes.
  bool monochrome = false;
  std::array<std::string, 16> mono;
  const char* cup = nullptr;  // terminfo cursor address, or null for ANSI
};

struct TerminalState {
  bool active = false;
  bool gone = false;
  int in = -1, out = -1;
  termios saved{};
  int columns = 0, rows = 0;
  int escapeMs = kEscapeTimeoutMs;  // ESCDELAY, as ncurses programs read it
  bool autoMarginGlitch = false;    // the last cell of the screen scrolls it (no xenl)
  Sequences seq;
  std::array<Cell, kCells> shown{};
  std::array<std::string, 256> glyphs;  // in the locale's character set
  bool redrawAll = true;
  int hostColumn = -1, hostRow = -1;  // 0-based; -1: not known
  int hostAttr = -1;
  int cursorState = -1;  // 1 shown, 0 hidden, -1 not known
  int cursorShape = -1;  // the CursorLook last set, -1 none yet
  uint64_t bytes = 0;
  std::vector<uint8_t> pushedBack;  // LIFO, by Unget
  uint8_t buffer[256];
  int bufferStart = 0, bufferEnd = 0;
};

TerminalState& S() {
  static TerminalState s;
  return s;
}

// Signal-handler state: plain words only.
volatile sig_atomic_t gResized = 0;
int gWakeRead = -1, gWakeWrite = -1;
int gCrashFd = -1, gCrashOut = -1;
termios gCrashTermios;
char gCrashText[128];
size_t gCrashTextLength = 0;
struct sigaction gOldWinch;

// Restores the terminal when the process dies of a crash, then dies as it would.
void OnCrash(int sig) {
  if (gCrashFd >= 0) {
    tcsetattr(gCrashFd, TCSANOW, &gCrashTermios);
    ssize_t ignored = write(gCrashOut, gCrashText, gCrashTextLength);
    (void)ignored;
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

void OnResize(int) {
  int savedErrno = errno;
  gResized = 1;
  Wake();
  errno = savedErrno;
}

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction gOldCrash[5];

// terminfo strings may carry padding marks; tputs expands them into this text.
std::string* gExpanding = nullptr;
int AppendExpanded(int c) {
  gExpanding->push_back(static_cast<char>(c));
  return c;
}
std::string Expand(const char* s) {
  std::string out;
  gExpanding = &out;
  tputs(s, 1, AppendExpanded);
  gExpanding = nullptr;
  return out;
}

// A terminfo string capability, or null when the terminal has none (tigetstr
// gives -1 for a name that is not a string capability).
const char* TerminfoString(const char* name) {
  char* s = tigetstr(const_cast<char*>(name));
  return s != reinterpret_cast<char*>(-1) ? s : nullptr;
}

// A terminfo string capability, or the ANSI form when the terminal has none.
std::string Capability(bool haveTerminfo, const char* name, const char* ansi) {
  if (const char* s = haveTerminfo ? TerminfoString(name) : nullptr) return Expand(s);
  return ansi;
}

// A terminfo capability with one parameter, or the given ANSI sequence when the
// terminal has none.
std::string Param(bool haveTerminfo, const char* name, int value, const std::string& ansi) {
  if (const char* s = haveTerminfo ? TerminfoString(name) : nullptr) {
    char* r = tiparm(s, value);
    if (r != nullptr) return Expand(r);
  }
  return ansi;
}

// The ANSI select-graphic-rendition sequence of one number.
std::string Sgr(int n) {
  return "\x1b[" + std::to_string(n) + "m";
}

// The styles of a terminal without colours.
constexpr uint8_t kMonoBold = 1, kMonoUnderline = 2, kMonoReverse = 4, kMonoBlink = 8;

void BuildSequences(bool haveTerminfo) {
  TerminalState& s = S();
  int colors = 8;
  s.seq.cup = nullptr;
  s.autoMarginGlitch = false;
  if (haveTerminfo) {
    int n = tigetnum(const_cast<char*>("colors"));
    colors = n > 0 ? n : 0;
    s.seq.cup = TerminfoString("cup");
    s.autoMarginGlitch =
        tigetflag(const_cast<char*>("am")) == 1 && tigetflag(const_cast<char*>("xenl")) != 1;
  }
  // Any value but an empty one asks for no colours (the NO_COLOR convention).
  if (!ConsoleEnv().GetVariable("NO_COLOR").empty()) colors = 0;
  s.seq.clear = Capability(haveTerminfo, "clear", "\x1b[H\x1b[2J");
  s.seq.hideCursor = Capability(haveTerminfo, "civis", "\x1b[?25l");
  s.seq.showCursor = Capability(haveTerminfo, "cnorm", "\x1b[?25h");
  s.seq.underlineCursor = Param(haveTerminfo, "Ss", 3, "");
  s.seq.blockCursor = Param(haveTerminfo, "Ss", 1, "");
  s.seq.ownCursor = s.seq.underlineCursor.empty()     ? ""
                    : TerminfoString("Se") != nullptr ? Expand(TerminfoString("Se"))
                                                      : Param(haveTerminfo, "Ss", 0, "");
  s.seq.reset = Capability(haveTerminfo, "sgr0", "\x1b[0m");
  std::string bold = Capability(haveTerminfo, "bold", "\x1b[1m");
  std::string blink = Capability(haveTerminfo, "blink", "\x1b[5m");
  // PC colour numbers to ANSI ones (the PC has blue at 1, ANSI red).
  static constexpr int kAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  std::array<std::string, 16> foreground;
  std::array<std::string, 8> background;
  for (int c = 0; c < 16; ++c) {
    int base = kAnsi[c & 7];
    if (colors >= 16) {
      // Sixteen colours are only known from terminfo.
      foreground[c] = Param(haveTerminfo, "setaf", base + (c & 8), Sgr((c & 8 ? 90 : 30) + base));
    } else if (colors >= 8) {
      // Bright colours by bold where the terminal has only eight.
      foreground[c] = (c & 8 ? bold : "") + Param(haveTerminfo, "setaf", base, Sgr(30 + base));
    } else {
      foreground[c] = c & 8 ? bold : "";
    }
  }
  std::string reverse = Capability(haveTerminfo, "rev", "\x1b[7m");
  for (int c = 0; c < 8; ++c) {
    if (colors >= 8) {
      background[c] = Param(haveTerminfo, "setab", kAnsi[c], Sgr(40 + kAnsi[c]));
    } else {
      background[c] = c != 0 ? reverse : "";
    }
  }
  s.seq.foreground = foreground;
  s.seq.background = background;
  s.seq.boldForBright = colors < 16;
  s.seq.monochrome = colors < 8;
  for (int a = 0; a < 256; ++a) {
    s.seq.attr[a] = s.seq.reset + foreground[a & 15] + background[(a >> 4) & 7];
    if (a & 0x80) s.seq.attr[a] += blink;
  }
  std::string underline = Capability(haveTerminfo, "smul", "\x1b[4m");
  for (int style = 0; style < 16; ++style) {
    s.seq.mono[style] = s.seq.reset + (style & kMonoBold ? bold : "") +
                        (style & kMonoUnderline ? underline : "") +
                        (style & kMonoReverse ? reverse : "") + (style & kMonoBlink ? blink : "");
  }
}

void AppendCursorAddress(std::string& out, int row, int column) {
  TerminalState& s = S();
  if (s.seq.cup != nullptr) {
    char* r = tiparm(s.seq.cup, row, column);
    if (r != nullptr) {
      out += Expand(r);
      return;
    }
  }
  out += "\x1b[" + std::to_string(row + 1) + ";" + std::to_string(column + 1) + "H";
}

// The glyphs that paint their cell (or part of it) in the foreground colour: the
// shades and the full and half blocks.
bool PaintsWithForeground(uint8_t ch) {
  return (ch >= 176 && ch <= 178) || (ch >= 219 && ch <= 223);
}

// The style that keeps a foreground colour apart from the ones it meets on the
// same line: white bold, yellow (the hot letters) underlined, light red (the
// "SORRY!" heads) both; every other colour plain.
uint8_t MonoForeground(int fore) {
  switch (fore) {
    case 15:
      return kMonoBold;
    case 14:
      return kMonoUnderline;
    case 12:
      return kMonoBold | kMonoUnderline;
    default:
      return 0;
  }
}

// The cell as this terminal shows it. With colours, as it is. Without, its
// attribute becomes a style: a cell in one colour on the same colour is a blank
// (so the blanking fills, character 219 in black on black, stay dark), a
// background other than black is reverse video (so the input fields and the
// selected menu item stand out), a block or shade is painted bold in normal
// video whatever its background (so X-Ref's frame and the filled part of a gauge
// show light), and the foreground colours keep apart by MonoForeground.
Cell Displayed(const Cell& cell) {
  if (!S().seq.monochrome) return cell;
  const int fore = cell.attr & 0x0F;
  const int back = (cell.attr >> 4) & 0x07;
  const uint8_t blink = cell.attr & 0x80 ? kMonoBlink : 0;
  const uint8_t reverse = back != 0 ? kMonoReverse : 0;
  if (fore == back) return Cell{' ', static_cast<uint8_t>(reverse | blink)};
  if (PaintsWithForeground(cell.ch)) {
    // In black the block shows the background around it: reverse video does that.
    return Cell{cell.ch, static_cast<uint8_t>((fore == 0 ? kMonoReverse : kMonoBold) | blink)};
  }
  return Cell{cell.ch, static_cast<uint8_t>(MonoForeground(fore) | reverse | blink)};
}

// From the terminal's current attribute to attr: only the colours that differ,
// or a full reset and set when blink (or the bold of bright colours) changes;
// without colours, the style's full sequence.
void AppendAttributeChange(std::string& out, uint8_t attr) {
  TerminalState& s = S();
  if (s.seq.monochrome) {
    out += s.seq.mono[attr & 0x0F];
    return;
  }
  int changed = s.hostAttr < 0 ? 0xFF : (s.hostAttr ^ attr);
  int needsReset = 0x80 | (s.seq.boldForBright ? 0x08 : 0);
  if (s.hostAttr < 0 || (changed & needsReset) != 0) {
    out += s.seq.attr[attr];
    return;
  }
  if (changed & 0x0F) out += s.seq.foreground[attr & 0x0F];
  if (changed & 0x70) out += s.seq.background[(attr >> 4) & 7];
}

// Writes all of out; retries interrupted and blocked writes. A terminal that is
// gone stops all further output.
void WriteAll(const std::string& out) {
  TerminalState& s = S();
  size_t done = 0;
  while (done < out.size() && !s.gone) {
    ssize_t n = write(s.out, out.data() + done, out.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      s.bytes += static_cast<uint64_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      pollfd p{s.out, POLLOUT, 0};
      poll(&p, 1, 100);
    } else {
      s.gone = true;
    }
  }
}

// A whole number of at most five digits in an environment variable, or -1.
int NumberVariable(const char* name) {
  std::string text = ConsoleEnv().GetVariable(name);
  if (text.empty() || text.size() > 5) return -1;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

// A positive whole number in an environment variable, or 0.
int SizeVariable(const char* name) {
  return std::max(NumberVariable(name), 0);
}

// The terminal database's number for a size capability, or 0. ncurses was told
// (use_env) not to mix the driver's or the environment's size into it.
int DatabaseSize(bool haveTerminfo, const char* name) {
  if (!haveTerminfo) return 0;
  int n = tigetnum(const_cast<char*>(name));
  return n > 0 ? n : 0;
}

bool gHaveTerminfo = false;

// One side of the size: the terminal's own, else (a serial line or a
// pseudo-terminal never sized says 0), as with ncurses, the variable, else the
// terminal database.
void QuerySide(int reported, const char* variable, const char* capability, int* value,
               SizeSource* from) {
  *value = reported;
  *from = SizeSource::Terminal;
  if (*value == 0) {
    *value = SizeVariable(variable);
    *from = SizeSource::Variable;
  }
  if (*value == 0) {
    *value = DatabaseSize(gHaveTerminfo, capability);
    *from = SizeSource::Database;
  }
  if (*value == 0) *from = SizeSource::Nowhere;
}

// The size of the terminal on fd; 0 for a side none knows.
TerminalSize QuerySize(int fd) {
  winsize w{};
  if (ioctl(fd, TIOCGWINSZ, &w) != 0) w = winsize{};
  TerminalSize size;
  QuerySide(w.ws_col, "COLUMNS", "cols", &size.columns, &size.columnsFrom);
  QuerySide(w.ws_row, "LINES", "lines", &size.rows, &size.rowsFrom);
  return size;
}

// Reads the terminal database entry of TERM, once for each TERM seen.
bool SetUpTerminfo(int fd) {
  static std::string loadedFor;
  static bool tried = false;
  const char* term = getenv("TERM");
  std::string name = term != nullptr ? term : "";
  if (tried && name == loadedFor) return gHaveTerminfo;
  if (tried && cur_term != nullptr) del_curterm(cur_term);
  tried = true;
  loadedFor = name;
  use_env(FALSE);  // tigetnum("lines") and ("cols") then give the entry's own values
  int error = 0;
  gHaveTerminfo = setupterm(nullptr, fd, &error) == OK;
  return gHaveTerminfo;
}

// Reads the terminal: bytes put back first, then the read buffer, then the
// descriptor, waiting at most timeoutMs; a signal's wake-up interrupts.
class TerminalSource : public ByteSource {
 public:
  int Get(int timeoutMs) override {
    TerminalState& s = S();
    if (!s.pushedBack.empty()) {
      uint8_t b = s.pushedBack.back();
      s.pushedBack.pop_back();
      return b;
    }
    if (s.bufferStart < s.bufferEnd) return s.buffer[s.bufferStart++];
    if (s.gone) return kClosed;
    for (;;) {
      pollfd p[2] = {{s.in, POLLIN, 0}, {gWakeRead, POLLIN, 0}};
      int r = poll(p, 2, timeoutMs);
      if (r < 0) {
        if (errno == EINTR) return kInterrupted;
        s.gone = true;
        return kClosed;
      }
      if (r == 0) return kTimeout;
      if (p[1].revents & POLLIN) {
        char drain[64];
        while (read(gWakeRead, drain, sizeof drain) > 0) {
        }
        return kInterrupted;
      }
      if (p[0].revents & POLLIN) {
        ssize_t n = read(s.in, s.buffer, sizeof s.buffer);
        if (n > 0) {
          s.bufferStart = 1;
          s.bufferEnd = static_cast<int>(n);
          return s.buffer[0];
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        s.gone = true;  // end of input or EIO: the terminal went away
        return kClosed;
      }
      if (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
        s.gone = true;
        return kClosed;
      }
    }
  }
  void Unget(uint8_t byte) override { S().pushedBack.push_back(byte); }
};

}  // namespace

StartResult Start(int inFd, int outFd, TerminalSize* size) {
  TerminalState& s = S();
  if (s.active) return StartResult::Ok;
  if (!isatty(inFd) || !isatty(outFd)) return StartResult::NotATerminal;
  bool haveTerminfo = SetUpTerminfo(outFd);
  TerminalSize found = QuerySize(outFd);
  if (found.columns < kScreenColumns || found.rows < kScreenRows) {
    *size = found;
    return StartResult::TooSmall;
  }
  const int c = found.columns, r = found.rows;
  if (tcgetattr(inFd, &s.saved) != 0) return StartResult::NotATerminal;
  BuildSequences(haveTerminfo);
  s.glyphs = Cp437Glyphs(LocaleCharacterSet(ConsoleEnv()));

  if (gWakeRead < 0) {
    int p[2];
    if (pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
      gWakeRead = p[0];
      gWakeWrite = p[1];
    }
  }

  // cbreak: keys one at a time, no echo; Ctrl-C still raises SIGINT (noted as
  // Ctrl-Break). Ctrl-\ and Ctrl-Z are disabled: they would stop the program
  // in the middle of a data file update. Ctrl-S/Ctrl-Q flow control off.
  termios t = s.saved;
  t.c_lflag &= ~(ICANON | ECHO | IEXTEN);
  t.c_lflag |= ISIG;
  t.c_iflag &= ~(IXON | ICRNL | INLCR | IGNCR);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  t.c_cc[VQUIT] = _POSIX_VDISABLE;
  t.c_cc[VSUSP] = _POSIX_VDISABLE;
  tcsetattr(inFd, TCSADRAIN, &t);

  s.in = inFd;
  s.out = outFd;
  int escapeDelay = NumberVariable("ESCDELAY");
  s.escapeMs = escapeDelay >= 0 ? escapeDelay : kEscapeTimeoutMs;
  s.columns = c;
  s.rows = r;
  s.gone = false;
  s.bytes = 0;
  s.redrawAll = true;
  s.hostColumn = s.hostRow = -1;
  s.hostAttr = -1;
  s.cursorState = -1;
  s.cursorShape = -1;
  s.pushedBack.clear();
  s.bufferStart = s.bufferEnd = 0;
  gResized = 0;

  gCrashFd = inFd;
  gCrashOut = outFd;
  gCrashTermios = s.saved;
  std::string crashText = s.seq.reset + s.seq.showCursor + s.seq.ownCursor + "\r\n";
  gCrashTextLength = std::min(crashText.size(), sizeof gCrashText);
  crashText.copy(gCrashText, gCrashTextLength);

  struct sigaction sa {};
  sa.sa_handler = OnResize;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGWINCH, &sa, &gOldWinch);
  struct sigaction crash {};
  crash.sa_handler = OnCrash;
  sigemptyset(&crash.sa_mask);
  crash.sa_flags = SA_RESETHAND;
  for (int i = 0; i < 5; ++i) sigaction(kCrashSignals[i], &crash, &gOldCrash[i]);

  s.active = true;
  WriteAll(s.seq.reset + s.seq.clear);
  return StartResult::Ok;
}

bool Active() {
  return S().active;
}
bool Gone() {
  return S().gone;
}

void Present(const Cell* cells, int cursorColumn, int cursorRow, CursorLook cursor) {
  const bool cursorVisible = cursor != CursorLook::Hidden;
  TerminalState& s = S();
  if (!s.active || s.gone) return;
  std::string out;
  if (gResized) {
    gResized = 0;
    TerminalSize now = QuerySize(s.out);
    if (now.columns > 0) s.columns = now.columns;
    if (now.rows > 0) s.rows = now.rows;
    out += s.seq.reset + s.seq.clear;
    s.redrawAll = true;
    s.hostAttr = -1;
    s.hostColumn = s.hostRow = 0;
  }
  // A terminal smaller than the screen shows the part that fits.
  int rows = std::min(kScreenRows, s.rows);
  int columns = std::min(kScreenColumns, s.columns);
  for (int row = 0; row < rows; ++row) {
    for (int column = 0; column < columns; ++column) {
      int i = row * kScreenColumns + column;
      const Cell& cell = cells[i];
      if (!s.redrawAll && s.shown[i].ch == cell.ch && s.shown[i].attr == cell.attr) continue;
      bool lastOfScreen = row == s.rows - 1 && column == s.columns - 1;
      if (lastOfScreen && s.autoMarginGlitch) continue;  // it would scroll the terminal
      if (s.hostRow != row || s.hostColumn != column) AppendCursorAddress(out, row, column);
      Cell shown = Displayed(cell);
      if (s.hostAttr != shown.attr) {
        AppendAttributeChange(out, shown.attr);
        s.hostAttr = shown.attr;
      }
      out += s.glyphs[shown.ch];
      s.shown[i] = cell;
      s.hostRow = row;
      // After the last column the terminal's cursor position depends on its
      // wrap rules; address the next cell explicitly.
      s.hostColumn = column + 1 < s.columns ? column + 1 : -1;
    }
  }
  s.redrawAll = false;
  bool show = cursorVisible && cursorColumn <= columns && cursorRow <= rows;
  if (show && (s.hostRow != cursorRow - 1 || s.hostColumn != cursorColumn - 1)) {
    AppendCursorAddress(out, cursorRow - 1, cursorColumn - 1);
    s.hostRow = cursorRow - 1;
    s.hostColumn = cursorColumn - 1;
  }
  if (s.cursorState != (show ? 1 : 0)) {
    out += show ? s.seq.showCursor : s.seq.hideCursor;
    s.cursorState = show ? 1 : 0;
  }
  if (show && s.cursorShape != static_cast<int>(cursor)) {
    out += cursor == CursorLook::Block ? s.seq.blockCursor : s.seq.underlineCursor;
    s.cursorShape = static_cast<int>(cursor);
  }
  if (!out.empty()) WriteAll(out);
}

DecodeResult ReadKey(std::string& codes) {
  TerminalSource source;
  return DecodeKey(source, codes, S().escapeMs);
}

bool InputReady() {
  TerminalState& s = S();
  if (!s.pushedBack.empty() || s.bufferStart < s.bufferEnd) return true;
  if (!s.active || s.gone) return false;
  pollfd p{s.in, POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR));
}

void DiscardInput() {
  TerminalState& s = S();
  s.pushedBack.clear();
  s.bufferStart = s.bufferEnd = 0;
  if (s.active && !s.gone) tcflush(s.in, TCIFLUSH);
}

void Stop(const Cell* cells, int cursorColumn, int cursorRow) {
  TerminalState& s = S();
  if (!s.active) return;
  if (!s.gone) {
    Present(cells, cursorColumn, cursorRow, CursorLook::Underline);
    std::string out = s.seq.reset + s.seq.showCursor + s.seq.ownCursor;
    int row = std::min(cursorRow, std::min(kScreenRows, s.rows));
    AppendCursorAddress(out, row - 1, 0);
    out += "\n";  // scrolls the terminal when the cursor is on its last row
    WriteAll(out);
    tcsetattr(s.in, TCSADRAIN, &s.saved);
  }
  sigaction(SIGWINCH, &gOldWinch, nullptr);
  for (int i = 0; i < 5; ++i) sigaction(kCrashSignals[i], &gOldCrash[i], nullptr);
  gCrashFd = -1;
  s.active = false;
}

void Wake() {
  if (gWakeWrite >= 0) {
    char b = 1;
    ssize_t ignored = write(gWakeWrite, &b, 1);
    (void)ignored;
  }
}

uint64_t BytesWritten() {
  return S().bytes;
}

}  // namespace platform::terminal
