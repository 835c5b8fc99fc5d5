// UserRecord, 1536 bytes, in the layout before 1.12 A37 (old) and after (new).
#pragma once

namespace korvel::user_record {

inline constexpr int kSize = 1536;

// Both layouts: the user's identifier, by which last-read and scan files refer to users.
inline constexpr int kUserId = 0;

}  // namespace korvel::user_record
