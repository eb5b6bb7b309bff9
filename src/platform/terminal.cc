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
  std::string reset;                       // all attributes off
  std::array<std::string, 256> attr;       // attribute byte -> complete SGR change
  std::array<std::string, 16> foreground;  // colour changes alone, between attributes
  std::array<std::string, 8> background;   // that agree in blink (and bold, if used)
  bool boldForBright = false;
  // No colours: cells are shown by Displayed() in the attributes left.
  bool monochrome = false;
  const char* cup = nullptr;  // terminfo cursor address, or null for ANSI
};

struct TerminalState {
  bool active = false;
  bool gone = false;
  int in = -1, out = -1;
  termios saved{};
  int columns = 0, rows = 0;
  bool autoMarginGlitch = false;  // the last cell of the screen scrolls it (no xenl)
  Sequences seq;
  std::array<Cell, kCells> shown{};
  bool redrawAll = true;
  int hostColumn = -1, hostRow = -1;  // 0-based; -1: not known
  int hostAttr = -1;
  int cursorState = -1;  // 1 shown, 0 hidden, -1 not known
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
char gCrashText[64];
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
  s.seq.clear = Capability(haveTerminfo, "clear", "\x1b[H\x1b[2J");
  s.seq.hideCursor = Capability(haveTerminfo, "civis", "\x1b[?25l");
  s.seq.showCursor = Capability(haveTerminfo, "cnorm", "\x1b[?25h");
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

// The cell as this terminal shows it. Without colours, a cell in one colour on
// the same colour is a blank (so the blanking fills, character 219 in black on
// black, stay dark) and a background other than black is reverse video (so the
// input fields and the selected menu item stand out); bright and blink stay.
Cell Displayed(const Cell& cell) {
  if (!S().seq.monochrome) return cell;
  int fore = cell.attr & 0x0F;
  int back = (cell.attr >> 4) & 0x07;
  Cell shown;
  shown.ch = fore == back ? ' ' : cell.ch;
  shown.attr = static_cast<uint8_t>((cell.attr & 0x88) | 0x07 | (back != 0 ? 0x70 : 0));
  return shown;
}

// From the terminal's current attribute to attr: only the colours that differ,
// or a full reset and set when blink (or the bold of bright colours, or the
// reverse video of a terminal without colours) changes.
void AppendAttributeChange(std::string& out, uint8_t attr) {
  TerminalState& s = S();
  int changed = s.hostAttr < 0 ? 0xFF : (s.hostAttr ^ attr);
  int needsReset = 0x80 | (s.seq.boldForBright ? 0x08 : 0) | (s.seq.monochrome ? 0x70 : 0);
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

// A positive whole number in an environment variable, or 0.
int SizeVariable(const char* name) {
  std::string text = ConsoleEnv().GetVariable(name);
  if (text.empty() || text.size() > 5) return 0;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
  }
  return value;
}

// The terminal database's number for a size capability, or 0. ncurses was told
// (use_env) not to mix the driver's or the environment's size into it.
int DatabaseSize(bool haveTerminfo, const char* name) {
  if (!haveTerminfo) return 0;
  int n = tigetnum(const_cast<char*>(name));
  return n > 0 ? n : 0;
}

bool gHaveTerminfo = false;

// The size of the terminal on fd. A side the terminal does not report (a serial
// line or a pseudo-terminal never sized says 0) comes, as with ncurses, from
// LINES or COLUMNS, else from the terminal database; 0 when none knows it.
void QuerySize(int fd, int* columns, int* rows) {
  winsize w{};
  if (ioctl(fd, TIOCGWINSZ, &w) != 0) w = winsize{};
  *columns = w.ws_col;
  *rows = w.ws_row;
  if (*columns == 0) *columns = SizeVariable("COLUMNS");
  if (*columns == 0) *columns = DatabaseSize(gHaveTerminfo, "cols");
  if (*rows == 0) *rows = SizeVariable("LINES");
  if (*rows == 0) *rows = DatabaseSize(gHaveTerminfo, "lines");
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

StartResult Start(int inFd, int outFd, int* columns, int* rows) {
  TerminalState& s = S();
  if (s.active) return StartResult::Ok;
  if (!isatty(inFd) || !isatty(outFd)) return StartResult::NotATerminal;
  bool haveTerminfo = SetUpTerminfo(outFd);
  int c = 0, r = 0;
  QuerySize(outFd, &c, &r);
  if (c < kScreenColumns || r < kScreenRows) {
    *columns = c;
    *rows = r;
    return StartResult::TooSmall;
  }
  if (tcgetattr(inFd, &s.saved) != 0) return StartResult::NotATerminal;
  BuildSequences(haveTerminfo);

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
  s.columns = c;
  s.rows = r;
  s.gone = false;
  s.bytes = 0;
  s.redrawAll = true;
  s.hostColumn = s.hostRow = -1;
  s.hostAttr = -1;
  s.cursorState = -1;
  s.pushedBack.clear();
  s.bufferStart = s.bufferEnd = 0;
  gResized = 0;

  gCrashFd = inFd;
  gCrashOut = outFd;
  gCrashTermios = s.saved;
  std::string crashText = s.seq.reset + s.seq.showCursor + "\r\n";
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

void Present(const Cell* cells, int cursorColumn, int cursorRow, bool cursorVisible) {
  TerminalState& s = S();
  if (!s.active || s.gone) return;
  std::string out;
  if (gResized) {
    gResized = 0;
    int c = 0, r = 0;
    QuerySize(s.out, &c, &r);
    if (c > 0) s.columns = c;
    if (r > 0) s.rows = r;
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
      out += Cp437ToUtf8(shown.ch);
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
  if (!out.empty()) WriteAll(out);
}

DecodeResult ReadKey(std::string& codes) {
  TerminalSource source;
  return DecodeKey(source, codes);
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
    Present(cells, cursorColumn, cursorRow, true);
    std::string out = s.seq.reset + s.seq.showCursor;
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
