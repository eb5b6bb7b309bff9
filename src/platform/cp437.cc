// Code page 437: the one table of the 256 glyphs as UTF-8 (0 to 31 and 127 as
// the PC shows them), the reverse map from Unicode built from the same table, and
// the glyphs in the character set of a locale that is not UTF-8 (through iconv).
#include "platform/cp437.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "platform/console.h"
#include "platform/env.h"
#include "platform/utf8.h"

namespace platform {
namespace {

// Byte 0 shows blank on a PC; it is given the figure space so that every byte
// keeps a code point of its own and the table maps back without loss.
// clang-format off
constexpr std::array<std::string_view, 256> kCp437Utf8 = {
    "\xe2\x80\x87", "☺", "☻", "♥", "♦", "♣", "♠", "•", "◘", "○", "◙", "♂", "♀", "♪", "♫", "☼",
    "►", "◄", "↕", "‼", "¶", "§", "▬", "↨", "↑", "↓", "→", "←", "∟", "↔", "▲", "▼",
    " ", "!", "\"", "#", "$", "%", "&", "'", "(", ")", "*", "+", ",", "-", ".", "/",
    "0", "1", "2", "3", "4", "5", "6", "7", "8", "9", ":", ";", "<", "=", ">", "?",
    "@", "A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M", "N", "O",
    "P", "Q", "R", "S", "T", "U", "V", "W", "X", "Y", "Z", "[", "\\", "]", "^", "_",
    "`", "a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o",
    "p", "q", "r", "s", "t", "u", "v", "w", "x", "y", "z", "{", "|", "}", "~", "⌂",
    "Ç", "ü", "é", "â", "ä", "à", "å", "ç", "ê", "ë", "è", "ï", "î", "ì", "Ä", "Å",
    "É", "æ", "Æ", "ô", "ö", "ò", "û", "ù", "ÿ", "Ö", "Ü", "¢", "£", "¥", "₧", "ƒ",
    "á", "í", "ó", "ú", "ñ", "Ñ", "ª", "º", "¿", "⌐", "¬", "½", "¼", "¡", "«", "»",
    "░", "▒", "▓", "│", "┤", "╡", "╢", "╖", "╕", "╣", "║", "╗", "╝", "╜", "╛", "┐",
    "└", "┴", "┬", "├", "─", "┼", "╞", "╟", "╚", "╔", "╩", "╦", "╠", "═", "╬", "╧",
    "╨", "╤", "╥", "╙", "╘", "╒", "╓", "╫", "╪", "┘", "┌", "█", "▄", "▌", "▐", "▀",
    "α", "ß", "Γ", "π", "Σ", "σ", "µ", "τ", "Φ", "Θ", "Ω", "δ", "∞", "φ", "ε", "∩",
    "≡", "±", "≥", "≤", "⌠", "⌡", "÷", "≈", "°", "∙", "·", "√", "ⁿ", "²", "■", "\xc2\xa0",
};
// clang-format on

// Decodes one UTF-8 sequence of the table (all are well formed).
constexpr uint32_t DecodeUtf8(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(s[i])); };
  if (s.size() == 1) return b(0);
  if (s.size() == 2) return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
  return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
}

using ReverseMap = std::array<std::pair<uint32_t, uint8_t>, 256>;

ReverseMap BuildReverseMap() {
  ReverseMap map{};
  for (int i = 0; i < 256; ++i) map[i] = {DecodeUtf8(kCp437Utf8[i]), static_cast<uint8_t>(i)};
  std::sort(map.begin(), map.end());
  return map;
}

}  // namespace

std::string_view Cp437ToUtf8(uint8_t ch) {
  return kCp437Utf8[ch];
}

int UnicodeToCp437(uint32_t codePoint) {
  // ASCII control code points stand for themselves (text written through the
  // console keeps its line ends); their PC glyphs map to the same bytes.
  if (codePoint < 0x20 || codePoint == 0x7F) return static_cast<int>(codePoint);
  static const ReverseMap map = BuildReverseMap();
  auto it = std::lower_bound(map.begin(), map.end(), std::pair<uint32_t, uint8_t>{codePoint, 0});
  if (it == map.end() || it->first != codePoint) return -1;
  return it->second;
}

std::string Utf8ToCp437(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    uint32_t code = 0;
    const int length = DecodeUtf8At(text.substr(i), &code);
    const int cp437 = length > 1 ? UnicodeToCp437(code) : -1;
    if (cp437 < 0) {
      out += text[i];
      ++i;
    } else {
      out += static_cast<char>(cp437);
      i += static_cast<size_t>(length);
    }
  }
  return out;
}

namespace {

// A plain character for a glyph that a character set lacks, so that frames,
// blocks and the field mark keep their shape in ASCII; '?' for the rest.
char StandIn(uint8_t ch) {
  if (ch == 0 || ch == 255) return ' ';
  if (ch == 196) return '-';
  if (ch == 205) return '=';
  if (ch == 179 || ch == 186) return '|';
  if (ch >= 180 && ch <= 218) return '+';  // the other lines, corners and crossings
  if ((ch >= 176 && ch <= 178) || (ch >= 219 && ch <= 223) || ch == 254) return '#';
  if (ch == 249 || ch == 250) return '.';
  return '?';
}

bool IsUtf8(std::string_view codeset) {
  std::string name;
  for (char c : codeset) {
    if (c != '-' && c != '_') name += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  }
  return name == "UTF8";
}

// The text converted whole by cd, or "" when the set cannot hold it.
std::string Convert(iconv_t cd, std::string_view text) {
  iconv(cd, nullptr, nullptr, nullptr, nullptr);  // a fresh shift state
  std::string in(text);
  char out[16];
  char* inPointer = in.data();
  size_t inLeft = in.size();
  char* outPointer = out;
  size_t outLeft = sizeof out;
  if (iconv(cd, &inPointer, &inLeft, &outPointer, &outLeft) == static_cast<size_t>(-1) ||
      iconv(cd, nullptr, nullptr, &outPointer, &outLeft) == static_cast<size_t>(-1)) {
    return "";
  }
  return std::string(out, static_cast<size_t>(outPointer - out));
}

}  // namespace

std::array<std::string, 256> Cp437Glyphs(const std::string& codeset) {
  std::array<std::string, 256> glyphs;
  for (int ch = 0; ch < 256; ++ch) glyphs[ch] = std::string(Cp437ToUtf8(static_cast<uint8_t>(ch)));
  if (IsUtf8(codeset)) return glyphs;
  const iconv_t none = reinterpret_cast<iconv_t>(-1);
  iconv_t cd = iconv_open(codeset.c_str(), "UTF-8");
  for (int ch = 0; ch < 256; ++ch) {
    const uint8_t byte = static_cast<uint8_t>(ch);
    // ASCII stays as it is; every character set a terminal uses has it.
    if (ch >= 32 && ch < 127) continue;
    std::string converted = cd != none ? Convert(cd, glyphs[ch]) : "";
    glyphs[ch] = converted.empty() ? std::string(1, StandIn(byte)) : converted;
  }
  if (cd != none) iconv_close(cd);
  return glyphs;
}

std::string LocaleCharacterSet(Env& env) {
  // The locale for characters, chosen as setlocale would: LC_ALL, then LC_CTYPE,
  // then LANG; none is the C locale.
  std::string name;
  for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    name = env.GetVariable(variable);
    if (!name.empty()) break;
  }
  if (name.empty()) name = "C";
  locale_t locale = newlocale(LC_CTYPE_MASK, name.c_str(), static_cast<locale_t>(nullptr));
  // A locale that is not installed: its name may still tell the set.
  if (locale == static_cast<locale_t>(nullptr)) {
    size_t dot = name.find('.');
    if (dot == std::string::npos) return "UTF-8";
    return name.substr(dot + 1, name.find('@', dot) - dot - 1);
  }
  std::string codeset = nl_langinfo_l(CODESET, locale);
  freelocale(locale);
  return codeset;
}

}  // namespace platform
