// Code page 437 beside UTF-8: the glyph of each byte and the way back. Part of
// the platform's text handling, so programs without a screen convert names too.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

class Env;

// ---- Code page 437.
// UTF-8 text of a cp437 byte (0..31 as the PC glyphs, 127 as the house).
std::string_view Cp437ToUtf8(uint8_t ch);
// The 256 glyphs as a terminal in the character set codeset (as the locale
// names it, e.g. "ISO-8859-1") shows them: converted with iconv, ASCII kept, and
// a plain stand-in ('-', '|', '+', '#', '?') where the set has no such glyph.
std::array<std::string, 256> Cp437Glyphs(const std::string& codeset);
// The character set of the locale env's variables choose for characters
// (LC_ALL, LC_CTYPE, LANG; the C locale's is ASCII).
std::string LocaleCharacterSet(Env& env);
// The cp437 byte of a Unicode code point, or -1 when cp437 has none.
int UnicodeToCp437(uint32_t codePoint);
// UTF-8 text as cp437 bytes. Bytes that are not well-formed UTF-8, and characters
// cp437 lacks, are kept as they are, so text already in cp437 passes unchanged.
std::string Utf8ToCp437(std::string_view text);

}  // namespace platform
