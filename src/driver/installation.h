// The checks that the installation korvel.dat describes is the one the run
// stands in, made before anything is read or written: a copy of the root
// directory still names the original's directories, and a data directory on
// a disk that is not mounted would make every file look missing.
#pragma once

#include <string>

namespace korvel {

// The line that refuses the run (status 1), or empty when it may go on.
[[nodiscard]] std::string InstallationRefusal();

// The line that refuses a run because another one holds the installation.
[[nodiscard]] std::string LockHeldText(long holderPid);

}  // namespace korvel
