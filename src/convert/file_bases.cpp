// fbases.dat (495-byte records) to fbases.new (640-byte records).
#include "convert/conversions.h"
#include "convert/record_conversion.h"
#include "convert/record_steps.h"
#include "convert/records/file_base_record.h"

namespace korvel {

RecordStep FileBaseStep() {
  namespace layout = file_base_record;
  static constexpr RecordConversion kConversion{
      "Updating File Base records to 1.12 : ", "fbases",
      layout::old_layout::kSize, layout::new_layout::kSize,
      "No database found", "UNABLE TO OPEN FBASES.DAT", "UNABLE TO CREATE FBASES.NEW"};
  return {kConversion, [](std::span<const Byte> oldRecord, std::span<Byte> newRecord, std::string& /*error*/) {
            ApplyMoves(oldRecord, newRecord, layout::kMovesToNew);
            return true;
          }};
}

bool ConvertFileBases(RunContext& run) {
  const RecordStep step = FileBaseStep();
  return RunRecordConversion(run, step.conversion, step.convert);
}

}  // namespace korvel
