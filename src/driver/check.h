// korvel-upgrade --check: answers for the run. It reads korvel.dat and the
// journal of any interrupted run, meets the run's start-up refusals, and walks
// the stages the run would walk: every file the run opens is opened here in
// the mode the run uses, every directory where the run creates or renames a
// file must let it, no directory or special file may stand where the run puts
// a new file. Nothing is written. It ends with a summary of every warning and
// its verdict.
#pragma once

#include <string>

#include "convert/config_prefix.h"
#include "driver/chain.h"

namespace korvel {

// Exit status: the one the run would end with. 0 a run would go through, 2 it
// would not, 1 it would be refused at the start (korvel.dat cannot be opened
// or is too short, or a refusal of the installation).
// With `verbose` every file of every warning is listed, not only the first three.
// With `backup` (the DIR of --backup), it also says whether DIR can be made
// and how much space the backup needs. With `password` (--check PASSWORD) it
// answers for `korvel-upgrade PASSWORD`: on a current installation for
// PASSWORD mode (users.dat, replaced through users.new), else for the run of
// the stages, which is what PASSWORD then does.
// korvel.dat's prefix is read into `prefix`.
[[nodiscard]] int RunCheck(const Chain& chain, ConfigPrefix& prefix, bool verbose = false,
                           const std::string& backup = {}, bool password = false);

}  // namespace korvel
