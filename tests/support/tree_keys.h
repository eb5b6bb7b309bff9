// Keyed records for tree tests and benchmarks: a length-prefixed text key at a
// fixed offset after the links, and the three-way comparison of two such records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/text.h"

namespace fixture {

// Keys are length-prefixed texts at this offset of every keyed record.
constexpr size_t kKeyOffset = 9;

inline uint8_t CompareKeys(const uint8_t* key, const uint8_t* stored) {
  int c = platform::Text::Compare(
      platform::Text(
          std::string_view(reinterpret_cast<const char*>(key + kKeyOffset + 1), key[kKeyOffset])),
      platform::Text(std::string_view(reinterpret_cast<const char*>(stored + kKeyOffset + 1),
                                      stored[kKeyOffset])));
  return c < 0 ? 0 : (c == 0 ? 1 : 2);
}

inline std::string KeyOf(const uint8_t* record) {
  return std::string(reinterpret_cast<const char*>(record + kKeyOffset + 1), record[kKeyOffset]);
}

}  // namespace fixture
