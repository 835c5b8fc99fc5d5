// The files each stage of the chain may put in place, named exactly as its
// conversions and the driver name them (links resolved as the replacement
// resolves them). The journal of an interrupted run is checked against them.
#pragma once

#include <string>
#include <vector>

#include "support/journal.h"

namespace korvel {

// False when no stage runs on `revision` (or, when `next` is given, records
// another next stamp).
[[nodiscard]] bool StageFilesOf(const std::string& revision, const std::string& next,
                                std::vector<journal::StageFile>& files);

}  // namespace korvel
