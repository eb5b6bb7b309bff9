// The text console: an 80 x 25 screen of code page 437 cells with a cursor and a
// current attribute, keyboard input in DOS key codes, delays and Ctrl-Break.
// Writes only change the cells; a backend presents them (ncursesw on a real
// terminal, coalesced to about one refresh per 30 ms; or headless for tests,
// with a scripted key queue and the cells read back).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cp437.h"
#include "platform/env.h"
#include "platform/text.h"

namespace platform {

constexpr int kScreenColumns = 80;
constexpr int kScreenRows = 25;

struct Cell {
  uint8_t ch = ' ';
  uint8_t attr = 7;
};

enum class ConsoleBackend { Terminal, Headless };

// Exit codes of a console that cannot start (before any file is touched); chosen
// apart from the DOS and input/output error numbers that also end the program.
constexpr int kExitNotATerminal = 120;
constexpr int kExitTerminalTooSmall = 121;

// Starts the console. Terminal: standard input and output must be a terminal of at
// least 80 x 25, otherwise a one-line message goes to standard error and the
// process ends with kExitNotATerminal or kExitTerminalTooSmall; then SIGINT,
// SIGHUP and SIGTERM are deferred (see Ctrl-Break below). Headless: a blank
// screen, no keys queued, and those signals keep the handling the process had
// before any terminal console (by default they end it at once).
void InitConsole(ConsoleBackend backend);
// The terminal backend on the given descriptors instead of standard input and
// output (tests drive it through a pseudo-terminal). Same checks and exits.
void InitConsoleOn(int inFd, int outFd);
// Restores the terminal, leaving the last screen visible with the host cursor on
// the row after the console cursor. Halt() calls it; harmless to call twice.
// Headless: writes the non-blank screen rows (UTF-8) to standard error, so that
// death tests can match the messages a fatal condition left on the screen.
void ShutdownConsole();
bool ConsoleIsHeadless();

// The host the console takes its clock, its sleeps and its size variables from:
// PosixEnv() unless a test installs another (nullptr restores it; the caller
// keeps ownership). Like the terminal it draws on, there is one per process;
// nothing below the screen reads it.
void SetConsoleEnv(Env* env);
Env& ConsoleEnv();

// When set, every write is pushed to the terminal at once (the /BIOS switch).
void SetBiosOutput(bool on);
bool BiosOutput();

// ---- Ordinary console output (at the cursor, in the current attribute).
// Positions outside 1..80 x 1..25 are ignored: the cursor stays.
void GotoXY(int column, int row);
int WhereX();
int WhereY();
// 0..15 set the foreground; 16 or more set foreground c mod 16 and blink.
void TextColor(uint8_t color);
// Background b mod 8.
void TextBackground(uint8_t color);
uint8_t TextAttr();
void SetTextAttr(uint8_t attr);
// Every cell blank in the current attribute; cursor to (1,1).
void ClrScr();
// Writes bytes at the cursor: advance, wrap after column 80, scroll past row 25.
// Byte 13 returns to column 1, 10 moves down a row (scrolling), 7 is ignored,
// 8 moves back one column; every other byte is shown as its cp437 glyph.
void WriteText(std::string_view bytes);
void WriteText(const Text& text);
// A literal would fit both forms above; this one takes it as bytes.
void WriteText(const char* bytes);
void WriteChar(uint8_t ch);
// Writes text at the cursor as WriteText does, but every byte, control codes
// included, is shown as its cp437 glyph and takes one cell (the typed text of a
// field, which may hold any code).
void WriteGlyphs(const Text& text);
// Writes a message at the cursor as WriteText does, but breaks it at a blank
// where a word would run past column 80: the word starts the next row and the
// blanks before it are dropped. A word longer than a row is cut at column 80.
void WriteWrapped(std::string_view message);
// Column 1 of the next row (scrolling past row 25).
void WriteLine();

// ---- Keyboard. Waits for a key; extended keys give 0, then the second code.
// Refreshes the terminal first. A noted Ctrl-Break acts here (see below).
uint8_t ReadKey();
bool KeyPressed();
// Refreshes the terminal, then waits.
void Delay(uint32_t milliseconds);

// ---- BIOS video services, at the console cursor.
// Writes count copies of ch in attr from the cursor on along the rows; the
// cursor does not move, nothing scrolls, cells past (80,25) are not written.
void BiosWriteCharAttr(uint8_t ch, uint8_t attr, uint16_t count);
// The character at the cursor.
uint8_t BiosReadChar();
// Cursor shape by scan lines (6,7 is the normal underline).
void BiosSetCursorShape(uint8_t startLine, uint8_t endLine);
// Border (overscan) colour; terminals have none, so this is only recorded.
void BiosSetBorder(uint8_t color);

// ---- Ctrl-Break, with the terminal backend. SIGINT is noted by the handler; at
// the next key read or console write pending keys are discarded, "^C" and a line
// end are written and the program halts with code 255. SIGHUP and SIGTERM halt
// the same way at the next console operation, without output.
constexpr int kExitBreak = 255;
// Notes a break as the SIGINT handler does (tests use it directly, headless too).
void NoteBreak();

// ---- Pushes pending cell changes to the terminal (no-op when headless).
void RefreshConsole();

// ---- Headless backend, for tests.
// Queues DOS key codes: each byte is one ReadKey result (0 then a code for an
// extended key). When the queue is empty, ReadKey reports the test fault on
// standard error and aborts.
void HeadlessPushKeys(std::string_view codes);
size_t HeadlessPendingKeys();
// Resets the headless console: blank screen in attribute 7, cursor (1,1),
// attribute 7, no keys, no break noted, BIOS output off, cursor shape 6,7.
void HeadlessReset();
Cell CellAt(int column, int row);
// The 80 characters of a row as cp437 bytes.
std::string RowText(int row);
// The same row as UTF-8, trailing blanks removed (for readable test failures).
std::string RowUtf8(int row);
// The whole screen as 25 UTF-8 lines joined with '\n'.
std::string ScreenDump();
// Scan lines of the cursor shape last set (start line in the high byte, end
// line in the low byte), and the border colour last set.
uint16_t CursorShape();
uint8_t BorderColor();
// Milliseconds that headless Delay calls asked for (they do not sleep).
uint64_t HeadlessDelayedMilliseconds();
// Bytes the terminal backend wrote since start (to check coalescing).
uint64_t TerminalBytesWritten();

// ---- Messages longer than a row.
// text as lines of at most width characters, broken at blanks (the blanks at a
// break are dropped); the first line has room for firstWidth only (it starts
// further right), and a word longer than width is cut.
std::vector<std::string> BreakAtBlanks(std::string_view text, int width, int firstWidth);

}  // namespace platform
