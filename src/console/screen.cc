// Screen primitives: colours, centred and repeated writes, BIOS fills and
// read-back, recolouring, number text, upper-casing and the removal of a scratch
// file, all on the platform console. Also the toolkit's process-wide state.
#include "console/screen.h"

#include <string>

#include "platform/console.h"
#include "platform/dos.h"

namespace console {

// The state is built on the first call and lives until the program ends. LastKey and FieldText
// hand out references into this one object, so a change through either is seen by every caller.
ToolkitState& Toolkit() {
  static ToolkitState state;
  return state;
}

// Assigns fresh values over the same object, so references already handed out stay valid but now
// read the defaults.
void ResetToolkit() {
  Toolkit() = ToolkitState();
}

uint8_t& LastKey() {
  return Toolkit().LastKey;
}

void SetColors(uint8_t fore, uint8_t back) {
  platform::TextColor(fore);
  platform::TextBackground(back);
}

void WriteCentered(uint8_t row, uint8_t width, const Text& text) {
  // Halves round up; a text as long as the width gives column 0, which the
  // console ignores, so the text goes where the cursor is.
  int column = (width - text.Length() + 1) / 2;
  // With width 80, a text of 17 starts at (80 - 17 + 1) / 2 = 32.
  platform::GotoXY(column, row);
  platform::WriteText(text);
}

Text PadToCenter(uint8_t width, const Text& text) {
  Text out;
  // Rounds down, unlike WriteCentered: 25 characters in 80 get 27 blanks. A text wider than the
  // width gets none and is not cut; nothing is added on the right.
  for (int i = 0; i < (width - text.Length()) / 2; ++i) out.Append(' ');
  out.Append(text);
  return out;
}

uint8_t UpperCaseKey(uint8_t key) {
  // Only a to z change, so the accented codes the field editor produces pass through as they are.
  return key >= 'a' && key <= 'z' ? static_cast<uint8_t>(key - 32) : key;
}

Text UpperCase(Text text) {
  for (int i = 0; i < text.Length(); ++i) text[i] = UpperCaseKey(text[i]);
  return text;
}

void WriteRun(uint8_t count, uint8_t ch) {
  if (count == 0) return;
  platform::WriteText(std::string(count, static_cast<char>(ch)));
}

Text IntToText(int16_t value) {
  return Text(std::to_string(value));
}
Text LongToText(int32_t value) {
  return Text(std::to_string(value));
}

void FillCells(uint8_t ch, uint8_t attr, uint16_t count, bool setBorder) {
  // Without setBorder the border is set to 0, not left as it was.
  platform::BiosSetBorder(setBorder ? attr : 0);
  platform::BiosWriteCharAttr(ch, attr, count);
}

uint8_t ReadCellChar() {
  return platform::BiosReadChar();
}

void RecolorCells(uint8_t fore, uint8_t back, uint8_t count) {
  SetColors(fore, back);
  // Writing a character back moves the cursor on to the next cell, so the caller must first place
  // it on the first one.
  for (int i = 0; i < count; ++i) platform::WriteChar(ReadCellChar());
}

void RestoreCursorShape() {
  platform::BiosSetCursorShape(6, 7);
}

void DeleteFileIfExists(platform::Env& host, const Text& name) {
  platform::Handle handle = platform::kNoHandle;
  // Opening serves as the existence test; on any open error the file is left alone. The handle is
  // closed before the delete, and a failed delete goes unreported.
  if (platform::DosOpen(host, name, &handle) != platform::DosOk) return;
  platform::DosClose(host, handle);
  platform::DosDelete(host, name);
}

void WriteAt(uint8_t column, uint8_t row, uint8_t fore, uint8_t back, std::string_view text) {
  platform::GotoXY(column, row);
  WriteColored(fore, back, text);
}

void WriteAt(uint8_t column, uint8_t row, uint8_t fore, uint8_t back, const Text& text) {
  platform::GotoXY(column, row);
  WriteColored(fore, back, text);
}

void WriteAt(uint8_t column, uint8_t row, uint8_t fore, uint8_t back, const char* text) {
  WriteAt(column, row, fore, back, std::string_view(text));
}

void WriteColored(uint8_t fore, uint8_t back, const char* text) {
  WriteColored(fore, back, std::string_view(text));
}

void WriteColored(uint8_t fore, uint8_t back, std::string_view text) {
  SetColors(fore, back);
  platform::WriteText(text);
}

void WriteColored(uint8_t fore, uint8_t back, const Text& text) {
  SetColors(fore, back);
  platform::WriteText(text);
}

void BlankCells(uint8_t column, uint8_t row, uint16_t count) {
  platform::GotoXY(column, row);
  // Solid blocks in black on black look empty. The count runs on over row ends: 1360 from column 1
  // of row 3 covers 17 rows, through row 19. Recolouring such a cell would make its block visible.
  FillCells(219, 0, count, false);
}

}  // namespace console
