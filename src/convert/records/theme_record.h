// ThemeRecord of theme.dat: the old 768-byte layout (up to 1.12 A3) and the new
// 576-byte one. The new layout keeps the texts and most one-byte values, drops
// Block4 and the old tail, adds the two bracket characters and widens the old
// ten-entry ByteGroup0 into four groups of sixteen.
#pragma once

#include <cstdint>
#include <span>

#include "convert/records/field_moves.h"
#include "support/bytes.h"

namespace korvel::theme_record {

namespace old_layout {
inline constexpr int kSize = 768;
inline constexpr int kValue0 = 0;  // uint32
inline constexpr int kText4 = 4;  // string[20]
inline constexpr int kText25 = 25;  // string[40]
inline constexpr int kText66 = 66;  // string[80]
inline constexpr int kText147 = 147;  // string[80]
inline constexpr int kText228 = 228;  // string[80]
inline constexpr int kText309 = 309;  // string[80]
inline constexpr int kBytes390 = 390, kBytes390Size = 7;
inline constexpr int kByte397 = 397;  // not carried over
inline constexpr int kBytes398 = 398, kBytes398Size = 5;
inline constexpr int kBlockSize = 13;
inline constexpr int kBlock0 = 403;
inline constexpr int kBlock1 = 416;
inline constexpr int kBlock2 = 429;
inline constexpr int kBlock3 = 442;
inline constexpr int kBlock4 = 455;  // not carried over
inline constexpr int kBlock5 = 468;
inline constexpr int kBytes559 = 559, kBytes559Size = 10;
inline constexpr int kByte569 = 569;
inline constexpr int kByteGroup0 = 570, kByteGroup0Size = 10;
}  // namespace old_layout

namespace new_layout {
inline constexpr int kSize = 576;
inline constexpr int kValue0 = 0;
inline constexpr int kText4 = 4;
inline constexpr int kText25 = 25;
inline constexpr int kText66 = 66;
inline constexpr int kText147 = 147;
inline constexpr int kText228 = 228;
inline constexpr int kText309 = 309;
inline constexpr int kBytes390 = 390;
inline constexpr int kByte397 = 397;
inline constexpr int kCloseBracketChar = 398;
inline constexpr int kByte399 = 399;
inline constexpr int kOpenBracketChar = 400;
inline constexpr int kByte401 = 401;
inline constexpr int kBytes398 = 402;
inline constexpr int kBlock0 = 407;
inline constexpr int kBlock1 = 420;
inline constexpr int kBlock2 = 433;
inline constexpr int kBlock3 = 446;
inline constexpr int kBlock5 = 459;
inline constexpr int kBytes559 = 472;
inline constexpr int kByte569 = 482;
inline constexpr int kByteGroupSize = 16;
inline constexpr int kByteGroup0 = 483;
inline constexpr int kByteGroup1 = 499;
inline constexpr int kByteGroup2 = 515;
inline constexpr int kByteGroup3 = 531;
inline constexpr int kTail = 547;  // 29 zero bytes to the end
}  // namespace new_layout

inline constexpr FieldMove kMoves[] = {
    CopyBytes(old_layout::kValue0, new_layout::kValue0, 4),
    CopyText(old_layout::kText4, new_layout::kText4, 20),
    CopyText(old_layout::kText25, new_layout::kText25, 40),
    CopyText(old_layout::kText66, new_layout::kText66, 80),
    CopyText(old_layout::kText147, new_layout::kText147, 80),
    CopyText(old_layout::kText228, new_layout::kText228, 80),
    CopyText(old_layout::kText309, new_layout::kText309, 80),
    CopyBytes(old_layout::kBytes390, new_layout::kBytes390, old_layout::kBytes390Size),
    CopyBytes(old_layout::kBytes398, new_layout::kBytes398, old_layout::kBytes398Size),
    CopyBytes(old_layout::kBlock0, new_layout::kBlock0, old_layout::kBlockSize),
    CopyBytes(old_layout::kBlock1, new_layout::kBlock1, old_layout::kBlockSize),
    CopyBytes(old_layout::kBlock2, new_layout::kBlock2, old_layout::kBlockSize),
    CopyBytes(old_layout::kBlock3, new_layout::kBlock3, old_layout::kBlockSize),
    CopyBytes(old_layout::kBlock5, new_layout::kBlock5, old_layout::kBlockSize),
    CopyBytes(old_layout::kBytes559, new_layout::kBytes559, old_layout::kBytes559Size),
    CopyBytes(old_layout::kByte569, new_layout::kByte569, 1),
};

// The one-byte constants of the new layout.
struct FixedByte {
  std::uint16_t offset;
  Byte value;
};
inline constexpr FixedByte kConstants[] = {
    {new_layout::kByte397, 0},
    {new_layout::kCloseBracketChar, ']'},
    {new_layout::kByte399, 9},
    {new_layout::kOpenBracketChar, '['},
    {new_layout::kByte401, 9},
};

// One entry of a new byte group: an entry of the old ByteGroup0, or a constant.
struct GroupEntry {
  std::int8_t oldEntry;  // below 0: the entry is `value`
  Byte value;
};
constexpr GroupEntry Old(std::int8_t oldEntry) { return {oldEntry, 0}; }
constexpr GroupEntry Fixed(Byte value) { return {-1, value}; }

// ByteGroup0, and ByteGroup2 and ByteGroup3 as copies of it: the ten old values
// in order, a zero before the second and before the ninth, four fixed values.
inline constexpr GroupEntry kByteGroup0[new_layout::kByteGroupSize] = {
    Old(0), Fixed(0), Old(1),     Old(2),     Old(3),    Old(4),   Old(5),    Old(6),
    Old(7), Fixed(0), Old(8),     Old(9),     Fixed(113), Fixed(127), Fixed(30), Fixed(31),
};
// ByteGroup1 keeps entries 1, 6, 7 and 10 of ByteGroup0; the others are constants.
inline constexpr GroupEntry kByteGroup1[new_layout::kByteGroupSize] = {
    Fixed(1),  Fixed(0), Fixed(9), Fixed(1), Fixed(9), Fixed(9),  Old(5),    Old(6),
    Fixed(11), Fixed(0), Old(8),   Fixed(7), Fixed(7), Fixed(15), Fixed(31), Fixed(27),
};

inline void FillGroup(std::span<const Byte> oldRecord, Byte* group,
                      const GroupEntry (&entries)[new_layout::kByteGroupSize]) {
  for (int i = 0; i < new_layout::kByteGroupSize; ++i) {
    const GroupEntry& e = entries[i];
    group[i] = e.oldEntry < 0 ? e.value
                              : oldRecord[static_cast<std::size_t>(old_layout::kByteGroup0 + e.oldEntry)];
  }
}

// Builds the new record (zero-filled on entry) from the old one.
inline void BuildNewRecord(std::span<const Byte> oldRecord, std::span<Byte> newRecord) {
  ApplyMoves(oldRecord, newRecord, kMoves);
  for (const FixedByte& c : kConstants) newRecord[c.offset] = c.value;
  Byte* out = newRecord.data();
  FillGroup(oldRecord, out + new_layout::kByteGroup0, kByteGroup0);
  FillGroup(oldRecord, out + new_layout::kByteGroup1, kByteGroup1);
  FillGroup(oldRecord, out + new_layout::kByteGroup2, kByteGroup0);
  FillGroup(oldRecord, out + new_layout::kByteGroup3, kByteGroup0);
}

}  // namespace korvel::theme_record
