// The strict UTF-8 decoder (see utf8.h). Overlong forms are refused by the
// smallest code point each length may carry, so "\xC1\x82" is never "B".
#include "platform/utf8.h"

namespace platform {

Utf8Decoder::Step Utf8Decoder::Feed(uint8_t byte) {
  if (needed_ == 0) {
    taken_ = 1;
    if (byte < 0x80) {
      codePoint_ = byte;
      return Step::Done;
    }
    if (byte >= 0xC2 && byte <= 0xDF) {
      needed_ = 1, codePoint_ = byte & 0x1Fu, minimum_ = 0x80;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      needed_ = 2, codePoint_ = byte & 0x0Fu, minimum_ = 0x800;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
      needed_ = 3, codePoint_ = byte & 0x07u, minimum_ = 0x10000;
    } else {
      return Step::Invalid;  // a continuation byte, C0, C1 or F5 and above
    }
    return Step::More;
  }
  if ((byte & 0xC0) != 0x80) {
    needed_ = 0;
    return Step::Invalid;
  }
  ++taken_;
  codePoint_ = (codePoint_ << 6) | (byte & 0x3Fu);
  if (--needed_ > 0) return Step::More;
  bool surrogate = codePoint_ >= 0xD800 && codePoint_ <= 0xDFFF;
  if (codePoint_ < minimum_ || surrogate || codePoint_ > 0x10FFFF) return Step::Invalid;
  return Step::Done;
}

int DecodeUtf8At(std::string_view text, uint32_t* codePoint) {
  Utf8Decoder decoder;
  for (size_t i = 0; i < text.size(); ++i) {
    switch (decoder.Feed(static_cast<uint8_t>(text[i]))) {
      case Utf8Decoder::Step::More:
        continue;
      case Utf8Decoder::Step::Done:
        *codePoint = decoder.CodePoint();
        return decoder.Taken();
      case Utf8Decoder::Step::Invalid:
        return 0;
    }
  }
  return 0;  // cut short
}

}  // namespace platform
