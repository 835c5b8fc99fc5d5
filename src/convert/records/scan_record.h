// ScanRecord: each base's per-user scan settings. Up to 1.12 A19 a scan file
// holds one bare record per user, found by the user's position in users.dat;
// from 1.12 A37 on one record per user of users.dat, in its order, each led by
// the user's UserId.
#pragma once

namespace korvel::scan_record {

// Message base scan files lie in the base's Path, file base scan files in
// DataPath; both are named after the base's FileName (ScanName).

// A base default of this value is imposed on every user.
inline constexpr int kImposedScan = 2;

namespace old_msg {
inline constexpr int kSize = 2;
inline constexpr int kScanA = 0;
inline constexpr int kScanB = 1;
}  // namespace old_msg

namespace new_msg {
inline constexpr int kSize = 6;
inline constexpr int kUserId = 0;  // uint32
inline constexpr int kScanA = 4;
inline constexpr int kScanB = 5;
}  // namespace new_msg

namespace old_file {
inline constexpr int kSize = 5;
inline constexpr int kScan = 0;
inline constexpr int kScanDate = 1;  // uint32, DOS packed date and time
}  // namespace old_file

namespace new_file {
inline constexpr int kSize = 9;
inline constexpr int kUserId = 0;  // uint32
inline constexpr int kScan = 4;
inline constexpr int kScanDate = 5;  // uint32, DOS packed date and time, unchanged
}  // namespace new_file

}  // namespace korvel::scan_record
