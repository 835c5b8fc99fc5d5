// mbases.dat (640-byte records) to mbases.new (768-byte records).
#include "convert/conversions.h"
#include "convert/record_conversion.h"
#include "convert/record_steps.h"
#include "convert/records/msg_base_record.h"

namespace korvel {

RecordStep MsgBaseStep() {
  namespace layout = msg_base_record;
  static constexpr RecordConversion kConversion{
      "Updating Message Base records to 1.12 : ", "mbases",
      layout::old_layout::kSize, layout::new_layout::kSize,
      "No database found", "UNABLE TO OPEN MBASES.DAT", "UNABLE TO CREATE MBASES.NEW"};
  return {kConversion, [](std::span<const Byte> oldRecord, std::span<Byte> newRecord, std::string& /*error*/) {
            ApplyMoves(oldRecord, newRecord, layout::kMovesToNew);
            return true;
          }};
}

bool ConvertMsgBases(RunContext& run) {
  const RecordStep step = MsgBaseStep();
  return RunRecordConversion(run, step.conversion, step.convert);
}

}  // namespace korvel
