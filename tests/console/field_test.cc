// The field editor from scripted keys: results of key sequences as a table, and
// the cells the field leaves (text, blinking mark, clamped position, mask).
#include "console/field.h"

#include <gtest/gtest.h>

#include <string>

#include "console/screen.h"
#include "platform/console.h"

namespace console {
namespace {

using platform::CellAt;

class FieldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::HeadlessReset();
    ResetToolkit();
  }
};

std::string Alt(int second) {
  return std::string(1, '\0') + static_cast<char>(second);
}

constexpr uint8_t kMark = 254;
constexpr uint8_t kMarkAttr = 0x80 | 0x10 | 14;  // blinking yellow on blue
constexpr uint8_t kFieldAttr = 0x1F;             // white on blue

struct EditCase {
  const char* name;
  std::string initial;
  std::string keys;
  std::string result;
  uint8_t maxLength = 25;
  bool digitsOnly = false;
  bool masked = false;
  bool upperCase = true;
};

TEST_F(FieldTest, KeySequencesAndResults) {
  const EditCase cases[] = {
      {"letters upper-cased", "", "ab\r", "AB"},
      {"letters kept as typed", "", "ab\r", "ab", 25, false, false, false},
      {"26th character dropped", "", std::string(26, 'x') + "\r", std::string(25, 'X')},
      {"Backspace at the first column", "", "\b\bq\r", "Q"},
      {"Backspace removes the last character", "ABC", "\b\r", "AB"},
      {"Esc keeps the entry text", "HELLO", "\b\bxyz\x1b", "HELLO"},
      {"Esc with an empty entry", "", "ab\x1b", ""},
      {"Alt+N gives n tilde, not upper-cased", "", Alt(49) + "\r", "\xa4"},
      {"the six accented letters", "",
       Alt(30) + Alt(18) + Alt(23) + Alt(24) + Alt(22) + Alt(49) + "\r",
       "\xa0\x82\xa1\xa2\xa3\xa4"},
      {"function and arrow keys change nothing", "AB",
       Alt(59) + Alt(72) + Alt(75) + Alt(83) + Alt(104) + Alt(31) + "\r", "AB"},
      {"digits only ignores letters", "", "1a.-b2\r", "1.-2", 25, true},
      {"digits only still edits", "12", "\b3\r", "13", 25, true},
      {"control characters are kept", "", "\tz\r", "\tZ"},
      {"masked text keeps the initial part", "PW", "ab\r", "PWAB", 25, false, true},
      {"full initial text takes nothing more", "ABCDE", "f\r", "ABCDE", 5},
  };
  for (const EditCase& c : cases) {
    platform::HeadlessReset();
    platform::HeadlessPushKeys(c.keys);
    Text text(c.initial);
    EditField(5, 10, 14, 15, 1, c.maxLength, c.digitsOnly, c.masked, c.upperCase, text);
    EXPECT_EQ(text.Str(), c.result) << c.name;
    EXPECT_EQ(platform::HeadlessPendingKeys(), 0u) << c.name;
  }
}

TEST_F(FieldTest, MarkAtTheInsertionColumnErasedOnEnter) {
  platform::HeadlessPushKeys("ab\x1b");
  Text text;
  EditField(5, 10, 14, 15, 1, 25, false, false, true, text);
  EXPECT_EQ(CellAt(10, 5).ch, 'A');
  EXPECT_EQ(CellAt(11, 5).ch, 'B');
  EXPECT_EQ(CellAt(10, 5).attr, kFieldAttr);
  EXPECT_EQ(CellAt(12, 5).ch, kMark);  // Esc leaves the field as drawn
  EXPECT_EQ(CellAt(12, 5).attr, kMarkAttr);

  platform::HeadlessReset();
  platform::HeadlessPushKeys("ab\r");
  EditField(5, 10, 14, 15, 1, 25, false, false, true, text);
  EXPECT_EQ(CellAt(12, 5).ch, ' ');
  EXPECT_EQ(CellAt(12, 5).attr, kFieldAttr);
  EXPECT_EQ(platform::TextAttr(), kFieldAttr);
}

TEST_F(FieldTest, MarkPositions) {
  const struct {
    const char* name;
    int row, column;
    std::string keys;
    int markRow, markColumn;
    int blankColumn = 0;  // a cell the Backspace space must have cleared
  } cases[] = {
      {"full field: mark in the 26th cell", 5, 10, std::string(26, 'x') + "\x1b", 5, 35},
      {"Backspace on an empty field", 5, 10, "\b\x1b", 5, 10},
      {"Backspace after a letter", 5, 10, "a\b\x1b", 5, 10, 11},
      {"Backspace after three letters", 5, 10, "abc\b\x1b", 5, 12, 13},
      {"row 0 becomes 1", 0, 10, "\x1b", 1, 10},
      {"row 25 becomes 24", 25, 10, "\x1b", 24, 10},
      {"column 90 becomes 80", 5, 90, "\x1b", 5, 80},
      {"column 0 becomes 1", 5, 0, "\x1b", 5, 1},
  };
  for (const auto& c : cases) {
    platform::HeadlessReset();
    platform::HeadlessPushKeys(c.keys);
    Text text;
    EditField(static_cast<uint8_t>(c.row), static_cast<uint8_t>(c.column), 14, 15, 1, 25, false,
              false, true, text);
    EXPECT_EQ(CellAt(c.markColumn, c.markRow).ch, kMark) << c.name;
    EXPECT_EQ(CellAt(c.markColumn, c.markRow).attr, kMarkAttr) << c.name;
    if (c.blankColumn != 0) {
      EXPECT_EQ(CellAt(c.blankColumn, c.markRow).ch, ' ') << c.name;
      EXPECT_EQ(CellAt(c.blankColumn, c.markRow).attr, kFieldAttr) << c.name;
    }
  }
}

// Every code a key can append (all of 0 to 31 but the extended-key prefix 0 and
// the keys that act: Backspace, Enter and Esc) takes one cell with its glyph, and
// the mark moves on; line feed and bell included, which as console output would
// move the cursor or show nothing.
TEST_F(FieldTest, ControlCodesShowTheirGlyphsOneCellEach) {
  for (int code = 1; code < 32; ++code) {
    if (code == 8 || code == 13 || code == 27) continue;
    platform::HeadlessReset();
    std::string keys = "A";
    keys += static_cast<char>(code);
    keys += "B\x1b";
    platform::HeadlessPushKeys(keys);
    Text text;
    EditField(5, 10, 14, 15, 1, 25, false, false, true, text);
    EXPECT_EQ(platform::RowText(5).substr(9, 4), "A" + keys.substr(1, 2) + "\xfe") << code;
    EXPECT_EQ(CellAt(11, 5).attr, kFieldAttr) << code;
    EXPECT_EQ(CellAt(13, 5).attr, kMarkAttr) << code;
    EXPECT_EQ(platform::RowText(6), std::string(80, ' ')) << code;
  }
}

TEST_F(FieldTest, MaskedModeShowsOnlyStarsForTypedCharacters) {
  platform::HeadlessPushKeys("ab\x1b");
  Text text("SECRET");
  EditField(5, 10, 14, 15, 1, 25, false, true, true, text);
  std::string row = platform::RowUtf8(5);
  EXPECT_EQ(row.substr(9, 2), "**");
  EXPECT_EQ(row.find_first_of("SECRTAB"), std::string::npos) << row;
  EXPECT_EQ(CellAt(18, 5).ch, kMark);  // after the eight characters of the text

  platform::HeadlessReset();
  platform::HeadlessPushKeys("abc\b\bd\r");
  text = Text();
  EditField(5, 10, 14, 15, 1, 25, false, true, true, text);
  EXPECT_EQ(text.Str(), "AD");
  EXPECT_EQ(platform::RowUtf8(5), "         **");  // Backspace took its star back
}

TEST_F(FieldTest, PromptFieldPaintsEditsAndRecolours) {
  platform::GotoXY(1, 8);
  WriteColored(3, 0, "Enter User Name :");
  platform::HeadlessPushKeys("joe\r");
  Text& result = PromptField(19, 8, 25);
  EXPECT_EQ(&result, &FieldText());
  EXPECT_EQ(result.Str(), "JOE");
  EXPECT_EQ(platform::RowUtf8(8), "Enter User Name : JOE");
  for (int column = 19; column <= 44; ++column) {
    EXPECT_EQ(CellAt(column, 8).attr, 0x0F) << column;  // white on black after entry
  }
  EXPECT_EQ(CellAt(45, 8).attr, 7);

  platform::HeadlessPushKeys("\r");
  EXPECT_EQ(PromptField(19, 8, 45, "ALIAS.TXT").Str(), "ALIAS.TXT");
}

}  // namespace
}  // namespace console
