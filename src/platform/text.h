// Text: the length-prefixed byte string of at most 255 code page 437 characters
// that every layer passes around (names, paths, messages). Comparison is exact,
// byte by byte by unsigned value, the shorter text first when one is a prefix.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

class Text {
 public:
  static constexpr int kMaxLength = 255;

  Text() = default;
  // Bytes are taken as they are (code page 437); anything past 255 is cut.
  Text(std::string_view bytes) { Assign(bytes); }             // NOLINT: implicit on purpose
  Text(const char* bytes) : Text(std::string_view(bytes)) {}  // NOLINT

  void Assign(std::string_view bytes) {
    length_ = 0;
    for (char c : bytes) {
      if (length_ == kMaxLength) break;
      chars_[length_++] = static_cast<uint8_t>(c);
    }
  }

  int Length() const { return length_; }
  bool Empty() const { return length_ == 0; }
  uint8_t operator[](int i) const { return chars_[i]; }
  uint8_t& operator[](int i) { return chars_[i]; }
  const uint8_t* Data() const { return chars_.data(); }

  // Appends one byte; a full text drops it and returns false.
  bool Append(uint8_t c) {
    if (length_ == kMaxLength) return false;
    chars_[length_++] = c;
    return true;
  }
  void Append(const Text& other) {
    for (int i = 0; i < other.Length(); ++i) Append(other[i]);
  }
  void Append(std::string_view bytes) { Append(Text(bytes)); }
  void Append(const char* bytes) { Append(std::string_view(bytes)); }
  // Drops characters past the first n.
  void Cut(int n) {
    if (n < 0) n = 0;
    if (n < length_) length_ = static_cast<uint8_t>(n);
  }
  void SetLength(int n) {
    length_ = static_cast<uint8_t>(n < 0 ? 0 : (n > kMaxLength ? kMaxLength : n));
  }
  void PopBack() {
    if (length_ > 0) --length_;
  }
  void Clear() { length_ = 0; }

  // The raw bytes, for host calls and tests.
  std::string Str() const {
    return std::string(reinterpret_cast<const char*>(chars_.data()), length_);
  }

  // -1, 0 or 1 by the exact byte order of texts.
  static int Compare(const Text& a, const Text& b) {
    int n = a.length_ < b.length_ ? a.length_ : b.length_;
    for (int i = 0; i < n; ++i) {
      if (a.chars_[i] != b.chars_[i]) return a.chars_[i] < b.chars_[i] ? -1 : 1;
    }
    if (a.length_ == b.length_) return 0;
    return a.length_ < b.length_ ? -1 : 1;
  }
  friend bool operator==(const Text& a, const Text& b) { return Compare(a, b) == 0; }
  friend bool operator!=(const Text& a, const Text& b) { return Compare(a, b) != 0; }
  friend bool operator<(const Text& a, const Text& b) { return Compare(a, b) < 0; }

 private:
  uint8_t length_ = 0;
  std::array<uint8_t, kMaxLength> chars_{};
};

inline Text operator+(Text a, const Text& b) {
  a.Append(b);
  return a;
}

}  // namespace platform
