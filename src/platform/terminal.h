// The terminal backend of the console: presents the 80 x 25 cells on a real
// terminal (one buffered write per frame, only the cells that changed) and reads
// its key bytes through the key decoder. Used by console.cc only.
#pragma once

#include <cstdint>
#include <string>

#include "platform/console.h"
#include "platform/keys.h"

namespace platform::terminal {

enum class StartResult { Ok, NotATerminal, TooSmall };

// Where one side of the terminal's size was found.
enum class SizeSource { Terminal, Variable, Database, Nowhere };

struct TerminalSize {
  int columns = 0, rows = 0;
  SizeSource columnsFrom = SizeSource::Nowhere, rowsFrom = SizeSource::Nowhere;
};

// Takes over the terminal on inFd/outFd: cbreak mode with signals kept, no echo,
// blank screen. On TooSmall, *size gives the size found and where.
StartResult Start(int inFd, int outFd, TerminalSize* size);
bool Active();
// True once a write or read found the terminal gone (hang-up, EIO, end of input).
bool Gone();

// How the console's cursor looks: its scan lines give an underline (the PC's
// normal cursor), a block, or none.
enum class CursorLook { Hidden, Underline, Block };

// Brings the terminal up to date with cells (row-major, 80 x 25) and puts the
// host cursor at the console cursor, in the cursor's look where the terminal
// database tells how to set the cursor's shape.
void Present(const Cell* cells, int cursorColumn, int cursorRow, CursorLook cursor);

// Decodes one key from the terminal, waiting for it. Interrupted when a signal
// arrived (Wake) or the terminal was resized.
DecodeResult ReadKey(std::string& codes);
// A byte is waiting (in the decoder's buffer or on the terminal).
bool InputReady();
// Drops every byte typed ahead.
void DiscardInput();

// Presents the last screen, restores the terminal's modes and its own cursor
// shape, and leaves the host cursor at column 1 of the row after the console
// cursor. Without output when the terminal is gone. A crash restores the modes
// and the cursor too.
void Stop(const Cell* cells, int cursorColumn, int cursorRow);

// Wakes a blocked ReadKey; async-signal-safe.
void Wake();

uint64_t BytesWritten();

}  // namespace platform::terminal
