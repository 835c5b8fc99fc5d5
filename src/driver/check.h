// korvel-upgrade --check: looks at korvel.dat and every file the chain from
// the installed revision would touch, without writing anything, and says
// stage by stage what a run would do and whether it would go through.
#pragma once

namespace korvel {

// Exit status: 0 a run would go through, 2 it would not, 1 korvel.dat cannot
// be opened or is too short.
[[nodiscard]] int RunCheck();

}  // namespace korvel
