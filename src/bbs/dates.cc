// Packed dates shown in the order the configuration selects, and the small text
// utilities the commands apply to typed names.
#include "bbs/dates.h"

#include <string>

#include "bbs/config.h"

namespace bbs {

namespace {

// value in decimal, right-aligned in two characters (three for 100 and more).
Text Field2(uint8_t value) {
  std::string digits = std::to_string(value);
  if (digits.size() < 2) digits.insert(0, 2 - digits.size(), ' ');
  return Text(digits);
}

}  // namespace

Text DateText(PackedDate d, uint8_t dateFormat) {
  Text month = Field2(d.Month);
  Text day = Field2(d.Day);
  Text result;
  if (dateFormat == 0) {
    SpacesToZeros(day);
    result = month + Text("-") + day + Text("-");
  } else {
    SpacesToZeros(month);
    result = day + Text("/") + month + Text("/");
  }
  Text year = Field2(d.Year);
  SpacesToZeros(year);
  return result + year;
}

void TrimSpaces(Text& text) {
  int start = 0;
  while (start < text.Length() && text[start] == ' ') ++start;
  int end = text.Length();
  while (end > start && text[end - 1] == ' ') --end;
  Text trimmed;
  for (int i = start; i < end; ++i) trimmed.Append(text[i]);
  text = trimmed;
}

void SpacesToZeros(Text& text) {
  for (int i = 0; i < text.Length(); ++i) {
    if (text[i] == ' ') text[i] = '0';
  }
}

int16_t MinInt(int16_t a, int16_t b) {
  return a < b ? a : b;
}

}  // namespace bbs
