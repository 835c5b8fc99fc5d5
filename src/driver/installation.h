// The checks that the installation korvel.dat describes is the one the run
// stands in, made before anything is read or written: a copy of the root
// directory still names the original's directories, and a data directory on
// a disk that is not mounted would make every file look missing; the same
// holds for the directory of a message base whose files a stage still has to
// convert.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "driver/plan.h"

namespace korvel {

// The line that refuses the run (status 1), or empty when it may go on.
[[nodiscard]] std::string InstallationRefusal(const ConfigPrefix& prefix);

// Read by the plan (RunPlan::MissingBaseDirectories).
// The text that refuses a run for them: one line per base, then the remedy.
[[nodiscard]] std::string MissingBaseDirectoriesText(const std::vector<MissingBaseDirectory>& missing);

// The line that refuses a run because another one holds the installation.
[[nodiscard]] std::string LockHeldText(long holderPid);

}  // namespace korvel
