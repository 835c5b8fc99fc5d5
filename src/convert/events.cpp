// event.dat (412-byte records) to event.new (640-byte records), each new record
// numbered by its 1-based position in the file.
#include <cstdint>

#include "convert/conversions.h"
#include "convert/record_conversion.h"
#include "convert/record_steps.h"
#include "convert/records/event_record.h"

namespace korvel {

RecordStep EventStep() {
  namespace layout = event_record;
  static constexpr RecordConversion kConversion{
      "Updating Event records to 1.12 : ", "event",
      layout::old_layout::kSize, layout::new_layout::kSize,
      "File not found", "UNABLE TO OPEN DATA FILE", "UNABLE TO CREATE EVENT.NEW"};
  return {kConversion, [recordNumber = std::uint32_t{0}](std::span<const Byte> oldRecord, std::span<Byte> newRecord,
                                                         std::string& /*error*/) mutable {
            Put32(&newRecord[layout::new_layout::kRecordNumber], ++recordNumber);
            ApplyMoves(oldRecord, newRecord, layout::kMovesToNew);
            return true;
          }};
}

bool ConvertEvents(RunContext& run) {
  const RecordStep step = EventStep();
  return RunRecordConversion(run, step.conversion, step.convert);
}

}  // namespace korvel
