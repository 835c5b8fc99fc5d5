// FileBaseRecord: the old 495-byte layout (up to 1.12 A37) and the new 640-byte one.
#pragma once

namespace korvel::file_base_record {

namespace old_layout {
inline constexpr int kSize = 495;
inline constexpr int kFileName = 104;  // string[40]: base name of the base's files in DataPath
inline constexpr int kFileNameCapacity = 40;
inline constexpr int kDefaultScan = 454;
}  // namespace old_layout

namespace new_layout {
inline constexpr int kSize = 640;
}  // namespace new_layout

}  // namespace korvel::file_base_record
