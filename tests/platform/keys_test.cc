// The key decoder from byte strings: text, control keys, CSI/SS3 sequences in
// their xterm, tmux and Linux console forms, Alt combinations and lone Esc.
#include "platform/keys.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

// Every key the bytes give, as DOS codes.
std::string DecodeAll(std::string_view bytes) {
  StringByteSource source(bytes);
  std::string codes;
  while (!source.AtEnd()) {
    // An ignored sequence does not end the loop while bytes are left: in a, euro sign, b the b is
    // still decoded and codes ends as ab. The calls share one string, so the keys pile up in
    // order.
    if (DecodeKey(source, codes) != DecodeResult::Key && source.AtEnd()) break;
  }
  return codes;
}

// An extended key is two bytes, a NUL and then the code. The counted constructor is needed because
// a "\0" literal would convert to an empty string. Codes above 127, such as 152 for Alt+Up, still
// compare byte for byte after the cast.
std::string Ext(int second) {
  return std::string(1, '\0') + static_cast<char>(second);
}

struct KeyCase {
  const char* name;
  std::string bytes;
  std::string codes;
};

TEST(KeyDecoderTest, BytesGiveDosCodes) {
  // Some literals are cut in two because a hex escape swallows every hex digit after it: in one
  // piece, \x1b followed by a would read as the single escape \x1ba. The modifier number selects
  // the code: F1 is 59 plain, 84 with 2 (Shift), 94 with 5 (Ctrl) and 104 with 3 (Alt). Tilde
  // numbers have gaps, 15 for F5 but 17 for F6, so no single offset turns them into codes.
  const KeyCase cases[] = {
      {"letters and digits", "aZ7 ", "aZ7 "},
      {"UTF-8 e acute", "\xc3\xa9", "\x82"},
      {"UTF-8 n tilde and block", "\xc3\xb1\xe2\x96\x88", "\xa4\xdb"},
      {"euro sign is ignored",
       "a\xe2\x82\xac"
       "b",
       "ab"},
      {"broken UTF-8 is ignored",
       "\xc3"
       "a\xff",
       "a"},
      {"overlong e acute is ignored",
       "\xe0\x83\xa9"
       "b",
       "b"},
      {"PC glyph of a control byte is ignored", "\xe2\x98\xba", ""},
      {"Enter as CR and as LF", "\r\n", "\r\r"},
      {"Backspace as DEL and as BS", "\x7f\x08", "\x08\x08"},
      {"Tab", "\t", "\t"},
      {"lone Esc", "\x1b", "\x1b"},
      {"arrows CSI", "\x1b[A\x1b[D\x1b[C\x1b[B", Ext(72) + Ext(75) + Ext(77) + Ext(80)},
      {"arrows SS3", "\x1bOA\x1bOB", Ext(72) + Ext(80)},
      {"Home End CSI and SS3", "\x1b[H\x1b[F\x1bOH\x1bOF", Ext(71) + Ext(79) + Ext(71) + Ext(79)},
      {"tilde forms", "\x1b[1~\x1b[2~\x1b[3~\x1b[4~\x1b[5~\x1b[6~",
       Ext(71) + Ext(82) + Ext(83) + Ext(79) + Ext(73) + Ext(81)},
      {"rxvt Home End", "\x1b[7~\x1b[8~", Ext(71) + Ext(79)},
      {"F1..F4 SS3", "\x1bOP\x1bOQ\x1bOR\x1bOS", Ext(59) + Ext(60) + Ext(61) + Ext(62)},
      {"F5..F10 tilde", "\x1b[15~\x1b[17~\x1b[18~\x1b[19~\x1b[20~\x1b[21~",
       Ext(63) + Ext(64) + Ext(65) + Ext(66) + Ext(67) + Ext(68)},
      {"F1..F5 older tilde", "\x1b[11~\x1b[15~", Ext(59) + Ext(63)},
      {"Linux console F1 F5", "\x1b[[A\x1b[[E", Ext(59) + Ext(63)},
      {"Alt+F1..F4 xterm", "\x1b[1;3P\x1b[1;3Q\x1b[1;3R\x1b[1;3S",
       Ext(104) + Ext(105) + Ext(106) + Ext(107)},
      {"Alt+F5..F10 xterm", "\x1b[15;3~\x1b[17;3~\x1b[18;3~\x1b[19;3~\x1b[20;3~\x1b[21;3~",
       Ext(108) + Ext(109) + Ext(110) + Ext(111) + Ext(112) + Ext(113)},
      {"Alt+F1 as Esc prefix", "\x1b\x1bOP", Ext(104)},
      {"Alt+F1 SS3 modifier form", "\x1bO3P", Ext(104)},
      {"Shift and Ctrl F1", "\x1b[1;2P\x1b[1;5P", Ext(84) + Ext(94)},
      {"Alt+Up", "\x1b[1;3A", Ext(152)},
      {"Alt+letters",
       "\x1b"
       "a\x1b"
       "e\x1b"
       "i\x1b"
       "o\x1b"
       "u\x1b"
       "n",
       Ext(30) + Ext(18) + Ext(23) + Ext(24) + Ext(22) + Ext(49)},
      {"Alt+rest of the alphabet", "\x1bq\x1bw\x1bz\x1bm\x1bQ",
       Ext(16) + Ext(17) + Ext(44) + Ext(50) + Ext(16)},
      {"Alt+digits",
       "\x1b"
       "1\x1b"
       "0",
       Ext(120) + Ext(129)},
      {"Shift+Tab", "\x1b[Z", Ext(15)},
      {"unknown sequences are ignored",
       "\x1b[99~\x1b[?1;2c"
       "x",
       "x"},
      {"keypad application mode", "\x1bOM\x1bOq", "\r1"},
  };
  for (const KeyCase& c : cases) {
    EXPECT_EQ(DecodeAll(c.bytes), c.codes) << c.name;
  }
}

// Alt+key arrives as Esc and the key at once. A chord gives the PC's extended
// code or nothing, never an Esc (which would end the menu or drop a field), and
// the key after it is read whole.
TEST(KeyDecoderTest, AltChordsGiveTheirPcCodeAndNeverEsc) {
  // What follows two Escs decides their meaning. Esc Esc O P in the table above is Alt+F1 (104)
  // with no Esc, but Esc Esc x is a lone Esc and then Alt+x (45). With three Escs before [A, the
  // first stands alone and the rest is Alt+Up (152). Likewise Esc [ is Alt+[ (26) at the end of
  // the input or before Enter, yet starts an arrow key before A.
  const KeyCase cases[] = {
      {"Alt+`", "\x1b`", Ext(41)},
      {"Alt+-", "\x1b-", Ext(130)},
      {"Alt+=", "\x1b=", Ext(131)},
      {"Alt+]", "\x1b]", Ext(27)},
      {"Alt+;", "\x1b;", Ext(39)},
      {"Alt+'", "\x1b'", Ext(40)},
      {"Alt+\\", "\x1b\\", Ext(43)},
      {"Alt+,", "\x1b,", Ext(51)},
      {"Alt+.", "\x1b.", Ext(52)},
      {"Alt+/", "\x1b/", Ext(53)},
      {"Alt+Shift gives the key's code", "\x1b_\x1b+\x1b{\x1b?\x1b!\x1b)",
       Ext(130) + Ext(131) + Ext(26) + Ext(53) + Ext(120) + Ext(129)},
      {"Alt+Backspace as DEL and as BS", "\x1b\x7f\x1b\x08", Ext(14) + Ext(14)},
      {"Alt+Enter as CR and as LF", "\x1b\r\x1b\n", Ext(28) + Ext(28)},
      {"Alt+Tab", "\x1b\t", Ext(165)},
      {"Alt+Space is dropped", "\x1b a", "a"},
      {"Alt+Ctrl+A is dropped",
       "\x1b\x01"
       "a",
       "a"},
      {"Alt+e acute is dropped whole",
       "\x1b\xc3\xa9"
       "a",
       "a"},
      // Esc typed twice is two Escs; a PC keyboard gives no Alt+Esc.
      {"Esc Esc", "\x1b\x1b", "\x1b\x1b"},
      {"Esc, then Alt+x", "\x1b\x1bx", "\x1b" + Ext(45)},
      {"Esc three times", "\x1b\x1b\x1b", "\x1b\x1b\x1b"},
      {"Esc, then Alt+Up as Esc Esc [ A", "\x1b\x1b\x1b[A", "\x1b" + Ext(152)},
      // Alt+[ is "Esc [" with nothing a sequence could carry on with after it.
      {"Alt+[ alone", "\x1b[", Ext(26)},
      {"Alt+[ then Enter", "\x1b[\r", Ext(26) + "\r"},
      {"Alt+[ then Backspace", "\x1b[\x7f", Ext(26) + "\x08"},
      {"Alt+[ twice", "\x1b[\x1b[", Ext(26) + Ext(26)},
      {"Alt+[ then Up", "\x1b[\x1b[A", Ext(26) + Ext(72)},
      {"Alt+[ then Esc", "\x1b[\x1b", Ext(26) + "\x1b"},
      {"Alt+Shift+O then Enter", "\x1bO\r", Ext(24) + "\r"},
  };
  for (const KeyCase& c : cases) {
    EXPECT_EQ(DecodeAll(c.bytes), c.codes) << c.name;
  }
}

TEST(KeyDecoderTest, AltLetterScanCodesCoverTheAlphabet) {
  // Scan codes follow the keyboard's rows, not the alphabet, so the letters are spelled in that
  // order: Q to P are 16 to 25, A to L 30 to 38, Z to M 44 to 50. The two lists are matched by
  // index and must stay the same length.
  const std::string letters = "QWERTYUIOPASDFGHJKLZXCVBNM";
  const int scan[] = {16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 30, 31, 32,
                      33, 34, 35, 36, 37, 38, 44, 45, 46, 47, 48, 49, 50};
  for (size_t i = 0; i < letters.size(); ++i) {
    EXPECT_EQ(AltLetterScanCode(static_cast<uint8_t>(letters[i])), scan[i]) << letters[i];
  }
  // 0 is the answer for a character that is no letter; Alt+1 still decodes, to 120 in the first
  // table.
  EXPECT_EQ(AltLetterScanCode('1'), 0);
}

// A source that reports an interruption after a given number of bytes.
class InterruptingSource : public StringByteSource {
 public:
  InterruptingSource(std::string_view bytes, int interruptAfter)
      : StringByteSource(bytes), left_(interruptAfter) {}
  int Get(int timeoutMs) override {
    // Compares before counting down: with 0 the first Get is interrupted, with 2 the third. left_
    // then drops below zero, so the interruption comes once and a retry can finish.
    if (left_-- == 0) return kInterrupted;
    return StringByteSource::Get(timeoutMs);
  }

 private:
  int left_;
};

TEST(KeyDecoderTest, InterruptedSequenceIsDecodedWholeAfterwards) {
  // Lets 0 to 3 reads through before the interruption. Bytes already taken must survive it,
  // because the second call on the same source has to give F5 (63) and not stray text, and codes
  // must stay empty until the key is whole.
  for (int after = 0; after < 4; ++after) {
    InterruptingSource source("\x1b[15~", after);
    std::string codes;
    EXPECT_EQ(DecodeKey(source, codes), DecodeResult::Interrupted) << after;
    EXPECT_EQ(codes, "") << after;
    EXPECT_EQ(DecodeKey(source, codes), DecodeResult::Key) << after;
    EXPECT_EQ(codes, Ext(63)) << after;
  }
}

TEST(KeyDecoderTest, EndOfInputIsReported) {
  StringByteSource source("", true);
  std::string codes;
  // Closed is kept apart from Interrupted, after which the same call can be tried again.
  EXPECT_EQ(DecodeKey(source, codes), DecodeResult::Closed);
}

}  // namespace
}  // namespace platform
