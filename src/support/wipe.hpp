// Overwriting secrets in memory before it is released, in a way the compiler keeps.
#pragma once

#include <sodium.h>

#include <string>

#include "support/json.hpp"

namespace support {

inline void wipe(void* data, std::size_t size) { sodium_memzero(data, size); }

// Zeroes the whole buffer (not only the characters in use) and empties the string.
inline void wipe(std::string& s) {
  s.resize(s.capacity());  // never reallocates: the spare bytes may hold old contents
  sodium_memzero(s.data(), s.size());
  s.clear();
}

// Zeroes every string (values, not keys) held in a parsed document.
inline void wipe(json::Value& v) {
  if (v.is_string()) {
    wipe(v.get_ref<std::string&>());
  } else if (v.is_structured()) {
    for (auto& member : v) wipe(member);
  }
}

}  // namespace support
