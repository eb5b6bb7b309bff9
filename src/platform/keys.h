// The key decoder: turns the bytes a terminal sends (UTF-8 text, control bytes,
// CSI/SS3 escape sequences) into DOS key codes, in one place. Bytes come through
// a get/unget interface, so the decoder runs the same on a terminal and on a
// byte string in a test.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Where the decoder reads its bytes.
class ByteSource {
 public:
  // Get results that are not bytes.
  static constexpr int kTimeout = -1;      // nothing arrived within the timeout
  static constexpr int kInterrupted = -2;  // a signal asks the caller to look at its flags
  static constexpr int kClosed = -3;       // end of input: the terminal went away

  virtual ~ByteSource() = default;
  // The next byte (0..255), waiting at most timeoutMs (negative: no limit), or
  // one of the negative results above.
  virtual int Get(int timeoutMs) = 0;
  // Puts a byte back; the next Get returns it. Bytes put back come out last in,
  // first out.
  virtual void Unget(uint8_t byte) = 0;
};

// A ByteSource over a fixed byte string; past its end Get gives kTimeout (or
// kClosed when closedAtEnd).
class StringByteSource : public ByteSource {
 public:
  explicit StringByteSource(std::string_view bytes, bool closedAtEnd = false);
  int Get(int timeoutMs) override;
  void Unget(uint8_t byte) override;
  bool AtEnd() const { return pushedBack_.empty() && position_ >= bytes_.size(); }

 private:
  std::string bytes_;
  size_t position_ = 0;
  bool closedAtEnd_;
  std::vector<uint8_t> pushedBack_;
};

enum class DecodeResult {
  Key,          // one key: codes received one byte, or 0 and the second code
  Ignored,      // bytes were read but give no key (unknown sequence, no cp437 glyph)
  Interrupted,  // the source reported kInterrupted; nothing was decoded
  Closed,       // the source reported kClosed
};

// How long a byte after Esc may take to arrive before the Esc counts alone, unless
// the terminal's user set another wait (the terminal backend reads ESCDELAY).
constexpr int kEscapeTimeoutMs = 60;

// Reads one key from source (waiting without limit for its first byte) and
// appends its DOS codes to codes. escapeTimeoutMs is the wait after an Esc and
// between the bytes of a special key's sequence.
DecodeResult DecodeKey(ByteSource& source, std::string& codes,
                       int escapeTimeoutMs = kEscapeTimeoutMs);

// PC scan code of a letter (either case) as Alt+letter reports it, or 0.
uint8_t AltLetterScanCode(uint8_t letter);

}  // namespace platform
