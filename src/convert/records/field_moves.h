// A conversion's field moves as data: one line per field of the new layout,
// applied by one routine. Each move reads the old record at `from` and writes
// the new record at `to`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "support/bytes.h"

namespace korvel {

enum class MoveKind : std::uint8_t {
  Bytes,          // copy `size` bytes unchanged
  Text,           // copy a length-prefixed text into a field of capacity `size`
  Widen16To32,    // a 16-bit number zero-extended to 32 bits
  DosTimeToUnix,  // a packed DOS date and time to seconds since 1970
  DateTextToDay,  // a text date of capacity `size` to a day number, 0 when not valid
};

struct FieldMove {
  MoveKind kind;
  std::uint16_t from;
  std::uint16_t to;
  std::uint16_t size;
};

constexpr FieldMove CopyBytes(std::uint16_t from, std::uint16_t to, std::uint16_t count) {
  return {MoveKind::Bytes, from, to, count};
}
constexpr FieldMove CopyText(std::uint16_t from, std::uint16_t to, std::uint16_t targetCapacity) {
  return {MoveKind::Text, from, to, targetCapacity};
}
constexpr FieldMove Widen16(std::uint16_t from, std::uint16_t to) {
  return {MoveKind::Widen16To32, from, to, 2};
}
constexpr FieldMove DosTime(std::uint16_t from, std::uint16_t to) {
  return {MoveKind::DosTimeToUnix, from, to, 4};
}
constexpr FieldMove DateText(std::uint16_t from, std::uint16_t to, std::uint16_t sourceCapacity) {
  return {MoveKind::DateTextToDay, from, to, sourceCapacity};
}

// Copies a text field as text: the target gets the source's length byte cut to
// the target's capacity, followed by that many characters. A damaged length
// byte larger than the source's capacity takes the old bytes that follow the
// field, but never bytes past the end of the old record. The target positions
// behind the text are left as they are (zero in a freshly zeroed record).
void CopyTextField(std::span<const Byte> oldRecord, std::size_t from, std::span<Byte> newRecord,
                   std::size_t to, std::size_t targetCapacity);

// Applies the moves in order. The new record is expected to be zero-filled.
void ApplyMoves(std::span<const Byte> oldRecord, std::span<Byte> newRecord,
                std::span<const FieldMove> moves);

}  // namespace korvel
