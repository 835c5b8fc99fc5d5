// The rules that give one user's scan settings for one base, from the user's
// record of the base's old scan file where it has one, used while every base's
// scan file is rebuilt.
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

// The settings of one user for the message base `base` (an old-layout
// MsgBaseRecord): the user's old 2-byte scan record `old` where the old scan
// file has one (nullptr where it has none), else the base's defaults; a
// default of 2 is imposed on every user.
[[nodiscard]] MsgScan MsgScanOf(std::span<const Byte> base, const Byte* old);

// The same for a file base (an old-layout FileBaseRecord) and an old 5-byte
// record: the user's old record unchanged where there is one, else the base's
// DefaultScan (1 in place of 2) and `now`, the current local date and time.
[[nodiscard]] FileScan FileScanOf(std::span<const Byte> base, const Byte* old, std::uint32_t now);

// A base's scan file path without its extension: for a message base its Path
// followed by its FileName, for a file base `dataPath` followed by its FileName.
[[nodiscard]] std::string MsgScanStem(const std::string& dataPath, std::span<const Byte> base);
[[nodiscard]] std::string FileScanStem(const std::string& dataPath, std::span<const Byte> base);

}  // namespace korvel
