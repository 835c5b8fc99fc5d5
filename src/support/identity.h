// The account the process acts as. A run takes on its account once, at the
// start (TakeOnOwnerOfConfig): a run that gave up root's rights can never get
// them back, and no other part of the updater changes its identity, so from
// then on the account is known without asking the system again.
#pragma once

#include <sys/types.h>

namespace korvel {

// The effective user id: the one settled by SettleEffectiveUser, else the
// system's answer now.
[[nodiscard]] uid_t EffectiveUser();

// Records the effective user id as it is now, for good: called once the run
// has taken on the account it acts as.
void SettleEffectiveUser();

}  // namespace korvel
