// MsgBaseRecord: the old 640-byte layout (up to 1.12 A37) and the new 768-byte one.
#pragma once

#include <array>

#include "convert/records/field_moves.h"

namespace korvel::msg_base_record {

namespace old_layout {
inline constexpr int kSize = 640;
inline constexpr int kText0 = 0;  // string[40]
inline constexpr int kText0Capacity = 40;
inline constexpr int kText41 = 41;  // string[13]
inline constexpr int kText55 = 55;  // string[60]
inline constexpr int kFileName = 116;  // string[40]: base name of the per-user files
inline constexpr int kFileNameCapacity = 40;
inline constexpr int kPath = 157;  // string[80]: their directory, with its trailing separator
inline constexpr int kPathCapacity = 80;
inline constexpr int kBytes239 = 239;  // 3 bytes; the byte at 238 is not carried over
inline constexpr int kText242 = 242;  // five string[30], 242 to 396
inline constexpr int kText273 = 273;
inline constexpr int kText304 = 304;
inline constexpr int kText335 = 335;
inline constexpr int kText366 = 366;
inline constexpr int kBytes428 = 428;  // 6 bytes; 397 to 427 are not carried over
inline constexpr int kText434 = 434;  // string[50]
inline constexpr int kDefaultScanA = 485;
inline constexpr int kDefaultScanB = 486;
inline constexpr int kNumber487 = 487;  // uint16
inline constexpr int kByte489 = 489;
inline constexpr int kByte490 = 490;
inline constexpr int kText491 = 491;  // three string[20], 491 to 553
inline constexpr int kText512 = 512;
inline constexpr int kText533 = 533;
inline constexpr int kWord554 = 554;  // uint16
inline constexpr int kBytes556 = 556;  // 4 bytes
inline constexpr int kTime560 = 560;  // uint32, DOS packed date and time
inline constexpr int kText564 = 564;  // string[40]
inline constexpr int kBytes605 = 605;  // 6 bytes; 611 to 639 are not carried over
}  // namespace old_layout

namespace new_layout {
inline constexpr int kSize = 768;
inline constexpr int kWord554 = 0;  // uint16
inline constexpr int kText0 = 2;  // string[60]
inline constexpr int kText0Capacity = 60;
inline constexpr int kText41 = 63;
inline constexpr int kText55 = 77;
inline constexpr int kFileName = 138;
inline constexpr int kPath = 179;
inline constexpr int kBytes239 = 260;
inline constexpr int kText242 = 263;
inline constexpr int kText273 = 294;
inline constexpr int kText304 = 325;
inline constexpr int kText366 = 356;  // the fourth and fifth texts change places
inline constexpr int kText335 = 387;
inline constexpr int kZero418 = 418, kZero418Size = 31;
inline constexpr int kBytes428 = 449;
inline constexpr int kText434 = 455;
inline constexpr int kDefaultScanA = 506;
inline constexpr int kDefaultScanB = 507;
inline constexpr int kNumber487 = 508;  // uint32
inline constexpr int kByte489 = 512;
inline constexpr int kByte490 = 513;
inline constexpr int kText491 = 514;
inline constexpr int kText512 = 535;
inline constexpr int kText533 = 556;
inline constexpr int kBytes556 = 577;
inline constexpr int kTime560 = 581;  // uint32, seconds since 1970
inline constexpr int kText564 = 585;
inline constexpr int kBytes605 = 626;
inline constexpr int kZeroTail = 632;  // 632 to the end
}  // namespace new_layout

// Old record to new record, in the order of the new layout.
inline constexpr std::array kMovesToNew{
    CopyBytes(old_layout::kWord554, new_layout::kWord554, 2),
    CopyText(old_layout::kText0, new_layout::kText0, new_layout::kText0Capacity),
    CopyText(old_layout::kText41, new_layout::kText41, 13),
    CopyText(old_layout::kText55, new_layout::kText55, 60),
    CopyText(old_layout::kFileName, new_layout::kFileName, 40),
    CopyText(old_layout::kPath, new_layout::kPath, 80),
    CopyBytes(old_layout::kBytes239, new_layout::kBytes239, 3),
    CopyText(old_layout::kText242, new_layout::kText242, 30),
    CopyText(old_layout::kText273, new_layout::kText273, 30),
    CopyText(old_layout::kText304, new_layout::kText304, 30),
    CopyText(old_layout::kText366, new_layout::kText366, 30),
    CopyText(old_layout::kText335, new_layout::kText335, 30),
    CopyBytes(old_layout::kBytes428, new_layout::kBytes428, 6),
    CopyText(old_layout::kText434, new_layout::kText434, 50),
    CopyBytes(old_layout::kDefaultScanA, new_layout::kDefaultScanA, 1),
    CopyBytes(old_layout::kDefaultScanB, new_layout::kDefaultScanB, 1),
    Widen16(old_layout::kNumber487, new_layout::kNumber487),
    CopyBytes(old_layout::kByte489, new_layout::kByte489, 1),
    CopyBytes(old_layout::kByte490, new_layout::kByte490, 1),
    CopyText(old_layout::kText491, new_layout::kText491, 20),
    CopyText(old_layout::kText512, new_layout::kText512, 20),
    CopyText(old_layout::kText533, new_layout::kText533, 20),
    CopyBytes(old_layout::kBytes556, new_layout::kBytes556, 4),
    DosTime(old_layout::kTime560, new_layout::kTime560),
    CopyText(old_layout::kText564, new_layout::kText564, 40),
    CopyBytes(old_layout::kBytes605, new_layout::kBytes605, 6),
};

}  // namespace korvel::msg_base_record
