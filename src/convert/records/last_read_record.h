// LastReadRecord: one entry of a message base's last-read file (".jlr"),
// 16 bytes in every revision.
#pragma once

namespace korvel::last_read_record {

inline constexpr int kSize = 16;
inline constexpr int kBytes0 = 0;   // bytes[4], unchanged
inline constexpr int kUserRef = 4;  // int32: up to 1.10 A11 the 1-based user record number,
                                    // from 1.12 A3 on the user's UserId (-1: no such user)
inline constexpr int kBytes8 = 8;   // bytes[8], unchanged
inline constexpr int kNoUser = -1;

}  // namespace korvel::last_read_record
