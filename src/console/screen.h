// Screen primitives every screen of the program is built from: colours, centred
// and repeated writes, BIOS fills and read-back, recolouring, number text,
// upper-casing, and the removal of a scratch file.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/env.h"
#include "platform/text.h"

namespace console {

using platform::Text;

// Foreground fore (16 or more: fore mod 16 with blink), background back mod 8.
void SetColors(uint8_t fore, uint8_t back);
// text centred within columns 1..width of row: column (width - length + 1) div 2;
// column 0 (text as long as the width) writes at the current cursor.
void WriteCentered(uint8_t row, uint8_t width, const Text& text);
// (width - length) div 2 spaces, then text.
Text PadToCenter(uint8_t width, const Text& text);
// a..z to A..Z; every other byte unchanged.
Text UpperCase(Text text);
uint8_t UpperCaseKey(uint8_t key);
// count copies of ch at the cursor in the current colours.
void WriteRun(uint8_t count, uint8_t ch);
Text IntToText(int16_t value);
Text LongToText(int32_t value);
// count cells of ch in attr from the cursor (BIOS fill); the border is set to attr
// when setBorder, else black; the cursor stays.
void FillCells(uint8_t ch, uint8_t attr, uint16_t count, bool setBorder);
uint8_t ReadCellChar();
// count cells from the cursor get (fore, back), keeping their characters.
void RecolorCells(uint8_t fore, uint8_t back, uint8_t count);
// Normal underline cursor (scan lines 6 to 7).
void RestoreCursorShape();
// Opens name read/write; if that works, closes and erases it. Failures are silent.
void DeleteFileIfExists(platform::Env& host, const Text& name);

// ---- Conveniences used by every command screen.
// Cursor to (column, row), then text in (fore, back).
void WriteAt(uint8_t column, uint8_t row, uint8_t fore, uint8_t back, std::string_view text);
void WriteAt(uint8_t column, uint8_t row, uint8_t fore, uint8_t back, const Text& text);
void WriteAt(uint8_t column, uint8_t row, uint8_t fore, uint8_t back, const char* text);
// text in (fore, back) at the cursor.
void WriteColored(uint8_t fore, uint8_t back, std::string_view text);
void WriteColored(uint8_t fore, uint8_t back, const Text& text);
void WriteColored(uint8_t fore, uint8_t back, const char* text);
// Cursor to (column, row), then FillCells of count blocks (219) in attribute 0.
void BlankCells(uint8_t column, uint8_t row, uint16_t count);

// The byte that holds the last key read by the menu and the commands.
uint8_t& LastKey();

// ---- Process-wide state of the toolkit (tests reset it).
struct ToolkitState {
  uint8_t LastKey = 0;
  Text FieldText;  // see field.h
};
ToolkitState& Toolkit();
void ResetToolkit();

}  // namespace console
