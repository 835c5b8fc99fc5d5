// servers.dat (128-byte records) to servers.new (384-byte records), each new
// record given the default web root under the system's root path.
#include "convert/conversions.h"
#include "convert/record_conversion.h"
#include "convert/record_steps.h"
#include "convert/records/server_record.h"

namespace korvel {

RecordStep ServerStep(const std::string& rootPath) {
  namespace layout = server_record;
  static constexpr RecordConversion kConversion{
      "Updating Server records to 1.12 : ", "servers",
      layout::old_layout::kSize, layout::new_layout::kSize,
      "File not found", "UNABLE TO OPEN DATA FILE", "UNABLE TO CREATE SERVERS.NEW"};
  // The web root is worked out once, when the step is built, and kept in the lambda, so converting
  // a record does not derive it again.
  return {kConversion, [webRoot = layout::DefaultWebRoot(rootPath)](std::span<const Byte> oldRecord,
                                                                      std::span<Byte> newRecord,
                                                                      std::string& /*error*/) {
            ApplyMoves(oldRecord, newRecord, layout::kMovesToNew);
            // Coming after the moves, this text is what stays in the web root field.
            PutText(&newRecord[layout::new_layout::kWebRoot], layout::new_layout::kWebRootCapacity, webRoot);
            // Nothing in this step refuses a record, so it reports success for each one and leaves
            // the error text alone.
            return true;
          }};
}

bool ConvertServers(RunContext& run) {
  const RecordStep step = ServerStep(run.RootPath());
  return RunRecordConversion(run, step.conversion, step.convert);
}

}  // namespace korvel
