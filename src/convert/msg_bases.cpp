// mbases.dat (640-byte records) to mbases.new (768-byte records).
#include "convert/conversions.h"
#include "convert/record_conversion.h"
#include "convert/records/msg_base_record.h"

namespace korvel {

bool ConvertMsgBases(RunContext& run) {
  namespace layout = msg_base_record;
  static constexpr RecordConversion kConversion{
      "Updating Message Base records to 1.12 : ", "mbases",
      layout::old_layout::kSize, layout::new_layout::kSize,
      "No database found", "UNABLE TO OPEN MBASES.DAT", "UNABLE TO CREATE MBASES.NEW"};
  return RunRecordConversion(run, kConversion, [](std::span<const Byte> oldRecord, std::span<Byte> newRecord,
                                             std::string& /*error*/) {
    ApplyMoves(oldRecord, newRecord, layout::kMovesToNew);
    return true;
  });
}

}  // namespace korvel
