// Framed boxes: a frame in one of six styles around an interior cleared to the
// background, each line written in one piece, with an optional drop shadow
// that keeps the characters under it and turns them dark grey on black.
#include "console/box.h"

#include "console/screen.h"
#include "platform/console.h"

namespace console {

namespace {

// Top-left, top, top-right, left, right, bottom-left, bottom, bottom-right.
constexpr uint8_t kFrames[6][8] = {
    {218, 196, 191, 179, 179, 192, 196, 217},  // BoxSingle
    {201, 205, 187, 186, 186, 200, 205, 188},  // BoxDouble
    {219, 223, 219, 219, 219, 219, 220, 219},  // BoxSolid
    {213, 205, 184, 179, 179, 212, 205, 190},  // BoxDoubleHorizontal
    {214, 196, 183, 186, 186, 211, 196, 189},  // BoxDoubleVertical
    {32, 32, 32, 32, 32, 32, 32, 32},          // BoxBlank
};

uint8_t Clamp(uint8_t v, uint8_t high) {
  return v < 1 ? 1 : (v > high ? high : v);
}

Text Line(uint8_t first, uint8_t middle, uint8_t last, int inner) {
  Text line;
  line.Append(first);
  for (int i = 0; i < inner; ++i) line.Append(middle);
  line.Append(last);
  return line;
}

// The cell at the cursor keeps its character and turns dark grey on black.
void ShadowCell(uint8_t column, uint8_t row) {
  SetColors(8, 0);
  platform::GotoXY(column, row);
  platform::WriteChar(ReadCellChar());
}

}  // namespace

void DrawBox(uint8_t left, uint8_t right, uint8_t top, uint8_t bottom, uint8_t fore, uint8_t back,
             uint8_t style, bool shadow) {
  left = Clamp(left, 80);
  right = Clamp(right, 80);
  top = Clamp(top, 24);
  bottom = Clamp(bottom, 24);
  // A box needs two columns for its corners; an unknown style draws single lines.
  if (right <= left) return;
  const uint8_t* f = kFrames[style <= BoxBlank ? style : static_cast<uint8_t>(BoxSingle)];
  int inner = right - left - 1;

  SetColors(fore, back);
  platform::GotoXY(left, top);
  platform::WriteText(Line(f[0], f[1], f[2], inner));

  Text middle = Line(f[3], ' ', f[4], inner);
  for (int row = top + 1; row <= bottom - 1; ++row) {
    platform::GotoXY(left, row);
    platform::WriteText(middle);
    if (shadow && right < 80) {
      ShadowCell(right + 1, row);
      SetColors(fore, back);
    }
  }

  platform::GotoXY(left, bottom);
  platform::WriteText(Line(f[5], f[6], f[7], inner));
  if (shadow && right < 80) ShadowCell(right + 1, bottom);

  if (shadow && bottom < 24) {
    int last = right + 1 < 80 ? right + 1 : 80;
    for (int column = left + 2; column <= last; ++column) ShadowCell(column, bottom + 1);
  }
}

}  // namespace console
