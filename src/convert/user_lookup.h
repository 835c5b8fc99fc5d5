// Reading single user records of users.dat while it still has the layout
// before 1.12 A37.
#pragma once

#include <array>
#include <cstdint>

#include "convert/records/user_record.h"
#include "support/bytes.h"

namespace korvel {

using UserRecordBytes = std::array<Byte, user_record::kSize>;

enum class UserLookup {
  Found,       // a whole record was read
  NoSuchUser,  // a number below 1, no whole record at that place, or no users.dat
  Failed,      // users.dat exists but could not be opened, positioned or read
};

// Reads record `userNumber` (1-based) of DataPath + "users.dat" into `user`:
// opens the file, positions it, reads one record and closes it again, each step
// retried while the file is locked.
[[nodiscard]] UserLookup LookUpUser(std::int32_t userNumber, UserRecordBytes& user);

// True when a whole record was read.
[[nodiscard]] bool ReadUserRecord(std::int32_t userNumber, UserRecordBytes& user);

}  // namespace korvel
