// The one-line field editor: a blinking mark at the end of the text, growth and
// shrinking at the end only, optional upper-casing, digits-only and masked
// modes, Alt shortcuts for six accented letters; Enter accepts, Esc discards.
// Also the prompt pattern that the commands wrap around it.
#include "console/field.h"

#include "console/screen.h"
#include "platform/console.h"

namespace console {

namespace {

constexpr uint8_t kMark = 254;  // small filled square

// The accented letter of an Alt shortcut (second code of the extended key), or 0.
uint8_t AccentOfAltKey(uint8_t second) {
  switch (second) {
    case 30:
      return 160;  // Alt+A: á
    case 18:
      return 130;  // Alt+E: é
    case 23:
      return 161;  // Alt+I: í
    case 24:
      return 162;  // Alt+O: ó
    case 22:
      return 163;  // Alt+U: ú
    case 49:
      return 164;  // Alt+N: ñ
    default:
      return 0;
  }
}

bool DigitsOnlyAccepts(uint8_t key) {
  return (key >= '0' && key <= '9') || key == '.' || key == '-' || key == 8 || key == 13 ||
         key == 27;
}

}  // namespace

Text& FieldText() {
  return Toolkit().FieldText;
}

void EditField(uint8_t row, uint8_t column, uint8_t cursorColor, uint8_t fore, uint8_t back,
               uint8_t maxLength, bool digitsOnly, bool masked, bool upperCaseInput, Text& text) {
  int fieldRow = row < 1 ? 1 : (row > 24 ? 24 : row);
  int firstColumn = column < 1 ? 1 : (column > 80 ? 80 : column);
  Text working = text;
  Text mask;
  int insertion = firstColumn + working.Length();

  for (;;) {
    SetColors(fore, back);
    platform::GotoXY(firstColumn, fieldRow);
    // Each character one cell, whatever its code: a control character typed
    // into the field shows its glyph instead of moving the cursor.
    platform::WriteGlyphs(masked ? mask : working);

    platform::GotoXY(insertion, fieldRow);
    platform::TextColor(static_cast<uint8_t>(cursorColor + 16));  // blinking, background kept
    platform::WriteChar(kMark);
    platform::TextColor(fore);
    platform::GotoXY(insertion, fieldRow);

    uint8_t key = platform::ReadKey();
    if (key == 0) {
      key = AccentOfAltKey(platform::ReadKey());
      if (key == 0) continue;  // every other extended key changes nothing
    }
    if (upperCaseInput) key = UpperCaseKey(key);
    if (digitsOnly && !DigitsOnlyAccepts(key)) continue;

    switch (key) {
      case 8:
        platform::WriteChar(' ');  // removes the mark
        working.PopBack();
        if (masked) mask.PopBack();
        if (insertion > firstColumn) --insertion;
        break;
      case 13:
        text = working;
        platform::GotoXY(insertion, fieldRow);
        platform::WriteChar(' ');
        return;
      case 27:
        return;  // the caller's text is untouched; the field stays as drawn
      default:
        if (working.Length() < maxLength) {
          working.Append(key);
          if (masked) mask.Append('*');
          ++insertion;
        }
        break;
    }
  }
}

Text& PromptField(uint8_t column, uint8_t row, uint8_t maxLength, const Text& start) {
  // The field plus one cell for the mark when the text is full.
  uint8_t cells = static_cast<uint8_t>(maxLength < 255 ? maxLength + 1 : 255);
  FieldText() = start;
  platform::GotoXY(column, row);
  SetColors(15, 1);
  WriteRun(cells, ' ');
  EditField(row, column, 14, 15, 1, maxLength, false, false, true, FieldText());
  platform::GotoXY(column, row);
  RecolorCells(15, 0, cells);
  return FieldText();
}

}  // namespace console
