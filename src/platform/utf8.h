// The one UTF-8 decoder of Tarnwick: strict (no overlong forms, no surrogates,
// nothing above U+10FFFF, no stray continuation bytes), fed one byte at a time so
// that the key decoder can use it on bytes that arrive with timeouts and the
// text conversions on whole strings.
#pragma once

#include <cstdint>
#include <string_view>

namespace platform {

class Utf8Decoder {
 public:
  enum class Step : uint8_t {
    More,     // the sequence needs further bytes
    Done,     // CodePoint() holds a well-formed character
    Invalid,  // the byte cannot start or continue a well-formed sequence
  };
  // Takes the next byte. After Done or Invalid the decoder starts afresh; on
  // Invalid in the middle of a sequence the offending byte was not consumed and
  // may start the next one (the caller feeds it again).
  Step Feed(uint8_t byte);
  uint32_t CodePoint() const { return codePoint_; }
  // Bytes of the sequence taken so far (the lead included).
  int Taken() const { return taken_; }
  bool InSequence() const { return needed_ > 0; }

 private:
  uint32_t codePoint_ = 0;
  uint32_t minimum_ = 0;
  int needed_ = 0;
  int taken_ = 0;
};

// The well-formed character at the start of text: its length in bytes (1 to 4)
// and code point, or 0 when text does not start with one.
int DecodeUtf8At(std::string_view text, uint32_t* codePoint);

}  // namespace platform
