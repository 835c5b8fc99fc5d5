// The UserIds of users.dat while it still has the layout before 1.12 A37, read
// in one pass, for the conversions that turn a user's position in users.dat
// into the user's UserId.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "support/bytes.h"

#include "support/record_file.h"

namespace korvel {

// One UserId (4 bytes) per whole user record, in the order of users.dat.
class UserIds {
 public:
  // Reads the UserId of each of the first `records` records of the open
  // `users`, from its first record on, a bufferful at a time. kFileOk, or the
  // code of the seek or read that failed; the table is then not loaded.
  [[nodiscard]] FileResult Read(RecordFile& users, std::int64_t records);
  // Opens dataPath + "users.dat" (once, no retry), reads every whole record's
  // UserId and closes the file. A users.dat that does not exist gives an empty
  // table and kFileOk: no record number names a user then.
  [[nodiscard]] FileResult ReadUsersFile(const std::string& dataPath);
  // Takes the UserId of each whole record of the bytes of a users file.
  void TakeFrom(std::span<const Byte> usersFile);

  [[nodiscard]] bool Loaded() const { return loaded_; }
  [[nodiscard]] std::int64_t Count() const { return count_; }
  // The UserId of the user record at 0-based `index` (below Count()).
  [[nodiscard]] std::uint32_t At(std::int64_t index) const { return ids_[static_cast<std::size_t>(index)]; }
  // The UserId of the user at 1-based record number `userNumber`; none for a
  // number below 1 or beyond the last whole record.
  [[nodiscard]] std::optional<std::uint32_t> Of(std::int64_t userNumber) const {
    if (userNumber < 1 || userNumber > count_) return std::nullopt;
    return At(userNumber - 1);
  }

 private:
  std::unique_ptr<std::uint32_t[]> ids_;
  std::int64_t count_ = 0;
  bool loaded_ = false;
};

// The UserRef of one last-read record, a user's record number in users.dat
// up to 1.10 A11, turned into that user's UserId, or -1 where `users` has no
// such record (a number below 1 names none).
void RepointLastRead(Byte* record, const UserIds& users);

}  // namespace korvel
