// The code page 437 table: every byte round-trips through its code point, and
// the glyphs the screens rely on are the PC's.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <string>

#include "platform/console.h"
#include "platform/utf8.h"

namespace platform {
namespace {

uint32_t DecodeOne(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(s[i])); };
  switch (s.size()) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return 0xFFFFFFFF;
  }
}

TEST(Cp437Test, EveryByteMapsBack) {
  for (int b = 0; b < 256; ++b) {
    uint32_t cp = DecodeOne(Cp437ToUtf8(static_cast<uint8_t>(b)));
    EXPECT_EQ(UnicodeToCp437(cp), b) << "byte " << b << " code point " << cp;
  }
}

TEST(Cp437Test, KnownGlyphs) {
  const struct {
    uint8_t byte;
    const char* utf8;
  } cases[] = {{219, "█"}, {176, "░"}, {254, "■"}, {1, "☺"},   {130, "é"}, {164, "ñ"},
               {196, "─"}, {201, "╔"}, {127, "⌂"}, {'A', "A"}, {223, "▀"}, {220, "▄"}};
  for (const auto& c : cases) EXPECT_EQ(Cp437ToUtf8(c.byte), c.utf8) << int(c.byte);
}

TEST(Cp437Test, CodePointsOutsideTheCodePage) {
  EXPECT_EQ(UnicodeToCp437(0x20AC), -1);  // euro sign
  EXPECT_EQ(UnicodeToCp437(0x00E9), 130);
  EXPECT_EQ(UnicodeToCp437('\n'), '\n');
}

// Names given in UTF-8 (the shell's) become the bytes the files hold; bytes that
// are not UTF-8, or characters the code page lacks, pass unchanged.
TEST(Cp437Test, Utf8TextToCodePageBytes) {
  const struct {
    const char* utf8;
    std::string cp437;
  } cases[] = {{"ABC", "ABC"},
               {"Jos\xc3\xa9 Pe\xc3\xb1o", "Jos\x82 Pe\xa4o"},
               {"\xe2\x96\x88", "\xdb"},
               {"raw \x82\xa4", "raw \x82\xa4"},
               {"\xe2\x82\xac", "\xe2\x82\xac"},  // the euro sign has no byte
               {"cut \xc3", "cut \xc3"},
               // Overlong forms and encoded surrogates are not UTF-8: kept as bytes,
               // so an overlong "B" never matches a name with a B.
               {"\xc1\x82LAZE", "\xc1\x82LAZE"},
               {"\xe0\x83\xa9", "\xe0\x83\xa9"},
               {"\xed\xa0\x80", "\xed\xa0\x80"}};
  for (const auto& c : cases) EXPECT_EQ(Utf8ToCp437(c.utf8), c.cp437) << c.utf8;
}

// The one decoder: every well-formed length, and each way a sequence is not.
TEST(Utf8DecoderTest, StrictForms) {
  const struct {
    std::string bytes;
    int length;  // 0: refused
    uint32_t codePoint;
  } cases[] = {{"A", 1, 'A'},
               {"\xc3\xa9", 2, 0xE9},
               {"\xe2\x96\x88", 3, 0x2588},
               {"\xf0\x9f\x98\x80", 4, 0x1F600},
               {"\xf4\x8f\xbf\xbf", 4, 0x10FFFF},
               {"\xc1\x82", 0, 0},          // overlong B
               {"\xc0\x80", 0, 0},          // overlong NUL
               {"\xe0\x80\xaf", 0, 0},      // overlong slash
               {"\xf0\x82\x82\xac", 0, 0},  // overlong euro sign
               {"\xed\xb0\x80", 0, 0},      // a surrogate
               {"\xf4\x90\x80\x80", 0, 0},  // above U+10FFFF
               {"\x82", 0, 0},              // a stray continuation
               {"\xc3"
                "A",
                0, 0},               // cut by another character
               {"\xe2\x96", 0, 0}};  // cut by the end
  for (const auto& c : cases) {
    uint32_t code = 0;
    EXPECT_EQ(DecodeUtf8At(c.bytes, &code), c.length) << c.bytes;
    if (c.length > 0) {
      EXPECT_EQ(code, c.codePoint) << c.bytes;
    }
  }
}

// The glyphs in another character set: converted where the set has them (KOI8-R
// has the box lines, Latin-1 the accented letters), a plain stand-in where it
// has not, ASCII unchanged, and UTF-8 as the table has it.
TEST(Cp437Test, GlyphsInTheCharacterSetOfTheLocale) {
  const struct {
    const char* codeset;
    uint8_t byte;
    std::string shown;
  } cases[] = {
      {"UTF-8", 219, "\xe2\x96\x88"}, {"utf8", 130, "\xc3\xa9"},    {"ISO-8859-1", 130, "\xe9"},
      {"ISO-8859-1", 164, "\xf1"},    {"ISO-8859-1", 255, "\xa0"},  {"ISO-8859-1", 'A', "A"},
      {"ISO-8859-1", 219, "#"},       {"ISO-8859-1", 254, "#"},     {"ISO-8859-1", 196, "-"},
      {"ISO-8859-1", 205, "="},       {"ISO-8859-1", 186, "|"},     {"ISO-8859-1", 201, "+"},
      {"ISO-8859-1", 1, "?"},         {"ISO-8859-1", 0, " "},       {"KOI8-R", 196, "\x80"},
      {"KOI8-R", 219, "\x8d"},        {"KOI8-R", 130, "?"},         {"ANSI_X3.4-1968", 130, "?"},
      {"ANSI_X3.4-1968", 179, "|"},   {"ANSI_X3.4-1968", 'z', "z"}, {"NO-SUCH-SET", 219, "#"},
      {"NO-SUCH-SET", '~', "~"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Cp437Glyphs(c.codeset)[c.byte], c.shown) << c.codeset << " " << int(c.byte);
  }
}

TEST(Cp437Test, CharacterSetOfTheLocale) {
  const struct {
    const char* lcAll;
    const char* lang;
    const char* codeset;
  } cases[] = {
      {"", "C.UTF-8", "UTF-8"},
      {"C", "C.UTF-8", "ANSI_X3.4-1968"},
      {"", "", "ANSI_X3.4-1968"},
      {"", "xx_YY.ISO-8859-15", "ISO-8859-15"},  // not installed: its name tells
      {"", "xx_YY", "UTF-8"},
  };
  // The process's own settings come back afterwards.
  const std::array<const char*, 3> names = {"LC_ALL", "LC_CTYPE", "LANG"};
  std::array<std::string, 3> saved;
  std::array<bool, 3> wasSet{};
  for (size_t i = 0; i < names.size(); ++i) {
    const char* value = std::getenv(names[i]);
    wasSet[i] = value != nullptr;
    if (value != nullptr) saved[i] = value;
  }
  for (const auto& c : cases) {
    setenv("LC_ALL", c.lcAll, 1);
    unsetenv("LC_CTYPE");
    setenv("LANG", c.lang, 1);
    EXPECT_EQ(LocaleCharacterSet(*PosixEnv()), c.codeset) << c.lcAll << " " << c.lang;
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (wasSet[i]) {
      setenv(names[i], saved[i].c_str(), 1);
    } else {
      unsetenv(names[i]);
    }
  }
}

}  // namespace
}  // namespace platform
