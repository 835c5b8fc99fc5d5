// MsgBaseRecord: the old 640-byte layout (up to 1.12 A37) and the new 768-byte one.
#pragma once

namespace korvel::msg_base_record {

namespace old_layout {
inline constexpr int kSize = 640;
inline constexpr int kFileName = 116;  // string[40]: base name of the per-user files
inline constexpr int kFileNameCapacity = 40;
inline constexpr int kPath = 157;  // string[80]: their directory, with its trailing separator
inline constexpr int kPathCapacity = 80;
inline constexpr int kDefaultScanA = 485;
inline constexpr int kDefaultScanB = 486;
}  // namespace old_layout

namespace new_layout {
inline constexpr int kSize = 768;
}  // namespace new_layout

}  // namespace korvel::msg_base_record
