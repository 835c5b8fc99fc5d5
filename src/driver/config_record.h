// ConfigRecord: the whole 5282-byte record in korvel.dat. Its first 341 bytes
// are ConfigPrefix (driver/config.h). The two configuration conversions keep
// the record's size and change only the fields named here.
#pragma once

#include <span>

#include "support/bytes.h"

namespace korvel::config_record {

inline constexpr int kSize = 5282;

inline constexpr int kDword13 = 13;
inline constexpr int kText503 = 503;  // a length byte and that many characters
inline constexpr int kBytes1137 = 1137, kBytes1137Size = 21;
inline constexpr int kDateFormatSlots = 2586, kDateFormatSlotSize = 35, kDateFormatSlotCount = 6;
inline constexpr int kByte4124 = 4124;
inline constexpr int kBytes4391 = 4391, kBytes4391Size = 22;
inline constexpr int kBytes4414 = 4414, kBytes4414Size = 22;
inline constexpr int kBytes4471 = 4471, kBytes4471Size = 33;
inline constexpr int kByte4525 = 4525;
inline constexpr int kText4558 = 4558, kText4558Capacity = 80;
inline constexpr int kBytes4639 = 4639, kBytes4639Size = 7;
inline constexpr int kByte4727 = 4727;
inline constexpr int kByte4728 = 4728;
inline constexpr int kBytes4735 = 4735, kBytes4735Size = 31;
inline constexpr int kTail = 4883;  // 4883 to the end of the record
inline constexpr int kByte4883 = 4883;
inline constexpr int kByte4884 = 4884;
inline constexpr int kBytes4885 = 4885, kBytes4885Size = 4;
inline constexpr int kDword4889 = 4889;

// DateFormatSlot, 35 bytes.
inline constexpr int kSlotByte0 = 0;
inline constexpr int kSlotByte1 = 1;
inline constexpr int kSlotWord2 = 2;
inline constexpr int kSlotDword4 = 4;
inline constexpr int kSlotByte8 = 8;
inline constexpr int kSlotDateFormat = 9, kSlotDateFormatCapacity = 25;
inline constexpr const char* kDefaultDateFormat = "YYYY.MM.DD HH:II:SS";

// The record changes of the two conversions, on a whole record in memory.
// Each gives the same record when applied twice.
void ApplyA39(std::span<Byte, kSize> record);
void ApplyA40(std::span<Byte, kSize> record);

}  // namespace korvel::config_record
