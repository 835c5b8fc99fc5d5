// FileBaseRecord: the old 495-byte layout (up to 1.12 A37) and the new 640-byte one.
#pragma once

#include <array>

#include "convert/records/field_moves.h"

namespace korvel::file_base_record {

namespace old_layout {
inline constexpr int kSize = 495;  // every byte is carried over
inline constexpr int kWord0 = 0;  // uint16
inline constexpr int kText2 = 2;  // string[40]
inline constexpr int kText2Capacity = 40;
inline constexpr int kText43 = 43;  // string[60]
inline constexpr int kFileName = 104;  // string[40]: base name of the base's files in DataPath
inline constexpr int kFileNameCapacity = 40;
inline constexpr int kText145 = 145;  // two string[20]
inline constexpr int kText166 = 166;
inline constexpr int kText187 = 187;  // six string[30], 187 to 372
inline constexpr int kText218 = 218;
inline constexpr int kText249 = 249;
inline constexpr int kText280 = 280;
inline constexpr int kText311 = 311;
inline constexpr int kText342 = 342;
inline constexpr int kText373 = 373;  // string[80]
inline constexpr int kDefaultScan = 454;
inline constexpr int kBytes455 = 455;  // 4 bytes
inline constexpr int kTime459 = 459;  // uint32, DOS packed date and time
inline constexpr int kByte463 = 463;
inline constexpr int kText464 = 464;  // string[30], up to the record's end
inline constexpr int kText464Capacity = 30;
}  // namespace old_layout

namespace new_layout {
inline constexpr int kSize = 640;
inline constexpr int kWord0 = 0;
inline constexpr int kText2 = 2;  // string[60]
inline constexpr int kText2Capacity = 60;
inline constexpr int kText43 = 63;
inline constexpr int kFileName = 124;
inline constexpr int kText145 = 165;
inline constexpr int kText166 = 186;
inline constexpr int kText187 = 207;
inline constexpr int kText218 = 238;
inline constexpr int kText249 = 269;
inline constexpr int kText280 = 300;
inline constexpr int kText311 = 331;
inline constexpr int kText342 = 362;
inline constexpr int kZero393 = 393, kZero393Size = 31;  // a seventh, empty text slot
inline constexpr int kText373 = 424;
inline constexpr int kDefaultScan = 505;
inline constexpr int kBytes455 = 506;
inline constexpr int kTime459 = 510;  // uint32, seconds since 1970
inline constexpr int kByte463 = 514;
inline constexpr int kText464 = 515;  // string[40]
inline constexpr int kText464Capacity = 40;
inline constexpr int kZeroTail = 556;  // 556 to the end
}  // namespace new_layout

// Old record to new record, in the order of the new layout.
inline constexpr std::array kMovesToNew{
    CopyBytes(old_layout::kWord0, new_layout::kWord0, 2),
    CopyText(old_layout::kText2, new_layout::kText2, new_layout::kText2Capacity),
    CopyText(old_layout::kText43, new_layout::kText43, 60),
    CopyText(old_layout::kFileName, new_layout::kFileName, 40),
    CopyText(old_layout::kText145, new_layout::kText145, 20),
    CopyText(old_layout::kText166, new_layout::kText166, 20),
    CopyText(old_layout::kText187, new_layout::kText187, 30),
    CopyText(old_layout::kText218, new_layout::kText218, 30),
    CopyText(old_layout::kText249, new_layout::kText249, 30),
    CopyText(old_layout::kText280, new_layout::kText280, 30),
    CopyText(old_layout::kText311, new_layout::kText311, 30),
    CopyText(old_layout::kText342, new_layout::kText342, 30),
    CopyText(old_layout::kText373, new_layout::kText373, 80),
    CopyBytes(old_layout::kDefaultScan, new_layout::kDefaultScan, 1),
    CopyBytes(old_layout::kBytes455, new_layout::kBytes455, 4),
    DosTime(old_layout::kTime459, new_layout::kTime459),
    CopyBytes(old_layout::kByte463, new_layout::kByte463, 1),
    // A damaged length above 30 is cut to the 30 characters the old record holds.
    CopyText(old_layout::kText464, new_layout::kText464, new_layout::kText464Capacity),
};

}  // namespace korvel::file_base_record
