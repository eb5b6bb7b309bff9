// Framed boxes: a frame of box-drawing characters in one of six styles around an
// interior cleared to the background, with an optional dark drop shadow.
#pragma once

#include <cstdint>

namespace console {

enum BoxStyle : uint8_t {
  BoxSingle = 0,
  BoxDouble = 1,
  BoxSolid = 2,
  BoxDoubleHorizontal = 3,
  BoxDoubleVertical = 4,
  BoxBlank = 5,
};

void DrawBox(uint8_t left, uint8_t right, uint8_t top, uint8_t bottom, uint8_t fore, uint8_t back,
             uint8_t style, bool shadow);

}  // namespace console
