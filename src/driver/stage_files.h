// The files each stage of the chain may put in place, named exactly as its
// conversions and the driver name them (links resolved as the replacement
// resolves them), read from the stage's row. The journal of an interrupted run
// is checked against them.
#pragma once

#include <string>
#include <vector>

#include "driver/chain.h"
#include "support/journal.h"

namespace korvel {

// False when no stage of `chain` runs on `revision` (or, when `next` is given,
// records another next stamp).
[[nodiscard]] bool StageFilesOf(const Chain& chain, const std::string& revision, const std::string& next,
                                std::vector<journal::StageFile>& files);

// StageFilesOf over a copy of `chain`, in the form the journal asks for.
[[nodiscard]] journal::StageFiles StageFilesIn(const Chain& chain);

}  // namespace korvel
