// The stages under the run's journal: taking up the journal an interrupted
// run left, and running one stage of the chain, from its conversions to its
// swaps, its stamp and the end of its journal.
#pragma once

#include <optional>
#include <string>

#include "convert/run_context.h"
#include "driver/chain.h"

namespace korvel {

// Takes up the journal of an interrupted run, on a line of its own. False when
// it cannot be taken up; then nothing may be converted.
[[nodiscard]] bool TakeUpInterruptedRun(RunContext& run, const Chain& chain);

enum class StageOutcome { NotRun, Advanced, Failed, Stopped };

// Runs one stage under the run's journal, when the stamp is its revision: its
// conversions, then the swap of the new files it left beside the old ones (a
// conversion that found no old file wrote no new one), the stamp, and the end
// of the journal. A stage in which a conversion failed, or reported a failure
// of its own, swaps nothing and writes no stamp; what it already put in place
// is in the journal, so the next run resumes it without converting a file
// twice. `keptOnStop` says, for a stage that stopped, whether its journal
// keeps files it had put in place.
[[nodiscard]] StageOutcome RunStage(RunContext& run, const Stage& stage, bool& keptOnStop);

// What standard error says of an interrupt that stopped `stage` (`began`:
// after its first conversion had started; `kept`: the stage had put files in
// place that the journal at `journalPath` keeps).
void ReportInterrupt(const Stage& stage, bool began, bool kept, const std::string& journalPath);

// The new file a conversion left for the data file `base` and the file it
// is to replace (beside the target, when the data file is a symbolic link);
// nothing when the conversion wrote none (it found no old file). A new file
// the conversion made that is gone now was removed by another process: that
// is reported, noted in the run and gives nothing to swap; so is one
// that cannot be looked for.
struct LeftFile {
  std::string newFile;
  std::string target;
  bool gone = false;
};
[[nodiscard]] std::optional<LeftFile> LeftToSwap(RunContext& run, const std::string& base);

}  // namespace korvel
