// EventRecord: the old 412-byte layout (up to 1.12 A37) and the new 640-byte one.
#pragma once

#include <array>

#include "convert/records/field_moves.h"

namespace korvel::event_record {

namespace old_layout {
inline constexpr int kSize = 412;
inline constexpr int kByte0 = 0;
inline constexpr int kText1 = 1;  // string[40]
inline constexpr int kBytes42 = 42;  // 3 bytes
inline constexpr int kBytes45 = 45;  // array[7] of uint8
inline constexpr int kText52 = 52;  // string[160]
inline constexpr int kText213 = 213;  // string[160]; the byte at 374 is not carried over
inline constexpr int kByte375 = 375;
inline constexpr int kBytes376 = 376;  // 5 bytes; 381 to 411 are not carried over
}  // namespace old_layout

namespace new_layout {
inline constexpr int kSize = 640;
inline constexpr int kRecordNumber = 0;  // int32: 1-based position in the file
inline constexpr int kByte0 = 4;
inline constexpr int kText1 = 6;
inline constexpr int kBytes42 = 47;
inline constexpr int kBytes45 = 50;
inline constexpr int kText52 = 57;
inline constexpr int kText213 = 218;
inline constexpr int kText213Copy = 379;  // the same old text a second time
inline constexpr int kByte375 = 540;
inline constexpr int kBytes376 = 547;
inline constexpr int kZeroTail = 552;  // 552 to the end
}  // namespace new_layout

// Old record to new record, in the order of the new layout; RecordNumber is computed.
inline constexpr std::array kMovesToNew{
    CopyBytes(old_layout::kByte0, new_layout::kByte0, 1),
    CopyText(old_layout::kText1, new_layout::kText1, 40),
    CopyBytes(old_layout::kBytes42, new_layout::kBytes42, 3),
    CopyBytes(old_layout::kBytes45, new_layout::kBytes45, 7),
    CopyText(old_layout::kText52, new_layout::kText52, 160),
    CopyText(old_layout::kText213, new_layout::kText213, 160),
    CopyText(old_layout::kText213, new_layout::kText213Copy, 160),
    CopyBytes(old_layout::kByte375, new_layout::kByte375, 1),
    CopyBytes(old_layout::kBytes376, new_layout::kBytes376, 5),
};

}  // namespace korvel::event_record
