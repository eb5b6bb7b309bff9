// The key decoder: the one place where terminal bytes become DOS key codes.
// Printable text arrives as UTF-8 and is taken into code page 437; special keys
// arrive as CSI ("Esc [") or SS3 ("Esc O") sequences in the xterm, tmux and
// Linux console forms; Alt+key arrives as Esc followed by the key.
#include "platform/keys.h"

#include "platform/console.h"
#include "platform/utf8.h"

namespace platform {

StringByteSource::StringByteSource(std::string_view bytes, bool closedAtEnd)
    : bytes_(bytes), closedAtEnd_(closedAtEnd) {}

int StringByteSource::Get(int /*timeoutMs*/) {
  if (!pushedBack_.empty()) {
    uint8_t b = pushedBack_.back();
    pushedBack_.pop_back();
    return b;
  }
  if (position_ >= bytes_.size()) return closedAtEnd_ ? kClosed : kTimeout;
  return static_cast<uint8_t>(bytes_[position_++]);
}

void StringByteSource::Unget(uint8_t byte) {
  pushedBack_.push_back(byte);
}

uint8_t AltLetterScanCode(uint8_t letter) {
  // PC keyboard scan codes of A..Z.
  static constexpr uint8_t kScan[26] = {30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,
                                        49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44};
  if (letter >= 'a' && letter <= 'z') return kScan[letter - 'a'];
  if (letter >= 'A' && letter <= 'Z') return kScan[letter - 'A'];
  return 0;
}

namespace {

enum class Special {
  None,
  Up,
  Down,
  Left,
  Right,
  Home,
  End,
  PageUp,
  PageDown,
  Insert,
  Delete,
  BackTab,
  F1,  // F1..F12 follow in order
};

Special FunctionKey(int n) {
  return static_cast<Special>(static_cast<int>(Special::F1) + n - 1);
}

struct Modifiers {
  bool shift = false, alt = false, ctrl = false;
};

// xterm modifier parameter: 1 + (1 shift, 2 alt, 4 ctrl).
Modifiers FromParameter(int m) {
  Modifiers mods;
  if (m < 2) return mods;
  int bits = m - 1;
  mods.shift = bits & 1;
  mods.alt = bits & 2;
  mods.ctrl = bits & 4;
  return mods;
}

// The second DOS code of a special key under its modifiers (alt first, then ctrl,
// then shift, as the PC BIOS ranks them), or 0 when the PC has no such key.
uint8_t SecondCode(Special key, Modifiers mods) {
  int k = static_cast<int>(key);
  int f1 = static_cast<int>(Special::F1);
  if (k >= f1) {
    int n = k - f1;  // 0..11
    if (n < 10) {
      if (mods.alt) return static_cast<uint8_t>(104 + n);
      if (mods.ctrl) return static_cast<uint8_t>(94 + n);
      if (mods.shift) return static_cast<uint8_t>(84 + n);
      return static_cast<uint8_t>(59 + n);
    }
    int m = n - 10;  // F11, F12
    if (mods.alt) return static_cast<uint8_t>(139 + m);
    if (mods.ctrl) return static_cast<uint8_t>(137 + m);
    if (mods.shift) return static_cast<uint8_t>(135 + m);
    return static_cast<uint8_t>(133 + m);
  }
  struct Codes {
    uint8_t plain, alt, ctrl;
  };
  Codes c{};
  switch (key) {
    case Special::Up:
      c = {72, 152, 141};
      break;
    case Special::Down:
      c = {80, 160, 145};
      break;
    case Special::Left:
      c = {75, 155, 115};
      break;
    case Special::Right:
      c = {77, 157, 116};
      break;
    case Special::Home:
      c = {71, 151, 119};
      break;
    case Special::End:
      c = {79, 159, 117};
      break;
    case Special::PageUp:
      c = {73, 153, 132};
      break;
    case Special::PageDown:
      c = {81, 161, 118};
      break;
    case Special::Insert:
      c = {82, 162, 146};
      break;
    case Special::Delete:
      c = {83, 163, 147};
      break;
    case Special::BackTab:
      return 15;
    default:
      return 0;
  }
  if (mods.alt) return c.alt;
  if (mods.ctrl) return c.ctrl;
  return c.plain;
}

// Reads through a source and remembers what it took, so that an interrupted
// sequence can be put back whole and decoded again after the interruption.
class Reader {
 public:
  Reader(ByteSource& source, int escapeTimeoutMs)
      : source_(source), escapeTimeoutMs_(escapeTimeoutMs) {}

  // The wait after an Esc and between the bytes of a sequence.
  int EscapeWait() const { return escapeTimeoutMs_; }

  // A byte, or a negative ByteSource result. An interruption puts back all taken.
  int Get(int timeoutMs) {
    int b = source_.Get(timeoutMs);
    if (b >= 0) {
      taken_.push_back(static_cast<uint8_t>(b));
    } else if (b == ByteSource::kInterrupted) {
      PutBackAll();
    }
    return b;
  }
  // Returns the last byte taken to the source.
  void UngetLast() {
    source_.Unget(taken_.back());
    taken_.pop_back();
  }

 private:
  void PutBackAll() {
    for (auto it = taken_.rbegin(); it != taken_.rend(); ++it) source_.Unget(*it);
    taken_.clear();
  }

  ByteSource& source_;
  int escapeTimeoutMs_;
  std::vector<uint8_t> taken_;
};

DecodeResult FromSourceResult(int b) {
  if (b == ByteSource::kInterrupted) return DecodeResult::Interrupted;
  if (b == ByteSource::kClosed) return DecodeResult::Closed;
  return DecodeResult::Ignored;  // timeout: the sequence was cut short
}

// An extended key: 0, then its second code.
DecodeResult ExtendedKey(std::string& codes, uint8_t second) {
  codes.push_back('\0');
  codes.push_back(static_cast<char>(second));
  return DecodeResult::Key;
}

DecodeResult Emit(std::string& codes, Special key, Modifiers mods) {
  uint8_t second = SecondCode(key, mods);
  if (second == 0) return DecodeResult::Ignored;
  return ExtendedKey(codes, second);
}

Special FinalKey(uint8_t final) {
  switch (final) {
    case 'A':
      return Special::Up;
    case 'B':
      return Special::Down;
    case 'C':
      return Special::Right;
    case 'D':
      return Special::Left;
    case 'H':
      return Special::Home;
    case 'F':
      return Special::End;
    case 'P':
      return FunctionKey(1);
    case 'Q':
      return FunctionKey(2);
    case 'R':
      return FunctionKey(3);
    case 'S':
      return FunctionKey(4);
    case 'Z':
      return Special::BackTab;
    default:
      return Special::None;
  }
}

Special TildeKey(int n) {
  switch (n) {
    case 1:
    case 7:
      return Special::Home;
    case 2:
      return Special::Insert;
    case 3:
      return Special::Delete;
    case 4:
    case 8:
      return Special::End;
    case 5:
      return Special::PageUp;
    case 6:
      return Special::PageDown;
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
      return FunctionKey(n - 10);
    case 17:
    case 18:
    case 19:
    case 20:
    case 21:
      return FunctionKey(n - 11);
    case 23:
    case 24:
      return FunctionKey(n - 12);
    default:
      return Special::None;
  }
}

// After "Esc [" or "Esc O": parameters, then the final byte.
DecodeResult DecodeSequence(Reader& in, std::string& codes, bool ss3, bool alt) {
  int b = in.Get(in.EscapeWait());
  if (b < 0) return FromSourceResult(b);
  if (!ss3 && b == '[') {
    // Linux console F1..F5: "Esc [ [ A" .. "Esc [ [ E".
    int f = in.Get(in.EscapeWait());
    if (f < 0) return FromSourceResult(f);
    if (f < 'A' || f > 'E') return DecodeResult::Ignored;
    Modifiers mods;
    mods.alt = alt;
    return Emit(codes, FunctionKey(f - 'A' + 1), mods);
  }
  int params[4] = {0, 0, 0, 0};
  int count = 0;
  bool privateForm = false;
  int length = 0;
  while (b >= 0x20 && b <= 0x3F) {  // parameter and intermediate bytes
    if (b >= '0' && b <= '9') {
      if (count < 4 && params[count] < 10000) params[count] = params[count] * 10 + (b - '0');
    } else if (b == ';') {
      ++count;
    } else {
      privateForm = true;  // "?", "<", ">", "=" or intermediates: not a key
    }
    if (++length > 32) return DecodeResult::Ignored;
    b = in.Get(in.EscapeWait());
    if (b < 0) return FromSourceResult(b);
  }
  if (b < 0x40 || b > 0x7E) {
    in.UngetLast();  // not a sequence end: the byte starts the next key
    return DecodeResult::Ignored;
  }
  if (privateForm) return DecodeResult::Ignored;
  uint8_t final = static_cast<uint8_t>(b);
  Modifiers mods;
  Special key = Special::None;
  if (final == '~') {
    key = TildeKey(params[0]);
    mods = FromParameter(params[1]);
  } else if (ss3) {
    // "Esc O 3 P" (the modifier alone) and "Esc O 1 ; 3 P" both occur.
    mods = FromParameter(count >= 1 ? params[1] : params[0]);
    key = FinalKey(final);
    if (key == Special::None) {
      // Keypad in application mode.
      if (final == 'M') {
        codes.push_back(13);
        return DecodeResult::Key;
      }
      static constexpr char kKeypad[] = "*+,-./0123456789";  // 'j' .. 'y'
      if (final >= 'j' && final <= 'y') {
        codes.push_back(kKeypad[final - 'j']);
        return DecodeResult::Key;
      }
      return DecodeResult::Ignored;
    }
  } else {
    key = FinalKey(final);
    mods = FromParameter(params[1]);
  }
  if (key == Special::None) return DecodeResult::Ignored;
  if (alt) mods.alt = true;
  return Emit(codes, key, mods);
}

DecodeResult DecodeUtf8(Reader& in, uint8_t lead, std::string& codes);

// The second code of Alt with a key that is not a letter, as a PC keyboard (US
// layout) gives it: the shifted symbol of a key counts as the key, as with the
// letters; 0 where the PC has no code for the chord (Alt+Space, Alt+Ctrl+key).
uint8_t AltChordCode(uint8_t key) {
  // Alt+1 .. Alt+9 are 120 .. 128, Alt+0 is 129.
  if (key >= '1' && key <= '9') return static_cast<uint8_t>(120 + (key - '1'));
  struct Chord {
    char key;
    uint8_t code;
  };
  static constexpr Chord kChords[] = {
      {'0', 129}, {')', 129}, {'!', 120}, {'@', 121}, {'#', 122}, {'$', 123}, {'%', 124},
      {'^', 125}, {'&', 126}, {'*', 127}, {'(', 128}, {'-', 130}, {'_', 130}, {'=', 131},
      {'+', 131}, {'`', 41},  {'~', 41},  {'[', 26},  {'{', 26},  {']', 27},  {'}', 27},
      {';', 39},  {':', 39},  {'\'', 40}, {'"', 40},  {'\\', 43}, {'|', 43},  {',', 51},
      {'<', 51},  {'.', 52},  {'>', 52},  {'/', 53},  {'?', 53},  {8, 14},    {127, 14},
      {13, 28},   {10, 28},   {9, 165},
  };
  for (const Chord& c : kChords) {
    if (static_cast<uint8_t>(c.key) == key) return c.code;
  }
  return 0;
}

// Alt with key: its extended code, or nothing when the PC has none. Never an Esc:
// a chord typed at a prompt must not end the menu or throw a field away.
DecodeResult AltChord(std::string& codes, uint8_t key) {
  uint8_t code = AltLetterScanCode(key);
  if (code == 0) code = AltChordCode(key);
  if (code == 0) return DecodeResult::Ignored;
  return ExtendedKey(codes, code);
}

// A byte that cannot go on a CSI or SS3 sequence: a control byte, DEL or above.
bool EndsSequence(int b) {
  return b < 0x20 || b >= 0x7F;
}

// Esc is a key of its own only when nothing follows it within the escape
// timeout; whatever follows at once makes it Alt with that key, or one of the
// special-key sequences "Esc [" and "Esc O". Those two are also Alt+[ and
// Alt+Shift+O when nothing, or nothing a sequence could carry on with, follows.
// Esc typed twice is two Escs, as on a PC keyboard, which has no Alt+Esc.
DecodeResult DecodeEscape(Reader& in, std::string& codes) {
  int b = in.Get(in.EscapeWait());
  if (b == ByteSource::kTimeout) {
    codes.push_back(27);
    return DecodeResult::Key;
  }
  if (b < 0) {
    if (b == ByteSource::kClosed) {
      codes.push_back(27);  // the Esc was typed; the end of input shows next
      return DecodeResult::Key;
    }
    return FromSourceResult(b);
  }
  if (b == '[' || b == 'O') {
    int next = in.Get(in.EscapeWait());
    if (next == ByteSource::kTimeout) return AltChord(codes, static_cast<uint8_t>(b));
    if (next < 0) return FromSourceResult(next);
    in.UngetLast();  // the next key, or the sequence's next byte
    if (EndsSequence(next)) return AltChord(codes, static_cast<uint8_t>(b));
    return DecodeSequence(in, codes, b == 'O', false);
  }
  if (b == 27) {
    // "Esc Esc [ ..." is Alt with a special key on some terminals, sent in one
    // piece: only a byte already there counts, so the first Esc of two typed
    // ones acts at once. The second Esc starts the next key.
    int next = in.Get(0);
    if (next == '[' || next == 'O') return DecodeSequence(in, codes, next == 'O', true);
    if (next == ByteSource::kInterrupted) return DecodeResult::Interrupted;
    if (next >= 0) in.UngetLast();
    in.UngetLast();
    codes.push_back(27);
    return DecodeResult::Key;
  }
  if (b >= 0x80) {
    // Alt with a letter beyond ASCII: the PC has no code for it; the whole
    // character is read so that none of its bytes turns into a key.
    std::string dropped;
    DecodeResult r = DecodeUtf8(in, static_cast<uint8_t>(b), dropped);
    return r == DecodeResult::Key ? DecodeResult::Ignored : r;
  }
  return AltChord(codes, static_cast<uint8_t>(b));
}

DecodeResult DecodeUtf8(Reader& in, uint8_t lead, std::string& codes) {
  Utf8Decoder decoder;
  Utf8Decoder::Step step = decoder.Feed(lead);
  while (step == Utf8Decoder::Step::More) {
    int b = in.Get(kEscapeTimeoutMs);
    if (b < 0) return FromSourceResult(b);
    step = decoder.Feed(static_cast<uint8_t>(b));
    if (step == Utf8Decoder::Step::Invalid && (b & 0xC0) != 0x80) {
      in.UngetLast();  // a broken sequence: the byte starts the next key
    }
  }
  if (step != Utf8Decoder::Step::Done) return DecodeResult::Ignored;
  // Only the upper half of the code page is typed as text; the PC glyphs of the
  // control bytes would arrive as control keys.
  int ch = UnicodeToCp437(decoder.CodePoint());
  if (ch < 128) return DecodeResult::Ignored;
  codes.push_back(static_cast<char>(ch));
  return DecodeResult::Key;
}

}  // namespace

DecodeResult DecodeKey(ByteSource& source, std::string& codes, int escapeTimeoutMs) {
  Reader in(source, escapeTimeoutMs);
  int b = in.Get(-1);
  if (b < 0) return FromSourceResult(b);
  switch (b) {
    case 27:
      return DecodeEscape(in, codes);
    case 127:
    case 8:
      codes.push_back(8);
      return DecodeResult::Key;
    case 13:
    case 10:
      codes.push_back(13);
      return DecodeResult::Key;
    case 0:
      return DecodeResult::Ignored;  // Ctrl+Space; 0 is the extended-key prefix
    default:
      break;
  }
  if (b < 128) {
    codes.push_back(static_cast<char>(b));
    return DecodeResult::Key;
  }
  return DecodeUtf8(in, static_cast<uint8_t>(b), codes);
}

}  // namespace platform
