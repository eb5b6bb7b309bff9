// Fuzz target of the key decoder: any byte string, decoded key by key to its
// end, must give well-formed DOS key codes, and the same codes whether or not the
// source reports interruptions in the middle of a sequence.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/keys.h"

namespace {

// A byte string that reports kInterrupted once before each byte chosen by a
// mask, and kClosed at its end; bytes put back come out last in, first out.
class InterruptingSource : public platform::ByteSource {
 public:
  InterruptingSource(std::string_view bytes, uint8_t mask) : bytes_(bytes), mask_(mask) {
    pushedBack_.reserve(64);
  }

  int Get(int /*timeoutMs*/) override {
    if (!pushedBack_.empty()) {
      uint8_t b = pushedBack_.back();
      pushedBack_.pop_back();
      return b;
    }
    if (position_ >= bytes_.size()) return kClosed;
    // Each position interrupts at most once, so decoding always moves on.
    if (mask_ != 0 && position_ >= interruptedBefore_ && ((position_ * 37 + 11) & mask_) == 0) {
      interruptedBefore_ = position_ + 1;
      return kInterrupted;
    }
    return static_cast<uint8_t>(bytes_[position_++]);
  }
  void Unget(uint8_t byte) override { pushedBack_.push_back(byte); }

 private:
  std::string_view bytes_;
  uint8_t mask_;
  size_t position_ = 0;
  size_t interruptedBefore_ = 0;
  std::vector<uint8_t> pushedBack_;
};

// Every key's codes in order, each key as its code count and its codes. One
// string, reused buffers: allocations would dominate the run time otherwise.
std::string DecodeAll(platform::ByteSource& source, size_t inputSize) {
  std::string keys;
  keys.reserve(3 * inputSize);
  std::string codes;
  // Each key takes at least one byte and each position interrupts once at most.
  const size_t limit = 2 * inputSize + 2;
  for (size_t calls = 0; calls <= limit; ++calls) {
    codes.clear();
    platform::DecodeResult result = platform::DecodeKey(source, codes);
    switch (result) {
      case platform::DecodeResult::Closed:
        if (!codes.empty()) std::abort();
        return keys;
      case platform::DecodeResult::Interrupted:
      case platform::DecodeResult::Ignored:
        if (!codes.empty()) std::abort();  // no half keys
        break;
      case platform::DecodeResult::Key:
        // One code, or the extended prefix 0 and a second code.
        if (codes.size() == 1 ? codes[0] == '\0' : codes.size() != 2 || codes[0] != '\0') {
          std::abort();
        }
        keys.push_back(static_cast<char>(codes.size()));
        keys += codes;
        break;
    }
  }
  std::abort();  // the decoder stopped taking bytes
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte chooses where interruptions fall; the rest is the input.
  uint8_t mask = data[0] & 0x07;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  platform::StringByteSource plain(bytes, /*closedAtEnd=*/true);
  std::string expected = DecodeAll(plain, bytes.size());
  if (!plain.AtEnd()) std::abort();
  if (mask != 0) {
    InterruptingSource interrupted(bytes, mask);
    if (DecodeAll(interrupted, bytes.size()) != expected) std::abort();
  }
  return 0;
}
