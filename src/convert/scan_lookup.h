// The rules that give one user's scan settings for one base, from the user's
// record of the base's old scan file where it has one, used while every base's
// scan file is rebuilt.
#pragma once

#include <cstdint>

#include "convert/base_list.h"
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

// The settings of one user for the message base `base`: the user's old
// 2-byte scan record `old` where the old scan file has one (nullptr where it
// has none), else the base's defaults; a default of 2 is imposed on every
// user.
[[nodiscard]] MsgScan MsgScanOf(const BaseRecord& base, const Byte* old);

// The same for a file base and an old 5-byte record: the user's old record
// unchanged where there is one, else the base's DefaultScan (1 in place of 2)
// and `now`, the current local date and time.
[[nodiscard]] FileScan FileScanOf(const BaseRecord& base, const Byte* old, std::uint32_t now);

// Where a file base's new scan record takes its date when the old scan file
// has no record for the user: the run's clock, the current local date and
// time in packed form.
class ScanClock {
 public:
  [[nodiscard]] virtual std::uint32_t Now() = 0;

 protected:
  ~ScanClock() = default;
};

// One user's new scan record (zero-filled on entry) at `out`, led by
// `userId`, for the message base `base` from the old record `old` (nullptr
// where the old scan file has none), as MsgScanOf gives it; the same for a
// file base, as FileScanOf gives it with `clock` for the date of a user
// without an old record. The run's rebuild of each scan file and --verify DIR
// build every record through these.
void BuildMsgScanRecord(const BaseRecord& base, const Byte* old, std::uint32_t userId, Byte* out);
void BuildFileScanRecord(const BaseRecord& base, const Byte* old, std::uint32_t userId, ScanClock& clock, Byte* out);

}  // namespace korvel
