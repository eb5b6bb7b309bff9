// The one-line field editor, the program's only text input, and the prompt
// pattern the commands wrap around it (blue field, edit, recolour to black).
#pragma once

#include <cstdint>

#include "platform/text.h"

namespace console {

using platform::Text;

// The text variable every command passes to EditField.
Text& FieldText();

// Edits text at (column, row) until Enter (text receives the edit) or Esc (text
// unchanged). Row is clamped to 1..24, column to 1..80.
void EditField(uint8_t row, uint8_t column, uint8_t cursorColor, uint8_t fore, uint8_t back,
               uint8_t maxLength, bool digitsOnly, bool masked, bool upperCaseInput, Text& text);

// The commands' prompt pattern on FieldText: FieldText := start; cursor to
// (column, row), WriteRun of maxLength + 1 spaces in (15, 1); EditField(row,
// column, 14, 15, 1, maxLength, false, false, true, FieldText); cursor back and
// RecolorCells(15, 0) over maxLength + 1 cells. Returns FieldText as edited
// (no trimming: callers trim where their command does).
Text& PromptField(uint8_t column, uint8_t row, uint8_t maxLength, const Text& start = Text());

}  // namespace console
