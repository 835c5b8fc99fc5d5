// korvel-upgrade --verify: the operator's proof of a finished upgrade. On an
// installation at the latest revision it reads the data files and checks what
// a complete conversion always leaves: the stamp, every record file in whole
// records, every last-read pointer -1 or naming a user of users.dat, one scan
// record per user (led by that user's UserId) in each scan file, each list
// index matching its list, and every PasswordHash of users.dat well formed.
// It starts as --check starts (the owner's rights, korvel.dat's prefix, the
// shared lock, the same refusals) and writes nothing.
#pragma once

#include "convert/config_prefix.h"
#include "driver/chain.h"

namespace korvel {

// One line per check, each with its outcome ("OK") or one upper-case line for
// each file that does not hold, naming the file and its first record that
// does not; the cause follows on standard error. Exit status: 0 every check
// holds, 2 one does not (or the stamp is not the latest revision: nothing else
// is checked then), 1 refused at the start as --check would be.
// korvel.dat's prefix is read into `prefix`.
[[nodiscard]] int RunVerify(const Chain& chain, ConfigPrefix& prefix);

}  // namespace korvel
