// The configuration record changes of 1.12 A39 and 1.12 A40, and the rewrite of
// korvel.dat that carries them. The record is written to a temporary file
// beside korvel.dat, flushed and renamed over it, so korvel.dat is never
// truncated in place: a full disk or a crash leaves either the old record or
// the new one.
#include <algorithm>
#include <array>

#include "convert/causes.h"
#include "convert/console.h"
#include "convert/conversions.h"
#include "driver/config.h"
#include "driver/config_record.h"
#include "support/file_ops.h"
#include "support/record_file.h"

namespace korvel {

namespace config_record {
namespace {

void Zero(std::span<Byte, kSize> r, int offset, int size) {
  std::fill_n(r.begin() + offset, size, Byte{0});
}

}  // namespace

void ApplyA39(std::span<Byte, kSize> r) {
  Put32(&r[kDword13], 0);
  Zero(r, kBytes1137, kBytes1137Size);
  Zero(r, kDateFormatSlots, kDateFormatSlotSize * kDateFormatSlotCount);
  Zero(r, kBytes4391, kBytes4391Size);
  Zero(r, kBytes4414, kBytes4414Size);
  Zero(r, kBytes4471, kBytes4471Size);
  r[kByte4525] = 0;
  // Text503 is a length byte and that many characters; they arrive cut to 80.
  const int length = std::min<int>(r[kText503], kText4558Capacity);
  r[kText4558] = static_cast<Byte>(length);
  std::copy_n(r.begin() + kText503 + 1, length, r.begin() + kText4558 + 1);
  Zero(r, kBytes4639, kBytes4639Size);
  r[kByte4727] = 1;
  r[kByte4728] = 0;
  Zero(r, kBytes4735, kBytes4735Size);
  Zero(r, kTail, kSize - kTail);
}

void ApplyA40(std::span<Byte, kSize> r) {
  r[kByte4883] = 1;
  r[kByte4884] = 7;
  Zero(r, kBytes4885, kBytes4885Size);
  Put32(&r[kDword4889], 1000);
  for (int slot = 2; slot < kDateFormatSlotCount; ++slot) {
    Byte* s = &r[kDateFormatSlots + slot * kDateFormatSlotSize];
    s[kSlotByte0] = 0;
    s[kSlotByte1] = 0;
    Put16(s + kSlotWord2, 9);
    Put32(s + kSlotDword4, 1000);
    s[kSlotByte8] = 1;
    PutText(s + kSlotDateFormat, kSlotDateFormatCapacity, kDefaultDateFormat);
  }
  r[kByte4124] = 50;
}

}  // namespace config_record

namespace {

bool RewriteConfig(RunContext& run, void (*change)(std::span<Byte, config_record::kSize>)) {
  BeginPass("Updating Base configuration to 1.12 : ");
  RecordFile file(kConfigFileName);
  if (const FileResult code = file.OpenExisting(1, kModeShared); code != kFileOk) {
    ReportProblem("CANNOT OPEN KORVEL.DAT", FileCause(kConfigFileName, code));
    return false;
  }
  // A shorter file leaves zeros in the positions it lacks.
  std::array<Byte, config_record::kSize> record{};
  std::size_t got = 0;
  const FileResult readCode = file.ReadBytes(record.data(), record.size(), got);
  file.Close();
  if (readCode != kFileOk) {
    ReportProblem("CANNOT READ KORVEL.DAT", FileCause(kConfigFileName, readCode));
    return false;
  }
  change(record);

  FileResult failure;
  switch (ReplaceConfigFile(run, record, &failure)) {
    case ConfigWriteResult::Ok:
      break;
    case ConfigWriteResult::CannotCreate:
      ReportProblem("CANNOT CREATE KORVEL.DAT.NEW", SystemCause(kNewConfigName, failure));
      return false;
    case ConfigWriteResult::CannotWrite:
      ReportProblem("CANNOT WRITE KORVEL.DAT", SystemCause(kNewConfigName, failure));
      return false;
    case ConfigWriteResult::CannotReplace:
      ReportProblem("CANNOT REPLACE KORVEL.DAT", SystemCause(kConfigFileName, failure));
      return false;
  }
  Outcome("Success");
  return true;
}

}  // namespace

bool ConvertConfigToA39(RunContext& run) { return RewriteConfig(run, config_record::ApplyA39); }
bool ConvertConfigToA40(RunContext& run) { return RewriteConfig(run, config_record::ApplyA40); }

}  // namespace korvel
