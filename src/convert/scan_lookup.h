// The look-ups of one user's old scan settings for one base, used while every
// base's scan file is rebuilt. Each call opens the old scan file anew.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "support/bytes.h"

namespace korvel {

struct MsgScan {
  Byte scanA = 0;
  Byte scanB = 0;
};

struct FileScan {
  Byte scan = 0;
  std::uint32_t scanDate = 0;  // DOS packed date and time
};

// The settings of the user at 1-based position userNumber in users.dat for the
// message base `base` (an old-layout MsgBaseRecord): the user's record of the
// old scan file where it has one, else the base's defaults; a default of 2 is
// imposed on every user. False only when the old scan file exists and opened
// but the user's record cannot be read; `scan` is then not to be used.
[[nodiscard]] bool LookUpMsgScan(std::span<const Byte> base, std::int32_t userNumber, MsgScan& scan);

// The same for a file base (an old-layout FileBaseRecord): the user's old
// record unchanged where there is one, else the base's DefaultScan (1 in place
// of 2) and the current local date and time.
[[nodiscard]] bool LookUpFileScan(std::span<const Byte> base, std::int32_t userNumber, FileScan& scan);

// A base's scan file path without its extension: for a message base its Path
// followed by its FileName, for a file base DataPath followed by its FileName.
[[nodiscard]] std::string MsgScanStem(std::span<const Byte> base);
[[nodiscard]] std::string FileScanStem(std::span<const Byte> base);

}  // namespace korvel
