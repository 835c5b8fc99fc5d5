/*
 * Fills a new record from an old one by walking a table of moves, each giving a kind, two offsets
 * and a size. Text goes through CopyTextField, while the other kinds are copied or converted in
 * the loop itself. Target bytes that no move writes keep their contents, so the record must arrive
 * zero-filled.
 */
#include "convert/records/field_moves.h"

#include <algorithm>
#include <cassert>
#include <string_view>

#include "support/dates.h"

namespace korvel {

void CopyTextField(std::span<const Byte> oldRecord, std::size_t from, std::span<Byte> newRecord,
                   std::size_t to, std::size_t targetCapacity) {
  assert(from < oldRecord.size() && to + targetCapacity < newRecord.size());
  const std::size_t available = oldRecord.size() - from - 1;
  // Keeps the copy inside the target field and the old record: a length byte of 200 with a
  // capacity of 40 gives 40, which is also the length stored.
  const std::size_t n = std::min({static_cast<std::size_t>(oldRecord[from]), targetCapacity, available});
  newRecord[to] = static_cast<Byte>(n);
  std::copy_n(oldRecord.begin() + static_cast<std::ptrdiff_t>(from + 1), n,
              newRecord.begin() + static_cast<std::ptrdiff_t>(to + 1));
}

void ApplyMoves(std::span<const Byte> oldRecord, std::span<Byte> newRecord,
                std::span<const FieldMove> moves) {
  for (const FieldMove& m : moves) {
    const Byte* src = oldRecord.data() + m.from;
    Byte* dst = newRecord.data() + m.to;
    switch (m.kind) {
      case MoveKind::Bytes:
        assert(m.from + m.size <= oldRecord.size() && m.to + m.size <= newRecord.size());
        std::copy_n(src, m.size, dst);
        break;
      case MoveKind::Text:
        CopyTextField(oldRecord, m.from, newRecord, m.to, m.size);
        break;
      case MoveKind::Widen16To32:
        assert(m.from + 2u <= oldRecord.size() && m.to + 4u <= newRecord.size());
        Put32(dst, Get16(src));
        break;
      case MoveKind::DosTimeToUnix:
        assert(m.from + 4u <= oldRecord.size() && m.to + 4u <= newRecord.size());
        Put32(dst, static_cast<std::uint32_t>(DosDateTimeToUnixSeconds(Get32(src))));
        break;
      case MoveKind::DateTextToDay: {
        // The extra byte is the length byte, which m.size leaves out.
        assert(m.from + m.size + 1u <= oldRecord.size() && m.to + 4u <= newRecord.size());
        const std::string text = GetText(src, m.size);
        // Text that fails the date check is stored as day 0 and never reaches DateStringToJulian.
        const std::int32_t day = IsValidDateString(text) ? DateStringToJulian(text) : 0;
        Put32(dst, static_cast<std::uint32_t>(day));
        break;
      }
    }
  }
}

}  // namespace korvel
