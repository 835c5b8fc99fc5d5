// Little-endian field access for packed records. Records are plain byte arrays;
// every multi-byte field is read and written through these helpers, so fields at
// odd offsets need no special care.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvel {

using Byte = std::uint8_t;

inline std::uint16_t Get16(const Byte* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t Get32(const Byte* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t Get64(const Byte* p) {
  return static_cast<std::uint64_t>(Get32(p)) | (static_cast<std::uint64_t>(Get32(p + 4)) << 32);
}
inline void Put16(Byte* p, std::uint16_t v) {
  p[0] = static_cast<Byte>(v);
  p[1] = static_cast<Byte>(v >> 8);
}
inline void Put32(Byte* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<Byte>(v >> (8 * i));
}
inline void Put64(Byte* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<Byte>(v >> (8 * i));
}

// A length-prefixed text field of capacity N occupies N + 1 bytes: the length
// byte, then N character positions of which the first `length` hold the text.

// The text of a field, its length cut to the field's capacity.
inline std::string GetText(const Byte* field, int capacity) {
  int n = field[0] < capacity ? field[0] : capacity;
  return std::string(reinterpret_cast<const char*>(field + 1), static_cast<std::size_t>(n));
}

// Stores text into a field of the given capacity: the length byte takes the
// text's length cut to the capacity, and that many characters follow. The
// positions behind the text keep what they held.
inline void PutText(Byte* field, int capacity, std::string_view text) {
  std::size_t n = text.size() < static_cast<std::size_t>(capacity) ? text.size()
                                                                  : static_cast<std::size_t>(capacity);
  if (n > 255) n = 255;
  field[0] = static_cast<Byte>(n);
  for (std::size_t i = 0; i < n; ++i) field[1 + i] = static_cast<Byte>(text[i]);
}

}  // namespace korvel
