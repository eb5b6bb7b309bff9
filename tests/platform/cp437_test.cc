// The code page 437 table: every byte round-trips through its code point, and
// the glyphs the screens rely on are the PC's.
#include <gtest/gtest.h>

#include "platform/console.h"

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
               {"cut \xc3", "cut \xc3"}};
  for (const auto& c : cases) EXPECT_EQ(Utf8ToCp437(c.utf8), c.cp437) << c.utf8;
}

}  // namespace
}  // namespace platform
