// Packed dates of the user records and their text in the configured order, and
// the small text utilities the commands apply to typed names.
#pragma once

#include <cstdint>

#include "platform/text.h"

namespace bbs {

using platform::Text;

// 3 bytes: year mod 100, month, day.
struct PackedDate {
  uint8_t Year = 0, Month = 0, Day = 0;
};

// " 6-05-95" (dateFormat 0) or " 5/06/95" (any other), dateFormat being the
// configuration's DateFormat.
Text DateText(PackedDate d, uint8_t dateFormat);
void TrimSpaces(Text& text);
void SpacesToZeros(Text& text);
int16_t MinInt(int16_t a, int16_t b);

}  // namespace bbs
