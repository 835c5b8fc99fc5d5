// The conversions the upgrade driver calls. Each prints its own progress text
// and outcome, and works on the files named by the run's DataPath (or, for a
// message base's own files, by the base's Path). Each is handed the run: the
// configuration prefix its names start from, its journal, which knows the
// files an interrupted run already converted, and its account of failures.
// Those that leave a new file beside the old one have the driver swap it.
#pragma once

#include <string>

#include "convert/run_context.h"

namespace korvel {

// "1.10 A11": files rewritten in place by the conversions themselves.
void ConvertLastReadPointers(RunContext& run);
void ConvertGroups(RunContext& run);
void ConvertGroupFile(RunContext& run, const std::string& fileName);
void CreateFileListIndexes(RunContext& run);

// "1.12 A3": theme.dat rewritten in place. A theme.dat that cannot be opened
// ends the run (RunContext::RequestStop).
void ConvertThemes(RunContext& run);

// "1.12 A19": every base's scan file rebuilt and put in place.
[[nodiscard]] bool ConvertScanSettings(RunContext& run);

// "1.12 A37": X.dat to X.new; the driver swaps the files when all succeeded.
[[nodiscard]] bool ConvertUsers(RunContext& run);
[[nodiscard]] bool ConvertFileBases(RunContext& run);
[[nodiscard]] bool ConvertMsgBases(RunContext& run);
[[nodiscard]] bool ConvertServers(RunContext& run);
[[nodiscard]] bool ConvertEvents(RunContext& run);

// "1.12 A39" and the PASSWORD mode: users.dat to users.new.
[[nodiscard]] bool ConvertPasswords(RunContext& run);

// The configuration record in korvel.dat, rewritten at once.
[[nodiscard]] bool ConvertConfigToA39(RunContext& run);
[[nodiscard]] bool ConvertConfigToA40(RunContext& run);

}  // namespace korvel
