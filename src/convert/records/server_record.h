// ServerRecord: the old 128-byte layout (up to 1.12 A37) and the new 384-byte one.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "convert/records/field_moves.h"

namespace korvel::server_record {

namespace old_layout {
inline constexpr int kSize = 128;
inline constexpr int kByte0 = 0;
inline constexpr int kText1 = 1;  // string[19]
inline constexpr int kText21 = 21;  // string[39]
inline constexpr int kBytes61 = 61;  // 5 bytes
inline constexpr int kText66 = 66;  // string[6]
inline constexpr int kText66Capacity = 6;
inline constexpr int kBytes73 = 73;  // 8 bytes
inline constexpr int kBytes81 = 81;  // 3 bytes
inline constexpr int kBytes84 = 84;  // 3 bytes
inline constexpr int kBytes87 = 87;  // 5 bytes
inline constexpr int kByte92 = 92;
inline constexpr int kByte93 = 93;  // 94 to 127 are not carried over
}  // namespace old_layout

namespace new_layout {
inline constexpr int kSize = 384;
inline constexpr int kByte0 = 0;
inline constexpr int kText1 = 1;
inline constexpr int kText21 = 21;
inline constexpr int kBytes61 = 61;
inline constexpr int kText66 = 66;  // string[8]
inline constexpr int kText66Capacity = 8;
inline constexpr int kBytes73 = 75;
inline constexpr int kBytes84 = 83;  // 83 to 95 hold the old bytes 81 to 93 reordered
inline constexpr int kByte92 = 86;
inline constexpr int kBytes81 = 87;
inline constexpr int kBytes87 = 90;
inline constexpr int kByte93 = 95;
inline constexpr int kWebRoot = 96;  // string[80]
inline constexpr int kWebRootCapacity = 80;
inline constexpr int kZeroTail = 177;  // 177 to the end
}  // namespace new_layout

// Old record to new record, in the order of the new layout; WebRoot is computed.
inline constexpr std::array kMovesToNew{
    CopyBytes(old_layout::kByte0, new_layout::kByte0, 1),
    CopyText(old_layout::kText1, new_layout::kText1, 19),
    CopyText(old_layout::kText21, new_layout::kText21, 39),
    CopyBytes(old_layout::kBytes61, new_layout::kBytes61, 5),
    CopyText(old_layout::kText66, new_layout::kText66, new_layout::kText66Capacity),
    CopyBytes(old_layout::kBytes73, new_layout::kBytes73, 8),
    CopyBytes(old_layout::kBytes84, new_layout::kBytes84, 3),
    CopyBytes(old_layout::kByte92, new_layout::kByte92, 1),
    CopyBytes(old_layout::kBytes81, new_layout::kBytes81, 3),
    CopyBytes(old_layout::kBytes87, new_layout::kBytes87, 5),
    CopyBytes(old_layout::kByte93, new_layout::kByte93, 1),
};

// The default web root of every server: the system's root path followed by
// "webroot/". PutText cuts it to the field's 80 characters.
inline std::string DefaultWebRoot(std::string_view rootPath) {
  return std::string(rootPath) + "webroot" + "/";
}

}  // namespace korvel::server_record
