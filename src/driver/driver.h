// The upgrade driver: the course of a run, from the banner to the closing
// note. The command line is taken by driver/arguments.h, the start-up by
// driver/start_up.h, each stage under the journal by driver/stage_run.h.
#pragma once

#include <string>
#include <vector>

#include "driver/arguments.h"
#include "driver/chain.h"
#include "driver/product.h"

namespace korvel {

// Runs the updater in the working directory. `args` are the command-line
// arguments after the program name.
[[nodiscard]] int RunUpgrade(const std::vector<std::string>& args, const Chain& chain,
                             const PasswordMode& passwordMode);

}  // namespace korvel
