// The console's screen model (80 x 25 cells, cursor, current attribute), the
// BIOS video services on the same cells, key reading, delays and the deferred
// handling of Ctrl-Break, hang-up and termination (terminal backend only).
// Presents the cells through the terminal backend, coalesced, or keeps them only
// (headless, for tests and programs without a screen).
#include "platform/console.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/exit.h"
#include "platform/terminal.h"
#include "platform/timing.h"

namespace platform {
namespace {

constexpr int kCells = kScreenColumns * kScreenRows;
// Deferred to the next console operation while the terminal backend runs.
constexpr std::array<int, 3> kDeferredSignals = {SIGINT, SIGHUP, SIGTERM};
// Longest time writes may pile up before the terminal is brought up to date.
constexpr uint64_t kRefreshIntervalMs = 30;

struct ConsoleState {
  std::array<Cell, kCells> cells{};
  int column = 1, row = 1;
  uint8_t attr = 7;
  ConsoleBackend backend = ConsoleBackend::Headless;
  bool shutDown = false;
  bool biosOutput = false;
  bool halting = false;  // acting on a signal: no second one interferes
  std::deque<uint8_t> keys;
  uint8_t cursorStart = 6, cursorEnd = 7;
  uint8_t border = 0;
  uint64_t lastRefreshMs = 0;
  uint64_t headlessDelayMs = 0;
  bool deferringSignals = false;
  struct sigaction handlingBefore[kDeferredSignals.size()] = {};  // to give back on leaving
};

// The console's state, made on first use. From then on the exit chain ends by
// shutting the console down (after every step that may still write to it), and
// every tick wait first brings the terminal up to date.
ConsoleState& C() {
  static ConsoleState s;
  static const bool hooked = [] {
    AddFinalExitStep(ShutdownConsole);
    SetBeforeWaitStep(RefreshConsole);
    return true;
  }();
  (void)hooked;
  return s;
}

// The console's host (ConsoleEnv); nullptr: PosixEnv().
Env* gConsoleEnv = nullptr;

// Noted by the signal handlers, acted on at the next console operation.
volatile sig_atomic_t gBreak = 0;
volatile sig_atomic_t gTerminate = 0;

void OnSignal(int sig) {
  int savedErrno = errno;
  if (sig == SIGINT) {
    gBreak = 1;
  } else {
    gTerminate = 1;
  }
  terminal::Wake();
  errno = savedErrno;
}

// Only a program with a screen defers these signals: its console operations come
// often enough to act on them, and the terminal must be restored. A program
// without one (the sample writer, the shell companion) keeps the handling it was
// started with, so it can be stopped like any other; the kernel releases its
// locks, and an update cut short is no worse than a kill.
void DeferSignals() {
  ConsoleState& s = C();
  if (s.deferringSignals) return;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;  // file calls of other layers carry on; the key wait wakes
  for (size_t i = 0; i < kDeferredSignals.size(); ++i) {
    sigaction(kDeferredSignals[i], &sa, &s.handlingBefore[i]);
  }
  s.deferringSignals = true;
}

void StopDeferringSignals() {
  ConsoleState& s = C();
  if (!s.deferringSignals) return;
  for (size_t i = 0; i < kDeferredSignals.size(); ++i) {
    sigaction(kDeferredSignals[i], &s.handlingBefore[i], nullptr);
  }
  s.deferringSignals = false;
}

bool Terminal() {
  return C().backend == ConsoleBackend::Terminal && terminal::Active();
}

terminal::CursorLook CursorLook() {
  const ConsoleState& s = C();
  // Bit 5 of the start line, or a start below the end, hides the cursor; one
  // that starts in the lower half of the cell's 8 scan lines is an underline.
  if ((s.cursorStart & 0x20) != 0 || s.cursorStart > s.cursorEnd) {
    return terminal::CursorLook::Hidden;
  }
  return s.cursorStart >= 4 ? terminal::CursorLook::Underline : terminal::CursorLook::Block;
}

void Present() {
  ConsoleState& s = C();
  if (!Terminal()) return;
  terminal::Present(s.cells.data(), s.column, s.row, CursorLook());
  s.lastRefreshMs = ConsoleEnv().MonotonicMilliseconds();
}

void PutCells(std::string_view bytes, bool controls = true);
void LineEnd();

// Halts on a noted termination or hang-up, or (withBreak) on a noted Ctrl-Break.
void ActOnSignals(bool withBreak) {
  ConsoleState& s = C();
  if (s.halting) return;
  if (gTerminate || terminal::Gone()) {
    s.halting = true;
    gTerminate = 0;
    Halt(kExitBreak);
  }
  if (withBreak && gBreak) {
    s.halting = true;
    gBreak = 0;
    s.keys.clear();
    terminal::DiscardInput();
    PutCells("^C");
    LineEnd();
    Halt(kExitBreak);
  }
}

// After a write: the terminal is brought up to date at once with BIOS output,
// otherwise when the last refresh is older than the refresh interval.
void AfterWrite() {
  ConsoleState& s = C();
  if (!Terminal()) return;
  if (s.biosOutput ||
      ConsoleEnv().MonotonicMilliseconds() - s.lastRefreshMs >= kRefreshIntervalMs) {
    Present();
  }
}

void QueueKeys(std::string_view codes) {
  for (char c : codes) C().keys.push_back(static_cast<uint8_t>(c));
}

// Waits for one key on the terminal and queues its codes.
void QueueTerminalKey() {
  std::string codes;
  terminal::ReadKey(codes);
  QueueKeys(codes);
}

Cell& At(int column, int row) {
  return C().cells[(row - 1) * kScreenColumns + (column - 1)];
}

void ScrollUp() {
  ConsoleState& s = C();
  std::copy(s.cells.begin() + kScreenColumns, s.cells.end(), s.cells.begin());
  std::fill(s.cells.end() - kScreenColumns, s.cells.end(), Cell{' ', s.attr});
}

void NextRow() {
  ConsoleState& s = C();
  if (s.row < kScreenRows) {
    ++s.row;
  } else {
    ScrollUp();
  }
}

void LineEnd() {
  C().column = 1;
  NextRow();
}

// Writes bytes at the cursor; with controls, 13, 10, 7 and 8 act instead of
// showing their glyphs.
void PutCells(std::string_view bytes, bool controls) {
  ConsoleState& s = C();
  for (char c : bytes) {
    uint8_t b = static_cast<uint8_t>(c);
    switch (controls ? b : 32) {
      case 13:
        s.column = 1;
        break;
      case 10:
        NextRow();
        break;
      case 7:
        break;
      case 8:
        if (s.column > 1) --s.column;
        break;
      default:
        At(s.column, s.row) = Cell{b, s.attr};
        if (++s.column > kScreenColumns) LineEnd();
        break;
    }
  }
}

std::string RowAsUtf8(int row) {
  std::string out;
  for (int column = 1; column <= kScreenColumns; ++column) out += Cp437ToUtf8(At(column, row).ch);
  size_t end = out.find_last_not_of(' ');
  out.resize(end == std::string::npos ? 0 : end + 1);
  return out;
}

// Stops a running terminal backend and leaves a blank headless console.
void ResetToHeadless() {
  if (Terminal()) terminal::Stop(C().cells.data(), C().column, C().row);
  StopDeferringSignals();
  ConsoleState& s = C();
  s.backend = ConsoleBackend::Headless;
  s.cells.fill(Cell{});
  s.column = s.row = 1;
  s.attr = 7;
  s.keys.clear();
  s.cursorStart = 6;
  s.cursorEnd = 7;
  s.border = 0;
  s.biosOutput = false;
  s.halting = false;
  s.shutDown = false;
  s.headlessDelayMs = 0;
  gBreak = 0;
  gTerminate = 0;
}

// A message on standard error, broken at blanks to the width of the screen.
void Complain(const std::string& message) {
  std::string text;
  for (const std::string& line : BreakAtBlanks(message, kScreenColumns, kScreenColumns)) {
    text += line + "\n";
  }
  fputs(text.c_str(), stderr);
}

// Where the sides of the size that the terminal did not report came from, e.g.
// "LINES gives 24 lines"; amount is "columns", "lines" or, for both, "80 x 24".
std::string SizeOrigin(terminal::SizeSource from, const std::string& variable,
                       const std::string& amount) {
  switch (from) {
    case terminal::SizeSource::Variable:
      return variable + (variable.find(' ') != std::string::npos ? " give " : " gives ") + amount;
    case terminal::SizeSource::Database:
      return "the terminal database (TERM=" + ConsoleEnv().GetVariable("TERM") + ") gives " +
             amount;
    default:
      return "nothing gives the " + amount;
  }
}

// The refusal of a terminal too small; when the terminal did not report its size
// it says where the size came from and that LINES and COLUMNS decide.
std::string TooSmallMessage(const terminal::TerminalSize& size) {
  using terminal::SizeSource;
  const std::string columns = std::to_string(size.columns);
  const std::string rows = std::to_string(size.rows);
  std::string message =
      "Tarnwick needs a terminal of at least 80 x 25; this one is " + columns + " x " + rows + ".";
  std::string origin;
  if (size.columnsFrom == size.rowsFrom && size.rowsFrom != SizeSource::Nowhere) {
    if (size.rowsFrom == SizeSource::Terminal) return message;
    origin = SizeOrigin(size.rowsFrom, "COLUMNS and LINES", columns + " x " + rows);
  } else {
    if (size.columnsFrom != SizeSource::Terminal) {
      origin = SizeOrigin(size.columnsFrom, "COLUMNS", columns + " columns");
    }
    if (size.rowsFrom != SizeSource::Terminal) {
      if (!origin.empty()) origin += " and ";
      origin +=
          SizeOrigin(size.rowsFrom, "LINES",
                     size.rowsFrom == SizeSource::Nowhere ? std::string("lines") : rows + " lines");
    }
  }
  return message + " The terminal does not report its size: " + origin +
         ". Set LINES and COLUMNS to the size of the terminal.";
}

void StartTerminal(int inFd, int outFd) {
  terminal::TerminalSize size;
  switch (terminal::Start(inFd, outFd, &size)) {
    case terminal::StartResult::Ok:
      break;
    case terminal::StartResult::NotATerminal:
      Complain("Tarnwick needs a terminal: standard input and output must not be redirected.");
      Halt(kExitNotATerminal);
    case terminal::StartResult::TooSmall:
      Complain(TooSmallMessage(size));
      Halt(kExitTerminalTooSmall);
  }
  ConsoleState& s = C();
  s.backend = ConsoleBackend::Terminal;
  s.lastRefreshMs = ConsoleEnv().MonotonicMilliseconds();
}

}  // namespace

void InitConsole(ConsoleBackend backend) {
  ResetToHeadless();
  if (backend == ConsoleBackend::Terminal) {
    DeferSignals();
    StartTerminal(STDIN_FILENO, STDOUT_FILENO);
  }
}

void InitConsoleOn(int inFd, int outFd) {
  ResetToHeadless();
  DeferSignals();
  StartTerminal(inFd, outFd);
}

void ShutdownConsole() {
  ConsoleState& s = C();
  if (s.shutDown) return;
  s.shutDown = true;
  if (Terminal()) {
    terminal::Stop(s.cells.data(), s.column, s.row);
  } else {
    // Headless: the screen's messages go to standard error for the test to see.
    std::string dump;
    for (int row = 1; row <= kScreenRows; ++row) {
      std::string line = RowAsUtf8(row);
      if (!line.empty()) dump += line + "\n";
    }
    if (!dump.empty()) {
      fwrite(dump.data(), 1, dump.size(), stderr);
      fflush(stderr);
    }
  }
  s.backend = ConsoleBackend::Headless;
}

void SetConsoleEnv(Env* env) {
  gConsoleEnv = env;
}

Env& ConsoleEnv() {
  return gConsoleEnv != nullptr ? *gConsoleEnv : *PosixEnv();
}

bool ConsoleIsHeadless() {
  return !Terminal();
}

void SetBiosOutput(bool on) {
  C().biosOutput = on;
}
bool BiosOutput() {
  return C().biosOutput;
}

void GotoXY(int column, int row) {
  ActOnSignals(false);
  if (column < 1 || column > kScreenColumns || row < 1 || row > kScreenRows) return;
  C().column = column;
  C().row = row;
}

int WhereX() {
  return C().column;
}
int WhereY() {
  return C().row;
}

void TextColor(uint8_t color) {
  ConsoleState& s = C();
  s.attr = static_cast<uint8_t>((s.attr & 0x70) | (color & 0x0F) | (color >= 16 ? 0x80 : 0));
}

void TextBackground(uint8_t color) {
  ConsoleState& s = C();
  s.attr = static_cast<uint8_t>((s.attr & 0x8F) | ((color & 0x07) << 4));
}

uint8_t TextAttr() {
  return C().attr;
}
void SetTextAttr(uint8_t attr) {
  C().attr = attr;
}

void ClrScr() {
  ActOnSignals(true);
  ConsoleState& s = C();
  s.cells.fill(Cell{' ', s.attr});
  s.column = s.row = 1;
  AfterWrite();
}

void WriteText(std::string_view bytes) {
  ActOnSignals(true);
  PutCells(bytes);
  AfterWrite();
}

void WriteText(const Text& text) {
  WriteText(std::string_view(reinterpret_cast<const char*>(text.Data()), text.Length()));
}

void WriteText(const char* bytes) {
  WriteText(std::string_view(bytes));
}

void WriteGlyphs(const Text& text) {
  ActOnSignals(true);
  PutCells(std::string_view(reinterpret_cast<const char*>(text.Data()), text.Length()), false);
  AfterWrite();
}

void WriteWrapped(std::string_view message) {
  ActOnSignals(true);
  ConsoleState& s = C();
  std::vector<std::string> lines =
      BreakAtBlanks(message, kScreenColumns, kScreenColumns - s.column + 1);
  for (size_t i = 0; i < lines.size(); ++i) {
    // A line that filled its row has already moved the cursor to the next one.
    if (i > 0 && s.column != 1) LineEnd();
    PutCells(lines[i]);
  }
  AfterWrite();
}

std::vector<std::string> BreakAtBlanks(std::string_view text, int width, int firstWidth) {
  std::vector<std::string> lines;
  std::string line;
  size_t limit = static_cast<size_t>(std::clamp(firstWidth, 1, width));
  const size_t full = static_cast<size_t>(width);
  size_t i = 0;
  while (i < text.size()) {
    size_t wordStart = std::min(text.find_first_not_of(' ', i), text.size());
    size_t wordEnd = std::min(text.find(' ', wordStart), text.size());
    std::string_view blanks = text.substr(i, wordStart - i);
    std::string_view word = text.substr(wordStart, wordEnd - wordStart);
    i = wordEnd;
    if (line.size() + blanks.size() + word.size() <= limit) {
      line.append(blanks);
      line.append(word);
      continue;
    }
    if (word.empty()) break;  // trailing blanks that do not fit are dropped
    if (!line.empty() || limit < full) {
      lines.push_back(line);
      line.clear();
      limit = full;
    }
    while (word.size() > limit) {
      lines.emplace_back(word.substr(0, limit));
      word.remove_prefix(limit);
    }
    line = word;
  }
  lines.push_back(line);
  return lines;
}

void WriteChar(uint8_t ch) {
  char c = static_cast<char>(ch);
  WriteText(std::string_view(&c, 1));
}

void WriteLine() {
  ActOnSignals(true);
  LineEnd();
  AfterWrite();
}

uint8_t ReadKey() {
  ActOnSignals(true);
  ConsoleState& s = C();
  while (s.keys.empty()) {
    if (!Terminal()) {
      fprintf(
          stderr,
          "TEST FAULT: ReadKey called with no scripted key left (HeadlessPushKeys more keys)\n");
      fflush(stderr);
      abort();
    }
    Present();
    QueueTerminalKey();
    // A signal, a key and a signal, or the terminal gone: act before the key.
    ActOnSignals(true);
  }
  uint8_t key = s.keys.front();
  s.keys.pop_front();
  return key;
}

bool KeyPressed() {
  ActOnSignals(true);
  ConsoleState& s = C();
  if (s.keys.empty() && Terminal()) {
    Present();
    while (s.keys.empty() && terminal::InputReady()) {
      QueueTerminalKey();
      ActOnSignals(true);
    }
  }
  return !s.keys.empty();
}

void Delay(uint32_t milliseconds) {
  ActOnSignals(false);
  if (!Terminal()) {
    C().headlessDelayMs += milliseconds;  // tests run at full speed
    return;
  }
  Present();
  ConsoleEnv().SleepMilliseconds(milliseconds);
  ActOnSignals(false);
}

void BiosWriteCharAttr(uint8_t ch, uint8_t attr, uint16_t count) {
  ActOnSignals(true);
  ConsoleState& s = C();
  int start = (s.row - 1) * kScreenColumns + (s.column - 1);
  int end = std::min(kCells, start + static_cast<int>(count));
  for (int i = start; i < end; ++i) s.cells[i] = Cell{ch, attr};
  AfterWrite();
}

uint8_t BiosReadChar() {
  return At(C().column, C().row).ch;
}

void BiosSetCursorShape(uint8_t startLine, uint8_t endLine) {
  C().cursorStart = startLine;
  C().cursorEnd = endLine;
  AfterWrite();
}

void BiosSetBorder(uint8_t color) {
  C().border = color;
}

void NoteBreak() {
  gBreak = 1;
  terminal::Wake();
}

void RefreshConsole() {
  if (Terminal()) Present();
}

void HeadlessPushKeys(std::string_view codes) {
  QueueKeys(codes);
}

size_t HeadlessPendingKeys() {
  return C().keys.size();
}

void HeadlessReset() {
  ResetToHeadless();
}

uint64_t HeadlessDelayedMilliseconds() {
  return C().headlessDelayMs;
}

Cell CellAt(int column, int row) {
  if (column < 1 || column > kScreenColumns || row < 1 || row > kScreenRows) return Cell{};
  return At(column, row);
}

std::string RowText(int row) {
  std::string out;
  if (row < 1 || row > kScreenRows) return out;
  for (int column = 1; column <= kScreenColumns; ++column) {
    out.push_back(static_cast<char>(At(column, row).ch));
  }
  return out;
}

std::string RowUtf8(int row) {
  if (row < 1 || row > kScreenRows) return std::string();
  return RowAsUtf8(row);
}

std::string ScreenDump() {
  std::string out;
  for (int row = 1; row <= kScreenRows; ++row) {
    if (row > 1) out += '\n';
    out += RowAsUtf8(row);
  }
  return out;
}

uint16_t CursorShape() {
  return static_cast<uint16_t>((C().cursorStart << 8) | C().cursorEnd);
}
uint8_t BorderColor() {
  return C().border;
}

uint64_t TerminalBytesWritten() {
  return terminal::BytesWritten();
}

}  // namespace platform
