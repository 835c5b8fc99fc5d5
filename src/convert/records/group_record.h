// GroupRecord of groups_g.dat and groups_f.dat: the old 63-byte layout (up to
// 1.10 A11) and the new 67-byte one, which puts a running record number in
// front of the old fields.
#pragma once

#include <cstdint>
#include <span>

#include "convert/records/field_moves.h"
#include "support/bytes.h"

namespace korvel::group_record {

inline constexpr const char* kGroupFiles[] = {"groups_g.dat", "groups_f.dat"};

namespace old_layout {
inline constexpr int kSize = 63;
inline constexpr int kText0 = 0;  // string[30]
inline constexpr int kText31 = 31;  // string[30]
inline constexpr int kByte62 = 62;
inline constexpr int kTextCapacity = 30;
}  // namespace old_layout

namespace new_layout {
inline constexpr int kSize = 67;
inline constexpr int kRecordNumber = 0;  // int32, 1-based position in its file
inline constexpr int kText0 = 4;
inline constexpr int kText31 = 35;
inline constexpr int kByte62 = 66;
}  // namespace new_layout

inline constexpr FieldMove kMoves[] = {
    CopyText(old_layout::kText0, new_layout::kText0, old_layout::kTextCapacity),
    CopyText(old_layout::kText31, new_layout::kText31, old_layout::kTextCapacity),
    CopyBytes(old_layout::kByte62, new_layout::kByte62, 1),
};

// Builds the new record (zero-filled on entry) from the old one.
inline void BuildNewRecord(std::span<const Byte> oldRecord, std::span<Byte> newRecord,
                           std::int32_t recordNumber) {
  Put32(newRecord.data() + new_layout::kRecordNumber, static_cast<std::uint32_t>(recordNumber));
  ApplyMoves(oldRecord, newRecord, kMoves);
}

}  // namespace korvel::group_record
